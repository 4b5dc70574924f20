// The index of a library that rnalib wrote: per template its source complex
// and its binding residues, the truth the evaluations measure against.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

struct IndexRow {
  std::string name;    // the template: <PDB id>_<chain>
  std::string source;  // the complex it came from
  std::set<std::string> binding;  // labels as bindres prints them ("K12", "S52A")
};

// A row of the index: 6 tab-separated fields (template, source, chain,
// protein residues, nucleotides, binding residues), or 10 with the entry,
// method, resolution and release date after them, a template name, whole
// numbers of residues and no control character; false, with why, otherwise.
bool parse_index_row(std::string_view line, IndexRow& row, std::string* why);

// The rows of LIBDIR/index.tsv in file order; fatal, with the row escaped,
// when it cannot be read, is not a regular file or a row is not one.
std::vector<IndexRow> read_library_index(const std::string& libdir);
