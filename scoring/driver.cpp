#include "scoring/driver.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <memory>
#include <sstream>
#include <string_view>
#include <vector>

#include "common/file.h"
#include "common/text.h"
#include "scoring/molecule.h"
#include "types/restype.h"

namespace {

const char* const lone_cr_message =
    "Error: %s has line ends of carriage returns alone (old Mac OS text); convert them to newlines\n";

// A whole line of the list; false at its end. A read error ends the run.
bool next_line(FILE* list, const std::string& listname, std::string& line) {
  if (read_line(list, line)) return true;
  if (ferror(list)) die("Error: cannot read %s: %s\n", listname.c_str(), strerror(errno));
  return false;
}

std::string_view last_component(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The first four numbers of a matrix line, read as stream extraction reads a
// double; what follows them is not looked at.
bool read_row(const std::string& line, double row[4]) {
  std::istringstream in(line);
  in.imbue(std::locale::classic());
  for (int k = 0; k < 4; ++k)
    if (!(in >> row[k])) return false;
  return true;
}

}  // namespace

void scorelist(FILE* list, const std::string& listname, const std::string& rnatpl,
               const std::string& qpdbdir, FILE* out) {
  std::string header;  // the last header line, with its line end
  std::string line;
  double m[3][4];
  int lineno = 0;
  while (next_line(list, listname, line)) {
    ++lineno;
    if (line[0] == ' ') {
      fprintf(stderr, "warning: %s", header.c_str());
      continue;
    }
    const std::vector<std::string_view> fields = split_words(line);
    if (fields.empty()) continue;  // a blank line between records
    if (fields.size() < 5)
      die("%s:%d: expected a header line of at least five fields (query, template, two more,"
          " TM-score): %.*s\n",
          listname.c_str(), lineno, static_cast<int>(chomp(line).size()), chomp(line).data());
    header = line;
    const int header_line = lineno;
    const std::string query(fields[0]);
    const std::string tname(last_component(fields[1]));
    const double tm = strtod(std::string(fields[4]).c_str(), nullptr);

    for (int k = 0; k < 3; ++k) {
      if (!next_line(list, listname, line))
        die("%s:%d: the list ends inside the record of line %d: expected three matrix lines"
            " after its header\n",
            listname.c_str(), lineno + 1, header_line);
      ++lineno;
      if (k == 0 && line[0] != ' ') die("wrong file: %s\n", line.c_str());
      if (!read_row(line, m[k]))
        die("%s:%d: expected a matrix line of four numbers (translation, then a row of the"
            " rotation): %.*s\n",
            listname.c_str(), lineno, static_cast<int>(chomp(line).size()), chomp(line).data());
    }
    // A TM-score that is not a number does not reach the threshold either.
    if (!(tm >= tm_threshold)) continue;

    const std::string qpath = qpdbdir + query;
    const File qf(qpath, "r");
    if (!qf) {
      fprintf(stderr, "Warning, Fail to open file: %s\n", qpath.c_str());
      continue;
    }
    auto mol = std::make_unique<Molecule>();
    // Read as a few long lines, such a file would score what little of it
    // was read as if it were the whole.
    if (mol->rdpdb(qf.get()).lone_cr) die(lone_cr_message, qpath.c_str());
    // Nothing typed (an empty file, HETATM records only, no residue the
    // library knows) would score 0.0 as if it were a real interface.
    if (mol->nres == 0) {
      fprintf(stderr, "no protein residue in query %s\n", qpath.c_str());
      continue;
    }
    if (mol->determineRNA() > 0) die("RNA exists in pdb %s\n", qpath.c_str());

    // A template file that cannot be opened adds no residues, so the record
    // ends the run below as one without RNA.
    const std::string rpath = rnatpl + tname;
    const File rf(rpath, "r");
    if (rf) {
      if (mol->rdpdb(rf.get()).lone_cr) die(lone_cr_message, rpath.c_str());
    } else fprintf(stderr, "Warning, Fail to open file: %s\n", rpath.c_str());
    if (mol->determineRNA() == 0) die("no RNA in pdb %s\n", rpath.c_str());

    mol->rotPDB(m);
    const double energy = mol->score();
    if (fprintf(out, "%s %.3f %.1f\n", tname.c_str(), tm, energy) < 0 || ferror(out))
      die("Error: cannot write to standard output: %s\n", strerror(errno));
  }
}
