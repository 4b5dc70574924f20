#include "toolkit/prefilter.h"

#include <algorithm>
#include <cmath>
#include <thread>
#include <utility>

namespace {

constexpr int ntorsion = 6;
constexpr int nkmer = prefilter_nstates * prefilter_nstates * prefilter_nstates;
constexpr double pi = 3.14159265358979323846;

using Vec = std::array<double, 3>;

Vec sub(const Vec& a, const Vec& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dot(const Vec& a, const Vec& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec cross(const Vec& a, const Vec& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// Helix sits near (91°, 50°), strand near (120°, -170°): the torsion bins are
// centred on them, and the angle bins part them.
int state_of(const Vec& a, const Vec& b, const Vec& c, const Vec& d) {
  const Vec u = sub(a, b), v = sub(c, b);
  const double angle = std::acos(std::clamp(dot(u, v) / std::sqrt(dot(u, u) * dot(v, v)), -1.0, 1.0)) * 180 / pi;
  const Vec b1 = sub(b, a), b2 = sub(c, b), b3 = sub(d, c);
  const Vec n1 = cross(b1, b2), n2 = cross(b2, b3);
  const double torsion =
      std::atan2(std::sqrt(dot(b2, b2)) * dot(b1, n2), dot(n1, n2)) * 180 / pi;  // -180 .. 180
  const int a_bin = angle < 105 ? 0 : angle < 125 ? 1 : 2;
  const int t_bin = std::min(ntorsion - 1, static_cast<int>(std::fmod(torsion - 20 + 720, 360) / 60));
  return a_bin * ntorsion + t_bin;
}

struct Substitution {
  float s[prefilter_nstates + 1][prefilter_nstates + 1];
  Substitution() {
    static constexpr float by_torsion[4] = {2.0f, 0.5f, -1.0f, -1.5f};
    static constexpr float by_angle[3] = {1.0f, -0.5f, -1.5f};
    for (int a = 0; a <= prefilter_nstates; ++a)
      for (int b = 0; b <= prefilter_nstates; ++b) {
        if (a == prefilter_nstates || b == prefilter_nstates) { s[a][b] = -1.0f; continue; }
        int dt = std::abs(a % ntorsion - b % ntorsion);
        dt = std::min(dt, ntorsion - dt);
        s[a][b] = by_torsion[dt] + by_angle[std::abs(a / ntorsion - b / ntorsion)] - 1.0f;
      }
  }
};
const Substitution substitution;

int kmer_code(const std::uint8_t* s) {
  if (s[0] == prefilter_undefined || s[1] == prefilter_undefined || s[2] == prefilter_undefined) return -1;
  return (s[0] * prefilter_nstates + s[1]) * prefilter_nstates + s[2];
}

double d0_of(int n) { return n > 21 ? std::max(0.5, 1.24 * std::cbrt(n - 15.0) - 1.8) : 0.5; }

// The rotation that best takes the points x onto y (Horn's quaternion: the
// eigenvector of the largest eigenvalue of a symmetric 4 x 4 matrix, by Jacobi
// sweeps), as x -> r (x - cx) + cy.
struct Fit {
  double r[3][3];
  Vec cx, cy;
};

Fit superpose(const std::vector<Vec>& x, const std::vector<Vec>& y) {
  Fit f{};
  const size_t n = x.size();
  for (size_t k = 0; k < n; ++k)
    for (int c = 0; c < 3; ++c) f.cx[c] += x[k][c] / n, f.cy[c] += y[k][c] / n;
  double s[3][3] = {};
  for (size_t k = 0; k < n; ++k) {
    const Vec a = sub(x[k], f.cx), b = sub(y[k], f.cy);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) s[i][j] += a[i] * b[j];
  }
  double m[4][4] = {
      {s[0][0] + s[1][1] + s[2][2], s[1][2] - s[2][1], s[2][0] - s[0][2], s[0][1] - s[1][0]},
      {s[1][2] - s[2][1], s[0][0] - s[1][1] - s[2][2], s[0][1] + s[1][0], s[2][0] + s[0][2]},
      {s[2][0] - s[0][2], s[0][1] + s[1][0], -s[0][0] + s[1][1] - s[2][2], s[1][2] + s[2][1]},
      {s[0][1] - s[1][0], s[2][0] + s[0][2], s[1][2] + s[2][1], -s[0][0] - s[1][1] + s[2][2]}};
  double v[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  for (int sweep = 0; sweep < 30; ++sweep) {
    double off = 0;
    for (int p = 0; p < 4; ++p)
      for (int q = p + 1; q < 4; ++q) off += m[p][q] * m[p][q];
    if (off < 1e-18) break;
    for (int p = 0; p < 4; ++p)
      for (int q = p + 1; q < 4; ++q) {
        if (std::fabs(m[p][q]) < 1e-300) continue;
        const double theta = (m[q][q] - m[p][p]) / (2 * m[p][q]);
        const double t = (theta >= 0 ? 1 : -1) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
        const double c = 1 / std::sqrt(t * t + 1), sn = t * c;
        for (int k = 0; k < 4; ++k) {
          const double mkp = m[k][p], mkq = m[k][q];
          m[k][p] = c * mkp - sn * mkq, m[k][q] = sn * mkp + c * mkq;
        }
        for (int k = 0; k < 4; ++k) {
          const double mpk = m[p][k], mqk = m[q][k];
          m[p][k] = c * mpk - sn * mqk, m[q][k] = sn * mpk + c * mqk;
        }
        for (int k = 0; k < 4; ++k) {
          const double vkp = v[k][p], vkq = v[k][q];
          v[k][p] = c * vkp - sn * vkq, v[k][q] = sn * vkp + c * vkq;
        }
      }
  }
  int best = 0;
  for (int k = 1; k < 4; ++k)
    if (m[k][k] > m[best][best]) best = k;
  const double q0 = v[0][best], q1 = v[1][best], q2 = v[2][best], q3 = v[3][best];
  f.r[0][0] = q0 * q0 + q1 * q1 - q2 * q2 - q3 * q3;
  f.r[0][1] = 2 * (q1 * q2 - q0 * q3);
  f.r[0][2] = 2 * (q1 * q3 + q0 * q2);
  f.r[1][0] = 2 * (q1 * q2 + q0 * q3);
  f.r[1][1] = q0 * q0 - q1 * q1 + q2 * q2 - q3 * q3;
  f.r[1][2] = 2 * (q2 * q3 - q0 * q1);
  f.r[2][0] = 2 * (q1 * q3 - q0 * q2);
  f.r[2][1] = 2 * (q2 * q3 + q0 * q1);
  f.r[2][2] = q0 * q0 - q1 * q1 - q2 * q2 + q3 * q3;
  return f;
}

Vec as_vec(const std::array<float, 3>& p) { return {p[0], p[1], p[2]}; }

// Moves the template by f, then aligns it to the query in sequence order by
// dynamic programming on the TM-score terms (no gap penalty, as TMalign's
// first passes do). Returns the TM-score sum; pairs gets the aligned pairs
// closer than sqrt(cut2).
double align_moved(const ChainDescriptor& q, const ChainDescriptor& t, const Fit& f, double d02, float cut2,
                   std::vector<float>& moved, std::vector<float>& table, std::vector<std::uint8_t>& from,
                   std::vector<std::pair<int, int>>& pairs) {
  const int nt = static_cast<int>(t.ca.size()), nq = static_cast<int>(q.ca.size());
  moved.resize(3 * nt);
  for (int j = 0; j < nt; ++j) {
    const Vec a = sub(as_vec(t.ca[j]), f.cx);
    for (int c = 0; c < 3; ++c)
      moved[3 * j + c] = static_cast<float>(f.r[c][0] * a[0] + f.r[c][1] * a[1] + f.r[c][2] * a[2] + f.cy[c]);
  }
  // table: one row of sums, rolling; from: 0 diagonal, 1 up (skip query), 2 left (skip template)
  table.assign(nt + 1, 0.0f);
  from.resize(static_cast<size_t>(nq) * nt);
  const float inv_d02 = static_cast<float>(1 / d02);
  std::vector<float> term(nt);
  for (int i = 0; i < nq; ++i) {
    const float x = q.ca[i][0], y = q.ca[i][1], z = q.ca[i][2];
    // The terms first, in a loop the compiler vectorises; the recurrence
    // after it cannot be.
    for (int j = 0; j < nt; ++j) {
      const float dx = moved[3 * j] - x, dy = moved[3 * j + 1] - y, dz = moved[3 * j + 2] - z;
      term[j] = 1.0f / (1.0f + (dx * dx + dy * dy + dz * dz) * inv_d02);
    }
    float diag = 0.0f;  // table[i-1][j-1]
    std::uint8_t* fr = &from[static_cast<size_t>(i) * nt];
    for (int j = 0; j < nt; ++j) {
      const float s = diag + term[j];
      const float up = table[j + 1], left = table[j];
      diag = up;
      float best = s;
      std::uint8_t w = 0;
      if (up > best) best = up, w = 1;
      if (left > best) best = left, w = 2;
      table[j + 1] = best, fr[j] = w;
    }
  }
  pairs.clear();
  for (int i = nq - 1, j = nt - 1; i >= 0 && j >= 0;) {
    const std::uint8_t w = from[static_cast<size_t>(i) * nt + j];
    if (w == 0) {
      const float dx = moved[3 * j] - q.ca[i][0], dy = moved[3 * j + 1] - q.ca[i][1], dz = moved[3 * j + 2] - q.ca[i][2];
      if (dx * dx + dy * dy + dz * dz < cut2) pairs.push_back({i, j});
      --i, --j;
    } else if (w == 1) {
      --i;
    } else {
      --j;
    }
  }
  return table[nt];
}

struct Segment {
  float score;
  int qstart, tstart, length;
};

// A gapped local alignment of the two state strings (Smith-Waterman, linear
// gaps): the seed that follows a shared fold across its indels, where no
// single diagonal does.
void align_states(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b,
                  std::vector<std::pair<int, int>>& pairs) {
  constexpr float gap = 1.5f;
  const int na = static_cast<int>(a.size()), nb = static_cast<int>(b.size());
  std::vector<float> row(nb + 1, 0.0f);
  std::vector<std::uint8_t> from(static_cast<size_t>(na) * nb);
  float best = 0;
  int bi = -1, bj = -1;
  for (int i = 0; i < na; ++i) {
    float diag = 0.0f;
    std::uint8_t* fr = &from[static_cast<size_t>(i) * nb];
    for (int j = 0; j < nb; ++j) {
      const float up = row[j + 1], left = row[j];
      float v = diag + substitution.s[a[i]][b[j]];
      std::uint8_t w = 0;
      if (up - gap > v) v = up - gap, w = 1;
      if (left - gap > v) v = left - gap, w = 2;
      if (v <= 0) v = 0, w = 3;
      diag = up;
      row[j + 1] = v, fr[j] = w;
      if (v > best) best = v, bi = i, bj = j;
    }
  }
  pairs.clear();
  for (int i = bi, j = bj; i >= 0 && j >= 0;) {
    const std::uint8_t w = from[static_cast<size_t>(i) * nb + j];
    if (w == 3) break;
    if (w == 0) pairs.push_back({i, j}), --i, --j;
    else if (w == 1) --i;
    else --j;
  }
}

}  // namespace

ChainDescriptor describe_chain(const CaTrace& ca) {
  ChainDescriptor d;
  const size_t n = ca.size();
  d.states.assign(n, prefilter_undefined);
  Vec centre{};
  for (const Vec& p : ca)
    for (int c = 0; c < 3; ++c) centre[c] += p[c] / n;
  d.ca.reserve(n);
  for (const Vec& p : ca)
    d.ca.push_back({static_cast<float>(p[0] - centre[0]), static_cast<float>(p[1] - centre[1]),
                    static_cast<float>(p[2] - centre[2])});
  auto bonded = [&](size_t i) {
    const Vec b = sub(ca[i + 1], ca[i]);
    return dot(b, b) <= prefilter_break * prefilter_break;
  };
  for (size_t i = 1; i + 2 < n; ++i)
    if (bonded(i - 1) && bonded(i) && bonded(i + 1)) d.states[i] = state_of(ca[i - 1], ca[i], ca[i + 1], ca[i + 2]);
  return d;
}

PrefilterQuery::PrefilterQuery(ChainDescriptor d) : d_(std::move(d)), d0_(d0_of(length())) {
  kmer_start_.assign(nkmer + 1, 0);
  const int n = length();
  for (int i = 0; i + 2 < n; ++i)
    if (const int c = kmer_code(&d_.states[i]); c >= 0) ++kmer_start_[c + 1];
  for (int c = 0; c < nkmer; ++c) kmer_start_[c + 1] += kmer_start_[c];
  kmer_pos_.resize(kmer_start_[nkmer]);
  std::vector<int> fill(kmer_start_.begin(), kmer_start_.end() - 1);
  for (int i = 0; i + 2 < n; ++i)
    if (const int c = kmer_code(&d_.states[i]); c >= 0) kmer_pos_[fill[c]++] = i;
}

double PrefilterQuery::score(const ChainDescriptor& t) const {
  const int nq = length(), nt = static_cast<int>(t.states.size());
  if (nq < 3 || nt < 3) return 0.0;
  // Votes per diagonal j - i, smoothed over neighbouring diagonals: a
  // structural alignment drifts by a few residues at every gap.
  std::vector<int> votes(nq + nt, 0);
  for (int j = 0; j + 2 < nt; ++j) {
    const int c = kmer_code(&t.states[j]);
    if (c < 0) continue;
    for (int k = kmer_start_[c]; k < kmer_start_[c + 1]; ++k) ++votes[j - kmer_pos_[k] + nq];
  }
  constexpr int nseed_diagonals = 24, band = 2, nsegments = 6, min_segment = 8, nrounds = 2,
                max_seed = 30;
  std::vector<std::pair<int, int>> diagonals;  // smoothed votes, diagonal
  for (int g = 0; g < nq + nt; ++g) {
    int v = 0;
    for (int h = std::max(0, g - band); h <= std::min(nq + nt - 1, g + band); ++h) v += votes[h];
    if (votes[g] > 0) diagonals.push_back({v, g});
  }
  const size_t nd = std::min<size_t>(nseed_diagonals, diagonals.size());
  std::partial_sort(diagonals.begin(), diagonals.begin() + nd, diagonals.end(),
                    [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
  // On each, the best ungapped segment by the substitution score.
  std::vector<Segment> segments;
  for (size_t k = 0; k < nd; ++k) {
    const int off = diagonals[k].second - nq;  // j = i + off
    const int i0 = std::max(0, -off), i1 = std::min(nq, nt - off);
    float run = 0, best = 0;
    int start = i0, best_start = i0, best_end = i0;
    for (int i = i0; i < i1; ++i) {
      if (run <= 0) run = 0, start = i;
      run += substitution.s[d_.states[i]][t.states[i + off]];
      if (run > best) best = run, best_start = start, best_end = i + 1;
    }
    // A long segment spans hinges that no single superposition fits: its
    // middle seeds.
    if (best_end - best_start > max_seed) best_start += (best_end - best_start - max_seed) / 2, best_end = best_start + max_seed;
    if (best_end - best_start >= min_segment) segments.push_back({best, best_start, best_start + off, best_end - best_start});
  }
  std::sort(segments.begin(), segments.end(), [](const Segment& a, const Segment& b) {
    return a.score != b.score ? a.score > b.score : a.qstart != b.qstart ? a.qstart < b.qstart : a.tstart < b.tstart;
  });
  if (segments.size() > nsegments) segments.resize(nsegments);

  const double d02 = d0_ * d0_;
  const float cut2 = static_cast<float>(std::max(16.0, d02));
  double best_tm = 0;
  std::vector<Vec> x, y;
  std::vector<float> moved, table;
  std::vector<std::uint8_t> from;
  std::vector<std::pair<int, int>> pairs;
  align_states(d_.states, t.states, pairs);
  std::vector<std::vector<std::pair<int, int>>> seeds;
  if (pairs.size() >= min_segment) seeds.push_back(pairs);
  for (const Segment& s : segments) {
    seeds.emplace_back();
    for (int k = 0; k < s.length; ++k) seeds.back().push_back({s.qstart + k, s.tstart + k});
  }
  for (const auto& seed : seeds) {
    x.clear(), y.clear();
    for (const auto& [i, j] : seed) x.push_back(as_vec(t.ca[j])), y.push_back(as_vec(d_.ca[i]));
    for (int round = 0; round < nrounds; ++round) {
      best_tm = std::max(best_tm, align_moved(d_, t, superpose(x, y), d02, cut2, moved, table, from, pairs) / nq);
      if (pairs.size() < 3) break;
      x.clear(), y.clear();
      for (const auto& [i, j] : pairs) x.push_back(as_vec(t.ca[j])), y.push_back(as_vec(d_.ca[i]));
    }
  }
  return std::min(1.0, best_tm);
}

std::vector<RankedTemplate> rank_templates(const PrefilterQuery& q, const std::vector<ChainDescriptor>& templates,
                                           int nthreads) {
  std::vector<RankedTemplate> out(templates.size());
  const int nt = std::max(1, std::min<int>(nthreads, static_cast<int>(templates.size())));
  auto work = [&](int w) {
    for (size_t k = w; k < templates.size(); k += nt) out[k] = {static_cast<int>(k), q.score(templates[k])};
  };
  if (nt == 1) {
    work(0);
  } else {
    std::vector<std::thread> pool;
    for (int w = 0; w < nt; ++w) pool.emplace_back(work, w);
    for (auto& th : pool) th.join();
  }
  std::stable_sort(out.begin(), out.end(), [](const RankedTemplate& a, const RankedTemplate& b) { return a.score > b.score; });
  return out;
}
