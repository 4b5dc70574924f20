// Nucleotide mutation: a residue takes a new base, whose atoms are rebuilt
// from template internal coordinates on the sugar and glycosidic nitrogen
// that the residue keeps.
#include <algorithm>
#include <cstdio>

#include "structure/protein.h"
#include "structure/protpl.h"
#include "structure/xyzatm.h"
#include "types/restype.h"

namespace {

bool is_purine(std::string_view n) { return n == "A" || n == "G"; }
bool is_pyrimidine(std::string_view n) { return n == "C" || n == "U"; }
// The glycosidic nitrogen and the base atom that, with O4' and C1', defines
// the glycosidic torsion chi (O4'-C1'-N9-C4, O4'-C1'-N1-C2).
const char* glycosidic(std::string_view n) { return is_purine(n) ? "N9" : "N1"; }
const char* chi_atom(std::string_view n) { return is_purine(n) ? "C4" : "C2"; }

double wrap180(double a) {
  while (a > 180) a -= 360;
  while (a <= -180) a += 360;
  return a;
}

}  // namespace

void Protein::initneib1(int ir) {
  for (int ia = 0; ia < mratm; ++ia) nneib[ir][ia] = 0;
  const Restype& rt = PRtype[rtype[ir]];
  for (size_t k = 0; k < rt.bond1.size(); ++k) {
    const int a = findatom(ir, rt.bond1[k]);
    const int b = findatom(ir, rt.bond2[k]);
    if (a < 0 || b < 0) continue;  // reported by findatom; the bond is left out
    for (const auto& [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
      if (nneib[ir][from] == 4)
        die("Error: atom %s of residue %d (%s) has more than 4 bonded neighbours\n", atnam[ir][from].c_str(), ir,
            rnam[ir].c_str());
      neib[ir][from][nneib[ir][from]++] = to;
    }
  }
}

void Protein::initAtomint(int ir) {
  for (int ia = 0; ia < natm[ir]; ++ia) std::sort(neib[ir][ia], neib[ir][ia] + nneib[ir][ia]);
  for (int j = 3; j < natm[ir]; ++j) {
    int* ref = izcrd[ir][j];
    ref[0] = ref[1] = ref[2] = -1;
    ref[3] = 0;
    if (nneib[ir][j] == 0) die("No neib: %d %s\n", ir, atnam[ir][j].c_str());
    const int c = neib[ir][j][0];
    if (c >= j) continue;
    ref[0] = c;
    const int d = neib[ir][c][0];
    if (d >= j) continue;
    ref[1] = d;
    const int e = nneib[ir][c] > 1 ? neib[ir][c][1] : j;
    if (e < j) {
      // j hangs on a branch atom whose other two neighbours come before it.
      ref[2] = e;
      ref[3] = 1;
      continue;
    }
    for (int k = 0; k < nneib[ir][d]; ++k) {
      const int f = neib[ir][d][k];
      if (f != c && f < j) {
        ref[2] = f;
        break;
      }
    }
  }
}

void Protein::initAtomzcrd0(int ir) {
  if (!aatpl) aatpl = new Protpl;
  const std::string res = rnam[ir].str();
  for (int a = 3; a < natm[ir]; ++a) {
    int* ref = izcrd[ir][a];
    if (ref[2] < 0) die("Error izcrd: %s %s %d\n", res.c_str(), atnam[ir][a].c_str(), ref[2]);
    int idx[4] = {aatpl->findatom_tpl(res, atnam[ir][a].str()), aatpl->findatom_tpl(res, atnam[ir][ref[0]].str()),
                  aatpl->findatom_tpl(res, atnam[ir][ref[1]].str()), aatpl->findatom_tpl(res, atnam[ir][ref[2]].str())};
    int mode = ref[3];
    aatpl->calint_tpl(idx, mode, zcrd[ir][a]);
    ref[3] = mode;
  }
}

void Protein::makexyz_atm(int ir, int ia) {
  if (ia < 3) return;  // the first three slots have no references
  const int* ref = izcrd[ir][ia];
  for (int k = 0; k < 3; ++k)
    if (ref[k] < 0 || !isxyz[ir][ref[k]]) return;
  isxyz[ir][ia] = static_cast<unsigned char>(
      xyzatm(xyz[ir][ia], xyz[ir][ref[0]], xyz[ir][ref[1]], xyz[ir][ref[2]], zcrd[ir][ia], ref[3]));
}

void Protein::mutRes(std::string key, std::string name) { mutRes0(getResnum(key), name); }

void Protein::mutRes0(int ir, std::string name) {
  const std::string old = rnam[ir].str();
  const int knew = getkind_res(name);
  const int kold = getkind_res(old);
  if (knew != kold) die("diff kind: %s %s\n", name.c_str(), old.c_str());
  if (knew != 1) die("DNA base change supported only\n");

  const int c1 = findatom(ir, "C1'");
  const int o4 = findatom(ir, "O4'");
  if (!is_purine(old) && !is_pyrimidine(old)) die("wrong base: %s\n", old.c_str());
  const int g = findatom(ir, glycosidic(old));
  const int b = findatom(ir, chi_atom(old));
  if (!is_purine(name) && !is_pyrimidine(name)) die("wrong base: %s\n", name.c_str());

  // The new base keeps the old one's glycosidic torsion, so a base swapped at
  // an interface keeps its orientation.
  const bool have_chi = c1 >= 0 && o4 >= 0 && g >= 0 && b >= 0 && isxyz[ir][c1] && isxyz[ir][o4] &&
                        isxyz[ir][g] && isxyz[ir][b];
  const double chi = have_chi ? torsion(xyz[ir][o4], xyz[ir][c1], xyz[ir][g], xyz[ir][b]) : 0.0;

  setRes(ir, name);  // an unknown name leaves the old type, which is rebuilt
  if (g < 0) {
    fprintf(stderr, "no glycosidic nitrogen in residue %d (%s): base not rebuilt\n", ir, rnam[ir].c_str());
    return;
  }
  initneib1(ir);
  initAtomint(ir);
  initAtomzcrd0(ir);

  if (have_chi) {
    // Atoms placed by a torsion about C1'-N rotate with the base: shift each
    // by the difference between the old chi and the template's.
    const std::string res = rnam[ir].str();
    const double* t[4];
    const char* names[4] = {"O4'", "C1'", glycosidic(res), chi_atom(res)};
    for (int k = 0; k < 4; ++k) t[k] = aatpl->xyz[aatpl->findatom_tpl(res, names[k])];
    const double shift = chi - torsion(t[0], t[1], t[2], t[3]);
    for (int k = g + 1; k < natm[ir]; ++k) {
      const int* ref = izcrd[ir][k];
      if (ref[0] == g && ref[1] == c1 && ref[2] >= 0 && ref[3] == 0)
        zcrd[ir][k][2] = wrap180(zcrd[ir][k][2] + shift);
    }
  }

  // No stale coordinates of the old base may stay under a new atom name.
  for (int k = g + 1; k < mratm; ++k) isxyz[ir][k] = 0;
  for (int k = g + 1; k < natm[ir]; ++k) makexyz_atm(ir, k);
}
