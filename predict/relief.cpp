#include "predict/relief.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "scoring/kernel.h"
#include "scoring/potential.h"
#include "sites/evidence.h"

namespace {

struct Atom {
  double x[3];
  int kind;
};

// The RNA's atoms in cells of the potential's reach, so that each pose costs
// one pass over the query's atoms near the interface.
class RnaGrid {
 public:
  RnaGrid(const std::vector<Atom>& rna, double edge) : edge_(edge) {
    for (const Atom& a : rna) cells_[key(cell(a.x[0]), cell(a.x[1]), cell(a.x[2]))].push_back(a);
  }
  template <class F>
  void near(const double* p, F&& f) const {
    const int64_t cx = cell(p[0]), cy = cell(p[1]), cz = cell(p[2]);
    for (int64_t i = cx - 1; i <= cx + 1; ++i)
      for (int64_t j = cy - 1; j <= cy + 1; ++j)
        for (int64_t k = cz - 1; k <= cz + 1; ++k) {
          const auto it = cells_.find(key(i, j, k));
          if (it == cells_.end()) continue;
          for (const Atom& n : it->second) f(n);
        }
  }

 private:
  int64_t cell(double v) const { return static_cast<int64_t>(std::floor(v / edge_)); }
  static uint64_t key(int64_t i, int64_t j, int64_t k) {
    const uint64_t m = (1u << 21) - 1;
    return (static_cast<uint64_t>(i) & m) | ((static_cast<uint64_t>(j) & m) << 21) |
           ((static_cast<uint64_t>(k) & m) << 42);
  }
  double edge_;
  std::unordered_map<uint64_t, std::vector<Atom>> cells_;
};

struct Pose {
  double energy = 0.0;
  int clashes = 0, contacts = 0;
};

// Rotation by the vector w (its length the angle in radians), Rodrigues.
void rotation(const double w[3], double r[3][3]) {
  const double a = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
  double k[3] = {0, 0, 0};
  if (a > 0)
    for (int i = 0; i < 3; ++i) k[i] = w[i] / a;
  const double c = std::cos(a), s = std::sin(a), v = 1 - c;
  r[0][0] = c + k[0] * k[0] * v, r[0][1] = k[0] * k[1] * v - k[2] * s, r[0][2] = k[0] * k[2] * v + k[1] * s;
  r[1][0] = k[1] * k[0] * v + k[2] * s, r[1][1] = c + k[1] * k[1] * v, r[1][2] = k[1] * k[2] * v - k[0] * s;
  r[2][0] = k[2] * k[0] * v - k[1] * s, r[2][1] = k[2] * k[1] * v + k[0] * s, r[2][2] = c + k[2] * k[2] * v;
}

}  // namespace

Relief relieve(Molecule& model, int nquery, const ReliefLimits& limits) {
  Relief out;
  model.determineRNA();
  const double reach = std::sqrt(cutoff2);
  std::vector<Atom> rna, query;
  for (int ir = 0; ir < model.nres; ++ir)
    for (int ia = 0; ia < model.natm[ir]; ++ia) {
      if (!model.isxyz[ir][ia]) continue;
      const double* c = model.xyz[ir][ia];
      if (!std::isfinite(c[0]) || !std::isfinite(c[1]) || !std::isfinite(c[2])) continue;
      Atom a{{c[0], c[1], c[2]}, model.ikind[ir][ia]};
      if (model.isRNA[ir])
        rna.push_back(a);
      else if (ir < nquery)
        query.push_back(a);
    }
  if (rna.empty() || query.empty()) return out;
  const double edge = std::max(reach, contact_distance);
  const RnaGrid grid(rna, edge);
  // Only atoms the largest move can bring within reach count.
  const double slack = limits.max_shift + 2.0;
  std::vector<Atom> near;
  for (const Atom& a : query) {
    double best = HUGE_VAL;
    grid.near(a.x, [&](const Atom& n) {
      const double d0 = n.x[0] - a.x[0], d1 = n.x[1] - a.x[1], d2 = n.x[2] - a.x[2];
      best = std::min(best, d0 * d0 + d1 * d1 + d2 * d2);
    });
    if (best < (reach + slack) * (reach + slack)) near.push_back(a);
  }
  if (near.empty()) return out;
  // Turns about the interface's centre keep it where it was.
  double centre[3] = {0, 0, 0};
  for (const Atom& a : near)
    for (int i = 0; i < 3; ++i) centre[i] += a.x[i] / static_cast<double>(near.size());

  auto pose_of = [&](const double p[6]) {
    double r[3][3];
    const double w[3] = {p[3] * M_PI / 180, p[4] * M_PI / 180, p[5] * M_PI / 180};
    rotation(w, r);
    Pose s;
    for (const Atom& a : near) {
      double x[3];
      for (int i = 0; i < 3; ++i)
        x[i] = r[i][0] * (a.x[0] - centre[0]) + r[i][1] * (a.x[1] - centre[1]) + r[i][2] * (a.x[2] - centre[2]) +
               centre[i] + p[i];
      const bool kp = usable_kind(a.kind);
      grid.near(x, [&](const Atom& n) {
        const double d0 = n.x[0] - x[0], d1 = n.x[1] - x[1], d2 = n.x[2] - x[2];
        const double r2 = d0 * d0 + d1 * d1 + d2 * d2;
        const double d = std::sqrt(r2);
        s.clashes += d < clash_pair_distance;
        s.contacts += d < contact_distance;
        const int bin = static_cast<int>(2.0 * d);
        if (r2 <= cutoff2 && bin < nbin && kp && usable_kind(n.kind)) s.energy += Edis[n.kind][a.kind][bin];
      });
    }
    return s;
  };
  double p[6] = {0, 0, 0, 0, 0, 0};
  const Pose start = pose_of(p);
  out.clash_pairs_before = out.clash_pairs_after = start.clashes;
  if (start.clashes == 0) return out;
  const int min_contacts = static_cast<int>(std::ceil(limits.keep_share * start.contacts));
  auto cost = [&](const Pose& s) { return s.energy + limits.clash_cost * s.clashes; };
  auto allowed = [&](const double q[6], const Pose& s) {
    return std::hypot(q[0], q[1], q[2]) <= limits.max_shift && std::hypot(q[3], q[4], q[5]) <= limits.max_turn &&
           s.contacts >= min_contacts;
  };
  Pose best = start;
  double step[2] = {1.0, 4.0};  // A, degrees
  while (step[0] >= 0.125) {
    bool better = false;
    for (int dof = 0; dof < 6; ++dof)
      for (int sign : {-1, 1}) {
        double q[6];
        std::copy(p, p + 6, q);
        q[dof] += sign * step[dof < 3 ? 0 : 1];
        const Pose s = pose_of(q);
        if (!allowed(q, s) || !(cost(s) < cost(best))) continue;
        best = s;
        std::copy(q, q + 6, p);
        better = true;
      }
    if (!better) step[0] /= 2, step[1] /= 2;
  }
  if (best.clashes >= start.clashes) return out;
  out.moved = true;
  out.clash_pairs_after = best.clashes;
  out.shift = std::hypot(p[0], p[1], p[2]);
  out.turn = std::hypot(p[3], p[4], p[5]);
  double r[3][3];
  const double w[3] = {p[3] * M_PI / 180, p[4] * M_PI / 180, p[5] * M_PI / 180};
  rotation(w, r);
  // x' = R (x - c) + c + t
  for (int i = 0; i < 3; ++i) {
    out.motion[i][0] = centre[i] + p[i];
    for (int k = 0; k < 3; ++k) {
      out.motion[i][k + 1] = r[i][k];
      out.motion[i][0] -= r[i][k] * centre[k];
    }
  }
  return out;
}

void compose_relief(TMalignResult& aln, const Relief& r) {
  double m[3][4];
  for (int i = 0; i < 3; ++i) {
    m[i][0] = r.motion[i][0];
    for (int k = 0; k < 3; ++k) m[i][0] += r.motion[i][k + 1] * aln.m[k][0];
    for (int j = 0; j < 3; ++j) {
      m[i][j + 1] = 0;
      for (int k = 0; k < 3; ++k) m[i][j + 1] += r.motion[i][k + 1] * aln.m[k][j + 1];
    }
  }
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 4; ++j) aln.m[i][j] = m[i][j];
}
