#include "scoring/molecule.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "scoring/kernel.h"
#include "scoring/potential.h"
#include "structure/xyzatm.h"

namespace {

// Below this many nucleotide x protein atom pairs the grid costs more than it saves.
constexpr double grid_min_pairs = 50000.0;
constexpr double default_cell_edge = 7.5;
constexpr double default_run_edge = 7.5;
// Nucleotide atoms farther out than this (in angstrom) are left to the plain loop.
constexpr double grid_max_coord = 1e6;

// A pair with a non-finite coordinate fails the distance test whatever its
// partner, and a kind outside the table has no energy, so both are left out.
void gather(const Molecule& m, unsigned char rna, AtomSet& out) {
  for (int ir = 0; ir < m.nres; ++ir) {
    if (m.isRNA[ir] != rna) continue;
    for (int ia = 0; ia < m.natm[ir]; ++ia) {
      if (!m.isxyz[ir][ia] || !usable_kind(m.ikind[ir][ia])) continue;
      const double* c = m.xyz[ir][ia];
      if (!std::isfinite(c[0]) || !std::isfinite(c[1]) || !std::isfinite(c[2])) continue;
      out.add(c[0], c[1], c[2], m.ikind[ir][ia]);
    }
  }
}

double sum_all(const AtomSet& nuc, const AtomSet& prot, PairScratch& w) {
  double sum = 0.0;
  for (size_t i = 0; i < nuc.size(); ++i)
    add_atom_energy(sum, nuc.kind[i], nuc.x[i], nuc.y[i], nuc.z[i], prot.x.data(), prot.y.data(),
             prot.z.data(), prot.kind.data(), prot.size(), w);
  return sum;
}

struct Box {
  double lo[3], hi[3];

  void start(double x, double y, double z) {
    lo[0] = hi[0] = x;
    lo[1] = hi[1] = y;
    lo[2] = hi[2] = z;
  }
  void grow(double x, double y, double z) {
    const double v[3] = {x, y, z};
    for (int k = 0; k < 3; ++k) {
      if (v[k] < lo[k]) lo[k] = v[k];
      if (v[k] > hi[k]) hi[k] = v[k];
    }
  }
  double span() const {
    double s = hi[0] - lo[0];
    if (hi[1] - lo[1] > s) s = hi[1] - lo[1];
    if (hi[2] - lo[2] > s) s = hi[2] - lo[2];
    return s;
  }
};

// Lower bounds of the squared distance between a point (or a box) and any
// point of box b, as add_atom computes it: each step of both computations
// rounds monotonically, so a bound above the cutoff proves that no pair passes.
inline double gap(double lo, double hi, double v) {
  if (v < lo) return lo - v;
  if (v > hi) return v - hi;
  return 0.0;
}
inline double gap2(double x, double y, double z, const Box& b) {
  const double g0 = gap(b.lo[0], b.hi[0], x);
  const double g1 = gap(b.lo[1], b.hi[1], y);
  const double g2 = gap(b.lo[2], b.hi[2], z);
  return g0 * g0 + g1 * g1 + g2 * g2;
}
inline double gap2(const Box& a, const Box& b) {
  double g[3];
  for (int k = 0; k < 3; ++k) {
    g[k] = 0.0;
    if (a.lo[k] > b.hi[k]) g[k] = a.lo[k] - b.hi[k];
    else if (b.lo[k] > a.hi[k]) g[k] = b.lo[k] - a.hi[k];
  }
  return g[0] * g[0] + g[1] * g[1] + g[2] * g[2];
}

// Reused from call to call, so that scoring one record after another does
// not fault in fresh pages each time.
struct Grid {
  std::vector<int> near, pcell, first, fill, member;
  std::vector<double> mx, my, mz;
  std::vector<Box> pbox;
  std::vector<uint64_t> bits;
  std::vector<double> lx, ly, lz;
  std::vector<int> lk;
};

// The energy with the protein atoms in cells of edge cell_edge. The sum must
// come out bit-identical to sum_all, so every nucleotide atom, in order, meets
// its protein partners in record order. Runs of consecutive nucleotide atoms
// that fit in a box of edge run_edge share one list of the protein atoms that
// can reach that box, put in record order by a bitmap over protein atom
// numbers instead of a sort.
double sum_cells(const AtomSet& nuc, const AtomSet& prot, double cell_edge, double run_edge,
                 PairScratch& w, Grid& g) {
  const size_t nn = nuc.size();
  if (nn == 0 || prot.size() == 0) return 0.0;

  Box nbox;
  nbox.start(nuc.x[0], nuc.y[0], nuc.z[0]);
  for (size_t i = 1; i < nn; ++i) nbox.grow(nuc.x[i], nuc.y[i], nuc.z[i]);
  // Far from the origin the rounding of the cell arithmetic is no longer
  // negligible against the margin below.
  for (int k = 0; k < 3; ++k)
    if (!(nbox.lo[k] > -grid_max_coord && nbox.hi[k] < grid_max_coord)) return sum_all(nuc, prot, w);

  g.near.clear();
  for (size_t j = 0; j < prot.size(); ++j)
    if (gap2(prot.x[j], prot.y[j], prot.z[j], nbox) <= cutoff2) g.near.push_back(static_cast<int>(j));
  if (g.near.empty()) return 0.0;

  Box pb;
  pb.start(prot.x[g.near[0]], prot.y[g.near[0]], prot.z[g.near[0]]);
  for (const int j : g.near) pb.grow(prot.x[j], prot.y[j], prot.z[j]);
  // A sparse or far-flung protein gets wider cells rather than a huge grid.
  double edge = cell_edge;
  int dim[3];
  const double max_cells = 4.0 * static_cast<double>(g.near.size()) + 64;
  for (;;) {
    double n[3];
    for (int k = 0; k < 3; ++k) n[k] = std::floor((pb.hi[k] - pb.lo[k]) / edge) + 1;
    if (n[0] * n[1] * n[2] <= max_cells) {
      for (int k = 0; k < 3; ++k) dim[k] = static_cast<int>(n[k]);
      break;
    }
    edge *= 1.25;
  }
  const auto axis_cell = [&](double v, int k) {
    const double t = std::floor((v - pb.lo[k]) / edge);
    return t < 0 ? 0 : t >= dim[k] ? dim[k] - 1 : static_cast<int>(t);
  };
  const int ncells = dim[0] * dim[1] * dim[2];

  // Protein atoms by cell, in record order within a cell, with each cell's box.
  const size_t nnear = g.near.size();
  g.pcell.resize(nnear);
  g.first.assign(ncells + 1, 0);
  for (size_t q = 0; q < nnear; ++q) {
    const int j = g.near[q];
    const int c = (axis_cell(prot.z[j], 2) * dim[1] + axis_cell(prot.y[j], 1)) * dim[0] +
                  axis_cell(prot.x[j], 0);
    g.pcell[q] = c;
    ++g.first[c + 1];
  }
  for (int c = 0; c < ncells; ++c) g.first[c + 1] += g.first[c];
  g.fill.assign(g.first.begin(), g.first.end() - 1);
  g.member.resize(nnear);
  g.mx.resize(nnear);
  g.my.resize(nnear);
  g.mz.resize(nnear);
  g.pbox.resize(ncells);
  for (size_t q = 0; q < nnear; ++q) {
    const int c = g.pcell[q];
    const int j = g.near[q];
    const int m = g.fill[c]++;
    if (m == g.first[c]) g.pbox[c].start(prot.x[j], prot.y[j], prot.z[j]);
    else g.pbox[c].grow(prot.x[j], prot.y[j], prot.z[j]);
    g.member[m] = j;
    g.mx[m] = prot.x[j];
    g.my[m] = prot.y[j];
    g.mz[m] = prot.z[j];
  }

  g.bits.assign((prot.size() + 63) / 64, 0);
  double sum = 0.0;
  for (size_t i0 = 0; i0 < nn;) {
    Box run;
    run.start(nuc.x[i0], nuc.y[i0], nuc.z[i0]);
    size_t i1 = i0 + 1;
    for (; i1 < nn; ++i1) {
      Box grown = run;
      grown.grow(nuc.x[i1], nuc.y[i1], nuc.z[i1]);
      if (grown.span() > run_edge) break;
      run = grown;
    }

    // Cells that may hold a partner; the margin covers the rounding of the
    // cell arithmetic, the gap tests decide.
    int lo[3], hi[3];
    for (int k = 0; k < 3; ++k) {
      lo[k] = axis_cell(run.lo[k] - cutoff - 0.01, k);
      hi[k] = axis_cell(run.hi[k] + cutoff + 0.01, k);
    }
    size_t wlo = g.bits.size(), whi = 0;
    for (int z = lo[2]; z <= hi[2]; ++z) {
      for (int y = lo[1]; y <= hi[1]; ++y) {
        for (int x = lo[0]; x <= hi[0]; ++x) {
          const int c = (z * dim[1] + y) * dim[0] + x;
          const int m0 = g.first[c], m1 = g.first[c + 1];
          if (m0 == m1 || gap2(g.pbox[c], run) > cutoff2) continue;
          for (int m = m0; m < m1; ++m) {
            if (gap2(g.mx[m], g.my[m], g.mz[m], run) > cutoff2) continue;
            const size_t j = static_cast<size_t>(g.member[m]);
            g.bits[j >> 6] |= uint64_t{1} << (j & 63);
            if ((j >> 6) < wlo) wlo = j >> 6;
            if ((j >> 6) > whi) whi = j >> 6;
          }
        }
      }
    }
    g.lx.clear();
    g.ly.clear();
    g.lz.clear();
    g.lk.clear();
    for (size_t wd = wlo; wd <= whi && wd < g.bits.size(); ++wd) {
      for (uint64_t b = g.bits[wd]; b; b &= b - 1) {
        const size_t j = wd * 64 + static_cast<size_t>(__builtin_ctzll(b));
        g.lx.push_back(prot.x[j]);
        g.ly.push_back(prot.y[j]);
        g.lz.push_back(prot.z[j]);
        g.lk.push_back(prot.kind[j]);
      }
      g.bits[wd] = 0;
    }

    for (size_t i = i0; i < i1; ++i)
      add_atom_energy(sum, nuc.kind[i], nuc.x[i], nuc.y[i], nuc.z[i], g.lx.data(), g.ly.data(), g.lz.data(),
               g.lk.data(), g.lk.size(), w);
    i0 = i1;
  }
  return sum;
}

PairScratch& scratch() {
  static thread_local PairScratch w;
  return w;
}
Grid& grid() {
  static thread_local Grid g;
  return g;
}

}  // namespace

int Molecule::determineRNA() {
  memset(isRNA, 0, sizeof isRNA);
  int n = 0;
  for (int ir = 0; ir < nres; ++ir) {
    if (rnam[ir].size() < 3) {
      isRNA[ir] = 1;
      ++n;
    }
  }
  return n;
}

void Molecule::rotPDB(double m[3][4]) {
  determineRNA();
  for (int ir = 0; ir < nres; ++ir) {
    if (isRNA[ir]) continue;
    for (int ia = 0; ia < natm[ir]; ++ia) {
      double* c = xyz[ir][ia];
      const double x = c[0], y = c[1], z = c[2];
      c[0] = m[0][1] * x + m[0][0] + m[0][2] * y + m[0][3] * z;
      c[1] = m[1][1] * x + m[1][0] + m[1][2] * y + m[1][3] * z;
      c[2] = m[2][1] * x + m[2][0] + m[2][2] * y + m[2][3] * z;
    }
  }
}

double Molecule::score_allpairs() {
  determineRNA();
  double sum = 0.0;
  for (int ir = 0; ir < nres; ++ir) {
    if (!isRNA[ir]) continue;
    for (int ia = 0; ia < natm[ir]; ++ia) {
      if (!isxyz[ir][ia]) continue;
      const double* a = xyz[ir][ia];
      for (int jr = 0; jr < nres; ++jr) {
        if (isRNA[jr]) continue;
        for (int ja = 0; ja < natm[jr]; ++ja) {
          if (!isxyz[jr][ja]) continue;
          const double* b = xyz[jr][ja];
          const double d2 = distance2(a, b);
          if (!(d2 <= cutoff2)) continue;
          const double d = std::sqrt(d2);
          if (!(d < cutoff)) continue;
          const int kn = ikind[ir][ia], kp = ikind[jr][ja];
          if (!usable_kind(kn) || !usable_kind(kp)) continue;
          sum += Edis[kn][kp][static_cast<int>(2.0 * d)];
        }
      }
    }
  }
  return sum;
}

double Molecule::score_grid(double cell_edge, double run_edge) {
  determineRNA();
  AtomSet nuc, prot;
  gather(*this, 1, nuc);
  gather(*this, 0, prot);
  if (!(cell_edge > 0)) return sum_all(nuc, prot, scratch());
  return sum_cells(nuc, prot, cell_edge, run_edge, scratch(), grid());
}

double Molecule::score() {
  determineRNA();
  AtomSet nuc, prot;
  gather(*this, 1, nuc);
  gather(*this, 0, prot);
  if (static_cast<double>(nuc.size()) * static_cast<double>(prot.size()) < grid_min_pairs)
    return sum_all(nuc, prot, scratch());
  return sum_cells(nuc, prot, default_cell_edge, default_run_edge, scratch(), grid());
}
