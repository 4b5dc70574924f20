// The index of a library that rnalib wrote: per template its source complex
// and its binding residues, the truth the evaluations measure against.
#pragma once

#include <set>
#include <string>
#include <vector>

struct IndexRow {
  std::string name;    // the template: <PDB id>_<chain>
  std::string source;  // the complex it came from
  std::set<std::string> binding;  // labels as bindres prints them ("K12", "S52A")
};

// The rows of LIBDIR/index.tsv in file order; fatal when it cannot be read or
// a row lacks a column.
std::vector<IndexRow> read_library_index(const std::string& libdir);
