// Structure files of every format the tools take, read in process: PDB text,
// mmCIF, either of them gzip-compressed, from a file or standard input. The
// structure comes back as PDB-format text, which every reader of the project
// takes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

enum class StructureFormat { pdb, mmcif };

// What the readers can hold: the structure record has room for 14999
// residues of 30 atom slots. A file whose text (decompressed) is larger than
// max_structure_text, or an mmCIF file of more atom sites than
// max_atom_sites (twice the record's slots, for waters and ligands), cannot
// be read whole, and is refused before it is inflated or converted further.
constexpr size_t max_structure_text = size_t{128} << 20;
constexpr size_t max_atom_sites = 2 * 14999 * 30;

struct StructureText {
  std::string text;  // PDB records: the file itself for PDB text, else converted
  StructureFormat format = StructureFormat::pdb;
  bool compressed = false;    // gzip
  bool later_models = false;  // models after the first are present
  bool lone_cr = false;       // carriage returns alone were read as line ends (old Mac OS text)
  bool model_quality = false; // an mmCIF with model-quality records (_ma_qa_metric): a predicted model
  std::string error;          // why it cannot be read; "" when it can
  bool cannot_open = false;   // the error is that it could not be opened
  explicit operator bool() const { return error.empty(); }
};

// Reads a structure file, or standard input for "-". The format is told by
// the content, not by the name: gzip by its magic bytes, mmCIF by its first
// line that is neither blank nor a comment beginning with "data_"; anything
// else is PDB text, given back unchanged. mmCIF atom sites are written as
// ATOM or HETATM records as their group_PDB says, with their author chain,
// number and insertion code, every model between MODEL and ENDMDL. An error
// (unreadable, empty, a directory, bad gzip data, mmCIF without atom sites,
// a field that PDB columns cannot hold) leaves text empty.
StructureText load_structure(const std::string& path);

// The pieces of load_structure, for callers that have the bytes.
bool is_gzip(std::string_view bytes);
bool is_mmcif(std::string_view text);
// Inflates gzip data (concatenated members too); false, with why, on bad data
// or once more than max_out bytes come out.
bool gunzip(std::string_view data, std::string& out, std::string* why, size_t max_out = max_structure_text);
// The atom sites of an mmCIF text as PDB records; false, with why, when there
// are none or one cannot be written in PDB columns.
bool mmcif_to_pdb(std::string_view cif, const std::string& name, std::string& out, bool* later_models,
                  std::string* why, size_t max_sites = max_atom_sites);
// The rows of the first _atom_site loop, counted from the text as lines
// without parsing it (a row of several lines counts more than once), and
// no further than limit + 1.
size_t count_atom_site_lines(std::string_view cif, size_t limit);
// Whether a PDB text has models after the first (a second MODEL record, or
// atoms after the first ENDMDL).
bool pdb_later_models(std::string_view text);

// The first model of a PDB text: the text up to its first ENDMDL line or its
// second MODEL line.
std::string_view first_model(std::string_view text);

// Whether a file name is that of a structure file: .pdb .ent .cif .mmcif,
// with or without .gz.
bool is_structure_file_name(std::string_view name);
// The structure files of a directory (by name), sorted by name (byte order);
// fatal when the directory cannot be read.
std::vector<std::string> list_structure_files(const std::string& dir);
// The .pdb files of a directory, sorted by name (byte order); fatal when the
// directory cannot be read.
std::vector<std::string> list_pdb_files(const std::string& dir);
// The files of a directory whose names keep accepts, sorted by name (byte
// order); fatal when the directory cannot be read.
std::vector<std::string> list_files(const std::string& dir, bool (*keep)(std::string_view name));

// A private temporary PDB file of a text, for programs that need a path
// (TMalign). Removed when the object goes and at exit, a fatal exit included.
class TempPdbFile {
 public:
  TempPdbFile() = default;
  ~TempPdbFile();
  TempPdbFile(TempPdbFile&& o) noexcept;
  TempPdbFile& operator=(TempPdbFile&& o) noexcept;
  TempPdbFile(const TempPdbFile&) = delete;
  TempPdbFile& operator=(const TempPdbFile&) = delete;

  // Writes text to a new file named after stem; false, with why, on failure.
  bool create(std::string_view text, const std::string& stem, std::string* why);
  const std::string& path() const { return path_; }
  void remove();

 private:
  std::string path_;
};
