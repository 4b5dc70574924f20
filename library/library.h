// The template library: for every protein chain of a protein-RNA complex that
// touches the RNA, the chain alone (for the structural alignment) and the RNA
// of the whole complex (for the scorer), under one template name, and an
// index of what was written.
#pragma once

#include <ctime>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "library/contact_grid.h"

// What the scorer's structure record holds. Its 30 atom slots per residue are
// the atoms of the residue's type, so a file cannot overrun them: atoms the
// type lacks (a 5'-triphosphate, a modified base) are left out when it reads.
constexpr int lib_max_residues = 14999;

struct PdbAtom {
  std::string line;  // the ATOM record as read, without its line end
  double xyz[3];
  bool heavy;        // no 'H' in column 13 or 14
  int res;           // index into Complex::res
};

struct PdbResidue {
  enum Kind { protein, nucleotide, dna };
  std::string name;   // columns 18-20, blanks removed
  std::string chain;  // column 22, with column 21 before it when that is not blank
  Kind kind = protein;
  int first = 0, natom = 0;  // its atoms: atoms[first .. first + natom - 1]
};

// The ATOM records of the first model. A residue is a run of consecutive
// records with the same columns 18-27, as the structure record reads them.
struct Complex {
  std::vector<PdbAtom> atoms;
  std::vector<PdbResidue> res;
};

// Reads the ATOM records of the first model (up to the first ENDMDL) of a PDB
// text. Fails, saying why with the line number, on an ATOM record without
// three coordinates in columns 31-54.
bool read_atom_records(std::string_view text, Complex& c, std::string* why);

struct LibTemplate {
  std::string name;       // <stem>_<chain>, safe as a file name
  std::string chain;      // as in the file
  std::vector<int> atoms; // the chain's protein records, in file order
  int nresidues = 0;      // its protein residues
  std::string binding;    // its binding residues as bindres prints them, e.g. "K12 R15 S52A"
};

struct LibComplex {
  std::vector<LibTemplate> templates;  // chains in order of first appearance
  std::vector<int> rna;                // the RNA records of the complex, in file order
  int nnucleotides = 0;
  int ndna_left_out = 0;               // DNA residues not taken as RNA
  std::string error;                   // why the complex gives no template
  std::vector<std::string> notes;      // renamed chains and the like
};

// Classifies the residues (names of 1 or 2 characters are nucleotides; DNA is
// left out unless dna_as_rna renames it A, C, G, U and drops the thymine
// methyl), writes current sugar atom names for old ones (O5* as O5'), checks
// the capacities and finds, with a cell grid, the protein chains that touch
// the RNA. Changes the records of c in place.
LibComplex make_templates(Complex& c, const std::string& stem, bool dna_as_rna);

// A template's binding residues from its own files, as rnalib finds them for
// its index ("K12", "S52A"): the residues of the protein file with a heavy
// atom closer than the cutoff to a heavy atom of the RNA file. False, with
// why, when a file cannot be read.
bool template_binding(const std::string& protein_path, const std::string& rna_path, std::set<std::string>& binding,
                      std::string* why);

// The name a stem or chain takes in file names: letters, digits and ". _ + -"
// are kept, anything else becomes '_' (a blank chain too).
std::string safe_name(std::string_view s);

// What rnalib does: the templates of complexes written into a library.
struct LibraryOptions {
  std::string outdir;
  std::vector<std::string> inputs;  // complexes: PDB, mmCIF, gzip-compressed
  bool dna_as_rna = false;
  // The library brought to what its sources name now: complexes it lacks are
  // added, templates of complexes the sources no longer name are removed,
  // the rest are left as they are.
  bool update = false;

  // Entries of the PDB: fetched into a cache, or read from a local copy.
  std::vector<std::string> pdb_ids;    // as given; checked before use
  std::vector<std::string> pdb_lists;  // files of identifiers
  bool pdb_search = false;             // every protein-RNA entry, from the search service
  std::string search_url;
  std::string pdb_url;                 // {ID}, {id}
  std::string cache;                   // "" for the default
  std::string mirror;                  // a local copy of the PDB in its divided layout
  int jobs = 4;                        // downloads at once
  double timeout = 60;                 // seconds without a byte before a try is given up
  int retries = 3;
  double retry_wait = 1;               // seconds before the first retry, doubled for each later one
  bool keep_going = false;             // an entry that cannot be had is reported, not fatal

  // Which complexes become templates.
  double max_resolution = 0;         // angstroms; 0 for any
  std::vector<std::string> methods;  // kept when the method holds one of these (any case); empty for all
  int min_rna = 0;                   // least nucleotides
};

// Writes OUTDIR/protein/NAME.pdb and OUTDIR/rna/NAME.pdb for every protein
// chain of an input that touches its RNA and OUTDIR/index.tsv with the rows of
// an earlier run kept; an input that gives no template is reported and
// skipped. Entries of the PDB are fetched (or read from the mirror) first;
// one that cannot be had makes the run fail, before the library is touched
// when it is a download, unless keep_going. OUTDIR/library.json describes the
// library. With update, only the complexes that the library lacks are had
// and read. Returns the exit status: 1 when no template was written (for an
// update, when the library is left without one) or an entry could not be had.
int build_library(const LibraryOptions& o);

