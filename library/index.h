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
  std::string entry;   // the PDB entry of a row of ten fields; "" when it names none
};

// A row of the index: 6 tab-separated fields (template, source, chain,
// protein residues, nucleotides, binding residues), or 10 with the entry,
// method, resolution and release date after them, a template name, whole
// numbers of residues and no control character; false, with why, otherwise.
bool parse_index_row(std::string_view line, IndexRow& row, std::string* why);

// rnalib appends the changes of a run to LIBDIR/index.journal, one line each
// ("+", a tab and the row; "-", a tab and the template's name), after the
// files they list are in place, and folds them into index.tsv when the run
// ends. A line without its line end is the unfinished change of a run that
// was killed, and is not one.
constexpr const char* journal_file_name = "index.journal";

struct JournalChange {
  bool removed = false;
  std::string name;
  std::string row;  // for a row added, or put in place of the row of its name
};

// The changes of a journal's whole lines, in order; false, with why (its line
// number), when a line is not a change.
bool parse_journal(std::string_view text, std::vector<JournalChange>& changes, std::string* why);

// The rows of LIBDIR/index.tsv in file order, with the changes of its journal
// made; fatal, with the row escaped, when it cannot be read, is not a regular
// file or a row is not one.
std::vector<IndexRow> read_library_index(const std::string& libdir);
