/*
 * Loads template residues from ATOM lines into flat per-atom arrays and measures internal
 * coordinates among their atoms. Construction fills the arrays; istart marks where each residue's
 * atoms begin and so bounds the search by name. That search yields library-wide atom indices, the
 * kind the measuring method takes. The measured values follow the conventions of xyzatm, which can
 * place an atom from them.
 */
#include "structure/protpl.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/file.h"
#include "structure/xyzatm.h"
#include "types/restype.h"

Protpl* aatpl = nullptr;

Protpl::Protpl() { read(datadir() + "template.pdb"); }

Protpl::Protpl(const std::string& path) { read(path); }

void Protpl::read(const std::string& path) {
  nres = natm = 0;
  istart[0] = 0;
  const File file(path, "r");
  FILE* fp = file.get();
  if (!fp) {
    fprintf(stderr, "Warning, Fail to open file: %s\n", path.c_str());
    return;
  }
  char raw[120];
  // Lines are padded with blanks so that columns past the end of a short
  // line read as blank.
  char line[128];
  char prev_key[11] = "";
  bool have_key = false;
  while (fgets(raw, sizeof raw, fp)) {
    if (strncmp(raw, "ATOM ", 5) != 0) continue;
    size_t n = strlen(raw);
    while (n > 0 && (raw[n - 1] == '\n' || raw[n - 1] == '\r')) --n;
    memset(line, ' ', sizeof line - 1);
    line[sizeof line - 1] = '\0';
    memcpy(line, raw, n);

    char key[11];
    memcpy(key, line + 17, 10);
    key[10] = '\0';
    // Only the previous line's key is compared, so a residue whose lines are split by another one
    // is stored twice, and the name search looks only in the first part.
    if (!have_key || strcmp(key, prev_key) != 0) {
      size_t b = 17, e = 20;
      while (b < e && line[b] == ' ') ++b;
      while (e > b && line[e - 1] == ' ') --e;
      rnam[nres].assign(line + b, e - b);
      istart[nres] = natm;
      ++nres;
      memcpy(prev_key, key, sizeof key);
      have_key = true;
      // Tested after the increment because istart[nres] must still be written as the end mark.
      if (nres >= mres) {
        die("Increase mres in protpl!\n");
      }
    }
    if (natm >= matm) {
      die("Increase matm in protpl!\n");
    }
    const char* p = line + 12;
    while (*p == ' ' || *p == '\t') ++p;
    size_t len = 0;
    while (len < 4 && p[len] && p[len] != ' ' && p[len] != '\t') ++len;
    atnam[natm].assign(p, len);
    // Free-format numbers from column 31; a value that cannot be read is 0.
    const char* q = line + 30;
    // A failed read leaves q in place, so the coordinates after it become 0 too: "1.5 abc 2.5"
    // gives 1.5, 0, 0.
    for (int k = 0; k < 3; ++k) {
      char* end;
      const double v = strtod(q, &end);
      xyz[natm][k] = end == q ? 0.0 : v;
      q = end;
    }
    ++natm;
  }
  istart[nres] = natm;
}

int Protpl::findatom_tpl(std::string res, std::string atom) {
  int r = 0;
  while (r < nres && rnam[r] != res) ++r;
  if (r == nres) die("Fail to find residue in template: %s\n", res.c_str());
  for (int i = istart[r]; i < istart[r + 1]; ++i)
    if (atnam[i] == atom) return i;
  die("Fail to find atom in template: %s %s\n", res.c_str(), atom.c_str());
}

void Protpl::calint_tpl(int* idx, int& mode, double* zcrd) {
  if (idx[1] < 0) return;
  zcrd[0] = std::sqrt(distance2(xyz[idx[0]], xyz[idx[1]]));
  if (idx[2] < 0) return;
  zcrd[1] = angle(xyz[idx[0]], xyz[idx[1]], xyz[idx[2]]);
  if (idx[3] < 0) return;
  zcrd[2] = torsion(xyz[idx[0]], xyz[idx[1]], xyz[idx[2]], xyz[idx[3]]);
  if (mode == 0) return;
  // The side is opposite to the torsion's sign, as in xyzatm: 120 gives -1, while -120 or 0 gives
  // 1. This must come before the angle overwrites zcrd[2].
  mode = zcrd[2] > 0 ? -1 : 1;
  zcrd[2] = angle(xyz[idx[0]], xyz[idx[1]], xyz[idx[3]]);
}
