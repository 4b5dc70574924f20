#include "scoring/scan.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "scoring/molecule.h"
#include "structure/xyzatm.h"

double pobs1[3][nbin];

void Molecule::Mutall() {
  for (int ir = 0; ir < mres; ++ir) isRNA[ir] = 0;
  for (int ir = 0; ir < nres; ++ir)
    if (rnam[ir].size() < 3) isRNA[ir] = 1;
  for (int ir = 0; ir < nres; ++ir)
    if (isRNA[ir]) Mut1(ir);
}

void Molecule::Mut1(int ir) {
  FILE* out = fout ? fout : stdout;
  fprintf(out, "%s  ", resid[ir].c_str());
  static const char* const bases[4] = {"A", "C", "G", "U"};
  double e[4];
  for (int k = 0; k < 4; ++k) {
    mutRes0(ir, bases[k]);
    e[k] = score1(ir);
  }
  fprintf(out, " %f %f %f %f\n", e[0], e[1], e[2], e[3]);
}

double Molecule::score1(int ir) {
  // Protein atoms farther than 15 A along one axis from the residue's box
  // can pair with none of its atoms; leaving them out keeps the order of the
  // sum. The margin keeps rounding of the box test on the safe side.
  constexpr double reach = 15.5;
  double lo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
  int nflag = 0;
  for (int i = 0; i < natm[ir]; ++i) {
    if (!isxyz[ir][i]) continue;
    ++nflag;
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], xyz[ir][i][k]);
      hi[k] = std::max(hi[k], xyz[ir][i][k]);
    }
  }
  if (nflag == 0) return 0.0;
  for (int k = 0; k < 3; ++k) {
    lo[k] -= reach;
    hi[k] += reach;
  }
  struct Near {
    const double* xyz;
    int kind;
  };
  thread_local std::vector<Near> near;
  near.clear();
  for (int l = 0; l < nres; ++l) {
    if (isRNA[l]) continue;
    for (int m = 0; m < natm[l]; ++m) {
      if (!isxyz[l][m]) continue;
      const double* p = xyz[l][m];
      if (p[0] < lo[0] || p[0] > hi[0] || p[1] < lo[1] || p[1] > hi[1] || p[2] < lo[2] || p[2] > hi[2]) continue;
      near.push_back({p, ikind[l][m]});
    }
  }

  double sum = 0.0;
  for (int i = 0; i < natm[ir]; ++i) {
    if (!isxyz[ir][i]) continue;
    const int ki = ikind[ir][i];
    for (const Near& q : near) {
      const double d2 = distance2(xyz[ir][i], q.xyz);
      if (d2 > 225.0) continue;
      const double d = std::sqrt(d2);
      if (d >= 15.0) continue;
      if (ki < 0 || q.kind < 0) continue;
      sum += Edis[ki][q.kind][static_cast<int>(2 * d)];
    }
  }
  return sum;
}

void initpobs1(std::string path) {
  FILE* fp = fopen(path.c_str(), "r");
  if (!fp) fprintf(stderr, "Warning, Fail to open file: %s\n", path.c_str());
  for (auto& row : pobs1)
    for (double& v : row) v = 0.0;
  double gamma = 1.0;
  if (const char* env = getenv("TORVE_GAMMA")) {
    gamma = strtod(env, nullptr);
    fprintf(stderr, "using gammar %f\n", gamma);
  }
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
    const long n = strtol(count.c_str(), nullptr, 10);
    const double R = strtod(radius.c_str(), nullptr) * g;
    for (int b = 0; b < nbin; ++b) {
      const double r = (b + 0.5) * 0.5;
      if (r > 2 * R) continue;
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
  if (fp) fclose(fp);
  for (int b = 0; b < nbin; ++b) pobs1[0][b] = std::pow((b + 0.5) * 0.5, ALPHA);
  for (auto& row : pobs1) {
    double total = 0.0;
    for (double v : row) total += v;
    if (total == 0.0) continue;  // nothing contributed: the row stays 0
    for (double& v : row) v /= total;
  }
}
