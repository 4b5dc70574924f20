/*
 * Builds ikind_mol2, the class of each library atom kind, from a text file whose TYPE line names
 * the types and whose other lines assign one to an atom of a residue. An assignment takes the kind
 * from atomDefine_all() and the position of the type name from mol2Define(), so the TYPE line has
 * to come first. Loading starts by making sure the residue library is there and ends by refusing a
 * table with gaps.
 */
#include "types/torve.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "common/text.h"
#include "common/file.h"
#include "types/restype.h"

char type_mol2[mtype_mol2][8];
int ntype_mol2 = 0;
int ikind_mol2[mkind_mol2];

namespace {

std::vector<std::string> words(const char* p) {
  std::vector<std::string> w;
  while (*p) {
    while (*p && is_space(*p)) ++p;
    if (!*p) break;
    const char* start = p;
    while (*p && !is_space(*p)) ++p;
    w.emplace_back(start, p);
  }
  return w;
}

int library_kinds() {
  size_t n = 0;
  for (const Restype& rt : PRtype) n += rt.atoms.size();
  return static_cast<int>(n);
}

}  // namespace

int mol2Define(std::string name) {
  for (int i = 0; i < ntype_mol2; ++i)
    if (name == type_mol2[i]) return i;
  fprintf(stderr, "not found mol2: %s\n", name.c_str());
  return -1;
}

void initMol2() { initMol2(datadir() + "aminorna.mol2"); }

void initMol2(const std::string& path) {
  load_prtypes();
  for (int& c : ikind_mol2) c = -1;
  const File file(path, "r");
  FILE* fp = file.get();
  // Not fatal yet: the loop is skipped, the classes stay -1 and the final check ends the program.
  if (!fp) fprintf(stderr, "Warning, Fail to open file: %s\n", path.c_str());
  char line[120];
  int lineno = 0;
  while (fp && fgets(line, sizeof line, fp)) {
    ++lineno;
    if (line[0] == '#') continue;
    if (strncmp(line, "TYPE", 4) == 0) {
      // The keyword and the one character after it are skipped; a line of five characters or fewer
      // gives no names.
      const std::vector<std::string> names = strlen(line) > 5 ? words(line + 5) : std::vector<std::string>();
      if (names.size() > mtype_mol2) {
        die("%s:%d: a TYPE line holds at most %d type names, this one has %zu\n", path.c_str(), lineno,
            mtype_mol2, names.size());
      }
      for (size_t i = 0; i < names.size(); ++i) {
        if (names[i].size() > 7) {
          die("%s:%d: type name %s is longer than 7 characters\n", path.c_str(), lineno, names[i].c_str());
        }
        // Seven characters and the terminator exactly fill an 8-byte entry.
        memcpy(type_mol2[i], names[i].c_str(), names[i].size() + 1);
      }
      ntype_mol2 = static_cast<int>(names.size());
      continue;
    }
    const std::vector<std::string> w = words(line);
    if (w.empty()) continue;
    if (w.size() < 3) {
      fprintf(stderr, "%s:%d: expected residue name, atom name and type name; line skipped\n", path.c_str(),
              lineno);
      continue;
    }
    if (w[2][0] == 'H') continue;  // hydrogen types: the table covers heavy atoms
    const int k = atomDefine_all(w[0], w[1]);
    // For kinds below 167 this position is the class itself; from 167 on 12 is added, so position
    // 3 becomes class 3 or 15.
    const int c = mol2Define(w[2]);
    // Tested after both lookups, so that a line with an unknown atom and an unknown type gets both
    // messages.
    if (k == -1) continue;
    if (k < 0 || k >= mkind_mol2) {
      die("%s:%d: atom kind %d of %s %s is beyond the %d kinds of the mol2 table\n", path.c_str(), lineno, k,
          w[0].c_str(), w[1].c_str(), mkind_mol2);
    }
    // An unknown type stays unassigned for nucleotide kinds too, so that the
    // final check catches it instead of it passing as class 11.
    ikind_mol2[k] = c < 0 ? -1 : (k >= nprot_mol2 ? c + 12 : c);
  }
  const int nk = library_kinds() < mkind_mol2 ? library_kinds() : mkind_mol2;
  for (int k = 0; k < nk; ++k)
    if (ikind_mol2[k] < 0) die("not found mol2 type: %d\n", k);
}
