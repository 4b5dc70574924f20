#include "scoring/scan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "common/file.h"
#include "scoring/kernel.h"
#include "scoring/molecule.h"
#include "structure/xyzatm.h"
#include "types/restype.h"

double pobs1[3][nbin];

namespace {

// A kind outside the table has no energy, so its atoms are left out: they
// would contribute nothing.
void gather_protein(const Molecule& m, AtomSet& out) {
  out.clear();
  for (int l = 0; l < m.nres; ++l) {
    if (m.isRNA[l]) continue;
    for (int a = 0; a < m.natm[l]; ++a)
      if (m.isxyz[l][a] && usable_kind(m.ikind[l][a])) out.add(m.xyz[l][a][0], m.xyz[l][a][1], m.xyz[l][a][2], m.ikind[l][a]);
  }
}

// The protein of the model being scanned, gathered once: a scan changes
// only the nucleotide it mutates.
struct Scan {
  const Molecule* model = nullptr;
  AtomSet protein;
};
Scan scan;

struct ScanScope {
  bool owner;
  explicit ScanScope(const Molecule& m) : owner(scan.model == nullptr) {
    if (!owner) return;
    gather_protein(m, scan.protein);
    scan.model = &m;
  }
  ~ScanScope() {
    if (owner) scan.model = nullptr;
  }
};

// The energy of residue ir against the protein atoms, summed over the
// residue's atoms in slot order and the protein atoms in record order.
double residue_energy(const Molecule& m, int ir, const AtomSet& prot) {
  // Only protein atoms within 15 A of the residue's bounding sphere can pair
  // with one of its atoms; leaving the others out keeps the order of the sum.
  // The margin keeps rounding on the safe side.
  double c[3] = {0, 0, 0};
  int nflag = 0;
  for (int i = 0; i < m.natm[ir]; ++i) {
    if (!m.isxyz[ir][i]) continue;
    ++nflag;
    for (int k = 0; k < 3; ++k) c[k] += m.xyz[ir][i][k];
  }
  if (nflag == 0) return 0.0;
  for (double& v : c) v /= nflag;
  double rad2 = 0;
  for (int i = 0; i < m.natm[ir]; ++i)
    if (m.isxyz[ir][i]) rad2 = std::max(rad2, distance2(m.xyz[ir][i], c));
  const double reach = std::sqrt(rad2) + cutoff + 0.01;
  const double reach2 = reach * reach;

  thread_local AtomSet near;
  thread_local PairScratch scratch;
  near.clear();
  const size_t np = prot.size();
  for (size_t j = 0; j < np; ++j) {
    const double d0 = prot.x[j] - c[0], d1 = prot.y[j] - c[1], d2 = prot.z[j] - c[2];
    if (d0 * d0 + d1 * d1 + d2 * d2 <= reach2) near.add(prot.x[j], prot.y[j], prot.z[j], prot.kind[j]);
  }
  double sum = 0.0;
  for (int i = 0; i < m.natm[ir]; ++i) {
    if (!m.isxyz[ir][i] || !usable_kind(m.ikind[ir][i])) continue;
    add_atom_energy(sum, m.ikind[ir][i], m.xyz[ir][i][0], m.xyz[ir][i][1], m.xyz[ir][i][2], near.x.data(),
                    near.y.data(), near.z.data(), near.kind.data(), near.size(), scratch);
  }
  return sum;
}

}  // namespace

void Molecule::Mutall() {
  for (int ir = 0; ir < mres; ++ir) isRNA[ir] = 0;
  for (int ir = 0; ir < nres; ++ir)
    if (rnam[ir].size() < 3) isRNA[ir] = 1;
  const ScanScope in_scan(*this);
  for (int ir = 0; ir < nres; ++ir)
    if (isRNA[ir]) Mut1(ir);
}

void Molecule::Mut1(int ir, double* energies) {
  FILE* out = fout ? fout : stdout;
  fprintf(out, "%s  ", resid[ir].c_str());
  double e[4];
  mut_energies(ir, e);
  fprintf(out, " %f %f %f %f\n", e[0], e[1], e[2], e[3]);
  if (energies) std::copy(e, e + 4, energies);
}

void Molecule::mut_energies(int ir, double e[4]) {
  const ScanScope in_scan(*this);
  static const char* const bases[4] = {"A", "C", "G", "U"};
  for (int k = 0; k < 4; ++k) {
    mutRes0(ir, bases[k]);
    e[k] = score1(ir);
  }
}

void Molecule::Mutall(const std::function<bool(int)>& wanted, const std::function<void(int, const double*)>& got) {
  determineRNA();
  const ScanScope in_scan(*this);
  double e[4];
  for (int ir = 0; ir < nres; ++ir) {
    if (!isRNA[ir] || !wanted(ir)) continue;
    Mut1(ir, e);
    got(ir, e);
  }
}

double Molecule::score1(int ir) {
  if (scan.model == this) return residue_energy(*this, ir, scan.protein);
  thread_local AtomSet protein;
  gather_protein(*this, protein);
  return residue_energy(*this, ir, protein);
}

void initpobs1(std::string path) {
  const File file(path, "r");
  FILE* fp = file.get();
  if (!fp) fprintf(stderr, "Warning, Fail to open file: %s\n", path.c_str());
  for (auto& row : pobs1)
    for (double& v : row) v = 0.0;
  double gamma = 1.0;
  if (env_number("TORVE_GAMMA", &gamma)) fprintf(stderr, "using gammar %f\n", gamma);
  const double g = gamma * 1.2909944487358056;  // sqrt(5/3): radius of gyration to sphere radius
  char line[120];
  int lineno = 0;
  while (fp && fgets(line, sizeof line, fp)) {
    ++lineno;
    std::istringstream in(line);
    std::string label, count, radius;
    if (!(in >> label >> count >> radius)) {
      fprintf(stderr, "%s:%d: expected label, residue count and radius of gyration; line skipped\n",
              path.c_str(), lineno);
      continue;
    }
    // The Gaussian terms take a pass over the count for every bin: a count
    // beyond any structure (or a stray digit string) would stall the loader.
    const long n = strtol(count.c_str(), nullptr, 10);
    if (n >= Protein::mres) {
      fprintf(stderr, "%s:%d: residue count %s is beyond the %d residues a structure holds; line skipped\n",
              path.c_str(), lineno, count.c_str(), Protein::mres - 1);
      continue;
    }
    const double R = strtod(radius.c_str(), nullptr) * g;
    for (int b = 0; b < nbin; ++b) {
      const double r = bin_centre(b);
      if (!(r <= 2 * R)) continue;  // a radius that is not a number reaches no bin
      const double t = (r - 2 * R) * r;
      pobs1[1][b] += 6 * (r + 4 * R) * (t * t);
      if (n > 1) {
        double s = 0.0;
        for (long k = 1; k <= n - 1; ++k)
          s += r * r * std::exp(-3 * r * r / (920.0 * k)) / (k * std::sqrt(static_cast<double>(k)));
        pobs1[2][b] += s;
      }
    }
  }
  for (int b = 0; b < nbin; ++b) pobs1[0][b] = std::pow(bin_centre(b), ALPHA);
  for (auto& row : pobs1) {
    double total = 0.0;
    for (double v : row) total += v;
    if (total == 0.0) continue;  // nothing contributed: the row stays 0
    for (double& v : row) v /= total;
  }
}
