// The energy kernel of the interface score and of the mutation scan: one
// nucleotide atom against a list of protein atoms, added to a running sum in
// the list's order. Both callers keep their own order of atoms, and so their
// own result to the last bit.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "scoring/potential.h"

inline bool usable_kind(int k) { return static_cast<unsigned>(k) < static_cast<unsigned>(nkind); }

// Atoms that can enter a pair, in record order.
struct AtomSet {
  std::vector<double> x, y, z;
  std::vector<int> kind;

  size_t size() const { return kind.size(); }
  void clear() {
    x.clear();
    y.clear();
    z.clear();
    kind.clear();
  }
  void add(double ax, double ay, double az, int k) {
    x.push_back(ax);
    y.push_back(ay);
    z.push_back(az);
    kind.push_back(k);
  }
};

struct PairScratch {
  std::vector<double> r2;
  std::vector<int> hit;
  std::vector<double> hr2;
  std::vector<int> bin;
};

// The squared distances are formed in a pass the compiler can vectorise, the
// pairs within the cutoff are picked without a branch per pair, and their bins
// are found in another vector pass; the tests are written so that a NaN
// distance fails them and never becomes a bin. A pair at exactly the cutoff
// has bin nbin and is dropped.
inline void add_atom_energy(double& sum, int kn, double ax, double ay, double az, const double* px,
                            const double* py, const double* pz, const int* pk, size_t n, PairScratch& w) {
  if (w.r2.size() < n) {
    w.r2.resize(n);
    w.hit.resize(n);
    w.hr2.resize(n);
    w.bin.resize(n);
  }
  double* r2 = w.r2.data();
  int* hit = w.hit.data();
  double* hr2 = w.hr2.data();
  int* bin = w.bin.data();
  for (size_t j = 0; j < n; ++j) {
    const double d0 = ax - px[j], d1 = ay - py[j], d2 = az - pz[j];
    r2[j] = d0 * d0 + d1 * d1 + d2 * d2;
  }
  size_t m = 0;
  for (size_t j = 0; j < n; ++j) {
    hit[m] = static_cast<int>(j);
    hr2[m] = r2[j];
    m += r2[j] <= cutoff2;
  }
  size_t t = 0;
  // Bins of bin_width = 0.5: the integer part of 2 d.
#if defined(__SSE2__)
  // sqrtpd rounds exactly as sqrt does; the scalar loop is not vectorised
  // because sqrt may set errno.
  const __m128d two = _mm_set1_pd(2.0);
  for (; t + 2 <= m; t += 2) {
    const __m128d r = _mm_sqrt_pd(_mm_loadu_pd(hr2 + t));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(bin + t), _mm_cvttpd_epi32(_mm_mul_pd(two, r)));
  }
#endif
  for (; t < m; ++t) bin[t] = static_cast<int>(2.0 * std::sqrt(hr2[t]));
  const double* erow = &Edis[kn][0][0];
  double s = sum;
  for (size_t t = 0; t < m; ++t)
    if (bin[t] < nbin) s += erow[pk[hit[t]] * nbin + bin[t]];
  sum = s;
}

static_assert(bin_width == 0.5, "the kernel bins by 2 d");
