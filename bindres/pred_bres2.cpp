#include "bindres/pred_bres2.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

int nres = 0;
int natm = 0;
double xyz[maxatm][3];
int ires[maxatm];
char rnam[maxres][5];
char rnum[maxres][6];

void die(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
#ifdef RNA_DIE_THROWS
  char buf[1024];
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  throw Fatal{buf};
#else
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  exit(1);
#endif
}

namespace {

constexpr double cutoff = 4.5;

const char* const aanam[] = {"ALA", "CYS", "ASP", "GLU", "PHE", "GLY", "HIS", "ILE", "LYS", "LEU",
                             "MET", "ASN", "PRO", "GLN", "ARG", "SER", "THR", "VAL", "TRP", "TYR"};
const char aacode[] = "ACDEFGHIKLMNPQRSTVWY";
static_assert(std::size(aanam) == sizeof aacode - 1);

// Columns first .. first+n-1 (from 1) of a line of len characters; columns
// past the end of the line read as blanks.
void columns(const char* line, int len, int first, int n, char* out) {
  for (int k = 0; k < n; ++k) {
    const int i = first - 1 + k;
    out[k] = i < len ? line[i] : ' ';
  }
  out[n] = '\0';
}

// The one distance both searches use, so that a pair at the cutoff is decided
// the same way by both.
inline double dist(const double* a, const double* b) {
  double s = 0.0;
  for (int k = 0; k < 3; ++k) {
    const double d = a[k] - b[k];
    s += d * d;
  }
  return std::sqrt(s);
}

bool finite3(const double* p) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }

// Coordinates of the nucleotide atoms sorted by cell; cell c holds slots
// cellstart[c] .. cellstart[c + 1] - 1.
constexpr int maxcell = 1 << 18;
// Cells are wider than the cutoff, so that rounding in the cell index can
// never put two atoms closer than the cutoff more than one cell apart.
constexpr double mincell = 5.0;
int cellstart[maxcell + 1];
double cellxyz[maxatm][3];

}  // namespace

int rdpdb(const char* path) {
  FILE* fp = fopen(path, "r");
  if (!fp) {
    fprintf(stderr, "Warning, Fail to open file: %s\n", path);
    return 0;
  }
  char buf[120];
  char prev[10] = "";  // key of the previous accepted record of this file
  char rid[10];
  while (fgets(buf, sizeof buf, fp)) {
    // Read as a few long lines, such a file would give the residues of what
    // little of it was read.
    for (const char* cr = strchr(buf, '\r'); cr; cr = strchr(cr + 1, '\r'))
      if (cr[1] != '\n' && cr[1] != '\r' && cr[1] != '\0') {
        fclose(fp);
        die("Error: %s has line ends of carriage returns alone (old Mac OS text); convert them to newlines\n", path);
      }
    if (strncmp(buf, "ATOM", 4) != 0) continue;
    int len = static_cast<int>(strlen(buf));
    if (len > 0 && buf[len - 1] == '\n') buf[--len] = '\0';
    // Hydrogens: H in the first or second column of the atom name.
    if ((len > 12 && buf[12] == 'H') || (len > 13 && buf[13] == 'H')) continue;

    // Free format from column 31: numbers that run together, such as
    // "-12.345-67.890", still separate at the sign.
    double x[3] = {0.0, 0.0, 0.0};
    if (len > 30) {
      const char* p = buf + 30;
      for (double& v : x) {
        char* end;
        const double d = strtod(p, &end);
        if (end == p) break;
        v = d;
        p = end;
      }
    }

    columns(buf, len, 18, 9, rid);
    if (strcmp(rid, prev) != 0) {
      if (nres + 1 >= maxres) {
        fclose(fp);
        die("Residue capacity maxres = %d reached in %s: at most %d residues are read from both files\n",
            maxres, path, maxres - 1);
      }
      columns(buf, len, 23, 5, rnum[nres]);
      rnam[nres][0] = '\0';
      if (len > 17) sscanf(buf + 17, "%4s", rnam[nres]);
      memcpy(prev, rid, sizeof rid);
      ++nres;
    }
    if (natm + 1 >= maxatm) {
      fclose(fp);
      die("Atom capacity maxatm = %d reached in %s: at most %d atoms are read from both files\n", maxatm,
          path, maxatm - 1);
    }
    for (int k = 0; k < 3; ++k) xyz[natm][k] = x[k];
    ires[natm] = nres - 1;
    ++natm;
  }
  // A stream that fails (a directory given as a file, an I/O error) must not
  // pass for a short structure.
  if (ferror(fp)) {
    const int err = errno;
    fclose(fp);
    die("Error: cannot read %s: %s\n", path, strerror(err));
  }
  fclose(fp);
  return 0;
}

int aaindex(const char* name) {
  if (strcmp(name, "HSD") == 0 || strcmp(name, "HSE") == 0) name = "HIS";
  for (int i = 0; i < static_cast<int>(std::size(aanam)); ++i)
    if (strcmp(name, aanam[i]) == 0) return i;
  return -1;
}

int markrna(bool isrna[maxres]) {
  int nprot = 0;
  for (int ir = 0; ir < nres; ++ir) {
    isrna[ir] = strlen(rnam[ir]) <= 2;
    if (!isrna[ir]) ++nprot;
  }
  return nprot;
}

void bindloop(const bool isrna[maxres], bool isbind[maxres]) {
  for (int ir = 0; ir < nres; ++ir) isbind[ir] = false;
  for (int i = 0; i < natm; ++i) {
    if (isrna[ires[i]] || isbind[ires[i]]) continue;
    for (int j = 0; j < natm; ++j) {
      if (!isrna[ires[j]]) continue;
      if (dist(xyz[i], xyz[j]) < cutoff) {
        isbind[ires[i]] = true;
        break;
      }
    }
  }
}

void bindgrid(const bool isrna[maxres], bool isbind[maxres]) {
  for (int ir = 0; ir < nres; ++ir) isbind[ir] = false;

  // An atom with a coordinate that is not finite is at an infinite or
  // undefined distance from every other atom: it never makes a contact.
  double lo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
  int nnuc = 0;
  for (int j = 0; j < natm; ++j) {
    if (!isrna[ires[j]] || !finite3(xyz[j])) continue;
    ++nnuc;
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::fmin(lo[k], xyz[j][k]);
      hi[k] = std::fmax(hi[k], xyz[j][k]);
    }
  }
  if (nnuc == 0) return;
  for (int k = 0; k < 3; ++k)
    if (!std::isfinite(hi[k] - lo[k])) {  // coordinates near the limits of double
      bindloop(isrna, isbind);
      return;
    }

  // Cubic cells of at least mincell, widened until the box fits the table.
  double cell = mincell;
  int n[3];
  for (;;) {
    double total = 1.0;
    for (int k = 0; k < 3; ++k) {
      const double cells = std::floor((hi[k] - lo[k]) / cell) + 1.0;
      n[k] = cells < maxcell ? static_cast<int>(cells) : maxcell;
      total *= cells;
    }
    if (total <= maxcell) break;
    cell *= 1.25;
  }
  const double inv = 1.0 / cell;
  const int ncell = n[0] * n[1] * n[2];
  auto cellof = [&](const double* p) {
    int c[3];
    for (int k = 0; k < 3; ++k) {
      const int f = static_cast<int>((p[k] - lo[k]) * inv);  // >= 0 inside the box
      c[k] = f < n[k] ? f : n[k] - 1;
    }
    return (c[0] * n[1] + c[1]) * n[2] + c[2];
  };

  for (int c = 0; c <= ncell; ++c) cellstart[c] = 0;
  for (int j = 0; j < natm; ++j)
    if (isrna[ires[j]] && finite3(xyz[j])) ++cellstart[cellof(xyz[j]) + 1];
  for (int c = 0; c < ncell; ++c) cellstart[c + 1] += cellstart[c];
  for (int j = 0; j < natm; ++j) {
    if (!isrna[ires[j]] || !finite3(xyz[j])) continue;
    const int slot = cellstart[cellof(xyz[j])]++;
    for (int k = 0; k < 3; ++k) cellxyz[slot][k] = xyz[j][k];
  }
  for (int c = ncell; c > 0; --c) cellstart[c] = cellstart[c - 1];
  cellstart[0] = 0;

  for (int i = 0; i < natm; ++i) {
    if (isrna[ires[i]] || isbind[ires[i]] || !finite3(xyz[i])) continue;
    // Cell range to scan: the atom's cell, clamped to the box, and its
    // neighbours. Atoms two cells or more outside the box have none.
    int from[3], to[3];
    bool outside = false;
    for (int k = 0; k < 3; ++k) {
      const double q = (xyz[i][k] - lo[k]) * inv;
      if (!(q >= -1.0 && q < n[k] + 2.0)) {
        outside = true;
        break;
      }
      int f = static_cast<int>(std::floor(q));
      f = f < 0 ? 0 : f >= n[k] ? n[k] - 1 : f;
      from[k] = f > 0 ? f - 1 : 0;
      to[k] = f + 1 < n[k] ? f + 1 : n[k] - 1;
    }
    if (outside) continue;
    bool found = false;
    for (int a = from[0]; a <= to[0] && !found; ++a)
      for (int b = from[1]; b <= to[1] && !found; ++b) {
        const int row = (a * n[1] + b) * n[2];
        for (int s = cellstart[row + from[2]]; s < cellstart[row + to[2] + 1]; ++s)
          if (dist(xyz[i], cellxyz[s]) < cutoff) {
            found = true;
            break;
          }
      }
    if (found) isbind[ires[i]] = true;
  }
}

void findbres() {
  bool isrna[maxres] = {};
  bool isbind[maxres] = {};
  const int nprot = markrna(isrna);
  bindgrid(isrna, isbind);
  for (int ir = 0; ir < nres; ++ir) {
    if (!isbind[ir]) continue;
    const int aa = aaindex(rnam[ir]);
    if (aa < 0) die("Wrong rnam[ir]\n");
    char number[6] = "";  // the number with its insertion code; empty when the columns are blank
    sscanf(rnum[ir], "%5s", number);
    printf("%c%s ", aacode[aa], number);
  }
  printf("#nres: %d\n", nprot);
  if (fflush(stdout) != 0 || ferror(stdout))
    die("Error: cannot write to standard output: %s\n", strerror(errno));
}

void reset_tables() {
  nres = 0;
  natm = 0;
  memset(xyz, 0, sizeof xyz);
  memset(ires, 0, sizeof ires);
  memset(rnam, 0, sizeof rnam);
  memset(rnum, 0, sizeof rnum);
}
