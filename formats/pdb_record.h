// One ATOM or HETATM record in the column layout of the PDB format, written
// from its fields, so that a record read from a PDB file and the same atom
// read from mmCIF come out as the same bytes.
#pragma once

#include <string>
#include <string_view>

struct PdbRecord {
  bool het = false;        // HETATM
  std::string serial;      // at most 5 characters
  std::string name;        // columns 13-16 as aligned (" CA ", "FE  ", "1HB ")
  char altloc = ' ';
  std::string resname;     // at most 3 characters
  std::string chain;       // 1 or 2 characters
  std::string seq;         // residue number, at most 4 characters
  char icode = ' ';
  double xyz[3] = {0, 0, 0};
  bool have_occupancy = false, have_b = false;
  double occupancy = 0, b = 0;
  std::string element;     // at most 2 characters
  std::string charge;      // "2+", "1-" or empty
  // Columns 31-66 as read when they are exactly what the fields give
  // (%8.3f three times, %6.2f twice): written as they are, which saves
  // formatting every number again. Empty otherwise.
  std::string numbers_text;
};

// What a record gives beyond the structure record's names and coordinates:
// for the model files, which keep them.
struct RecordExtras {
  bool known = false;  // false: no record was read for the atom
  double occupancy = 1.0, b = 0.0;
  std::string element;
  char altloc = ' ';  // the conformer the atom is of
};
RecordExtras record_extras(std::string_view line);

// The atom name in columns 13-16 as PDB files align it: from column 14 when
// the element has one letter that begins the name and the name is shorter
// than 4 characters, else from column 13.
std::string aligned_atom_name(std::string_view name, std::string_view element);

// The record as one line without its line end and without trailing blanks.
std::string format_pdb_record(const PdbRecord& r);
// The same line and its line end, appended to out.
void append_pdb_record(const PdbRecord& r, std::string& out);

// Appends, with its line end, the record that format_pdb_record writes for
// the fields parse_pdb_record reads from line, numbered serial (0-99999);
// without copying the fields, and without reading the numbers when they
// already stand as written. False, appending nothing, when parse_pdb_record
// fails.
bool append_pdb_record(std::string_view line, int serial, std::string& out);

// The fields of an ATOM or HETATM line (columns as the format has them; the
// coordinates as free-format numbers from column 31, as the readers take
// them). False when the line holds fewer than three coordinates.
bool parse_pdb_record(std::string_view line, PdbRecord& r);
