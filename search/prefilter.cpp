#include "search/prefilter.h"

#include "search/superpose.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
#include <utility>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace {

constexpr int ntorsion = 6;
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

double d0_of(int n) { return n > 21 ? std::max(0.5, 1.24 * std::cbrt(n - 15.0) - 1.8) : 0.5; }

// The rotation that best takes the points x onto y (Horn's quaternion: the
// eigenvector of the largest eigenvalue of a symmetric 4 x 4 matrix), as
// x -> r (x - cx) + cy.
struct Fit {
  double r[3][3];
  Vec cx, cy;
};

Fit fit_points(const std::vector<Vec>& x, const std::vector<Vec>& y) {
  Fit f{};
  const size_t n = x.size();
  for (size_t k = 0; k < n; ++k)
    for (int c = 0; c < 3; ++c) f.cx[c] += x[k][c] / n, f.cy[c] += y[k][c] / n;
  double s[3][3] = {}, e0 = 0;
  for (size_t k = 0; k < n; ++k) {
    const Vec a = sub(x[k], f.cx), b = sub(y[k], f.cy);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) s[i][j] += a[i] * b[j];
    e0 += 0.5 * (dot(a, a) + dot(b, b));
  }
  rotation_of(fast_rotation_quaternion(s, e0), f.r);
  return f;
}

Vec as_vec(const std::array<float, 3>& p) { return {p[0], p[1], p[2]}; }

// out[j] = max(a[0..j]) for a >= 0.
void running_max(const float* a, float* out, int n) {
  int j = 0;
#if defined(__SSE2__)
  __m128 carry = _mm_setzero_ps();
  for (; j + 4 <= n; j += 4) {
    __m128 v = _mm_loadu_ps(a + j);
    v = _mm_max_ps(v, _mm_castsi128_ps(_mm_slli_si128(_mm_castps_si128(v), 4)));
    v = _mm_max_ps(v, _mm_castsi128_ps(_mm_slli_si128(_mm_castps_si128(v), 8)));
    v = _mm_max_ps(v, carry);
    _mm_storeu_ps(out + j, v);
    carry = _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 3, 3, 3));
  }
#endif
  float m = j > 0 ? out[j - 1] : 0.0f;
  for (; j < n; ++j) out[j] = m = std::max(a[j], m);
}

// Moves the template by f, then aligns it to the query in sequence order by
// dynamic programming on the TM-score terms (no gap penalty, as TMalign's
// first passes do). Returns the TM-score sum; pairs gets the aligned pairs.
double align_moved(const ChainView& q, const ChainView& t, const Fit& f, double d02, std::vector<float>& moved,
                   std::vector<float>& table, std::vector<std::uint8_t>& from, std::vector<std::pair<int, int>>& pairs) {
  const int nt = t.n, nq = q.n;
  moved.resize(3 * nt);
  for (int j = 0; j < nt; ++j) {
    const Vec a = sub(as_vec(t.ca[j]), f.cx);
    for (int c = 0; c < 3; ++c)
      moved[c * nt + j] = static_cast<float>(f.r[c][0] * a[0] + f.r[c][1] * a[1] + f.r[c][2] * a[2] + f.cy[c]);
  }
  // table: one row of sums, rolling; from: 0 diagonal, 1 up (skip query), 2 left (skip template)
  table.assign(nt + 1, 0.0f);
  from.resize(static_cast<size_t>(nq) * nt);
  const float inv_d02 = static_cast<float>(1 / d02);
  thread_local std::vector<float> term;
  term.resize(nt);
  const float *mx = moved.data(), *my = mx + nt, *mz = my + nt;  // by coordinate, for the vector unit
  for (int i = 0; i < nq; ++i) {
    const float x = q.ca[i][0], y = q.ca[i][1], z = q.ca[i][2];
    std::uint8_t* fr = &from[static_cast<size_t>(i) * nt];
    float* row = table.data() + 1;  // row[-1] is 0 throughout
    float* a = term.data();
    // The cell is the running maximum along the row of a = max(diagonal +
    // term, up): the terms and a in loops the compiler vectorises, the
    // running maximum four cells at a time, and the moves after it.
    for (int j = 0; j < nt; ++j) {
      const float dx = mx[j] - x, dy = my[j] - y, dz = mz[j] - z;
      a[j] = 1.0f / (1.0f + (dx * dx + dy * dy + dz * dz) * inv_d02);
    }
    for (int j = 0; j < nt; ++j) {
      const float s = row[j - 1] + a[j], up = row[j];
      fr[j] = up > s;
      a[j] = std::max(s, up);
    }
    running_max(a, row, nt);
    for (int j = 0; j < nt; ++j) fr[j] = row[j - 1] > a[j] ? 2 : fr[j];
  }
  pairs.clear();
  for (int i = nq - 1, j = nt - 1; i >= 0 && j >= 0;) {
    const std::uint8_t w = from[static_cast<size_t>(i) * nt + j];
    if (w == 0) pairs.push_back({i, j}), --i, --j;
    else if (w == 1) --i;
    else --j;
  }
  return table[nt];
}

// The superposition of an alignment's pairs that scores best by the
// TM-score terms with d0, searched from fragments of the alignment (all of
// it, halves, quarters), each fit refined a few times on the pairs it brings
// within d0: a least-squares fit of all the pairs is pulled off by the ones
// that do not superpose.
Fit tm_superpose(const ChainView& q, const ChainView& t, const std::vector<std::pair<int, int>>& ali, double d02) {
  const int n = static_cast<int>(ali.size());
  Fit best{};
  double best_score = -1;
  thread_local std::vector<Vec> x, y, tx, qy;
  thread_local std::vector<double> soa, d2, term;  // the pairs by coordinate, for the vector unit
  tx.resize(n), qy.resize(n), soa.resize(6 * static_cast<size_t>(n)), d2.resize(n), term.resize(n);
  for (int k = 0; k < n; ++k) tx[k] = as_vec(t.ca[ali[k].second]), qy[k] = as_vec(q.ca[ali[k].first]);
  for (int k = 0; k < n; ++k)
    for (int c = 0; c < 3; ++c) soa[c * n + k] = tx[k][c], soa[(3 + c) * n + k] = qy[k][c];
  thread_local std::vector<int> sel, next;
  // Starts mostly end on the same few sets of pairs; a set fitted before,
  // at the same round or an earlier one, leads no further than it led then.
  struct Seen {
    std::uint64_t hash;
    int iter;
    std::vector<int> sel;
  };
  std::vector<Seen> seen;
  auto fitted_before = [&](const std::vector<int>& s, int iter) {
    std::uint64_t h = 1469598103934665603ull;
    for (int k : s) h = (h ^ static_cast<std::uint64_t>(k)) * 1099511628211ull;
    for (Seen& e : seen)
      if (e.hash == h && e.sel == s) {
        if (e.iter <= iter) return true;
        e.iter = iter;
        return false;
      }
    seen.push_back({h, iter, s});
    return false;
  };
  const double cut2 = std::max(d02, 9.0);
  for (int len : {n, n / 2, n / 4}) {
    if (len < 4) break;
    for (int start = 0; start + len <= n; start += std::max(1, len / 2)) {
      sel.clear();
      for (int k = start; k < start + len; ++k) sel.push_back(k);
      for (int iter = 0; iter < 4; ++iter) {
        if (fitted_before(sel, iter)) break;
        x.clear(), y.clear();
        for (int k : sel) x.push_back(tx[k]), y.push_back(qy[k]);
        const Fit f = fit_points(x, y);
        {
          const double *px = soa.data(), *py = px + n, *pz = py + n, *qx = pz + n, *qy_ = qx + n, *qz = qy_ + n;
          double *e = d2.data(), *w = term.data();
          for (int k = 0; k < n; ++k) {
            const double a0 = px[k] - f.cx[0], a1 = py[k] - f.cx[1], a2 = pz[k] - f.cx[2];
            const double m0 = f.r[0][0] * a0 + f.r[0][1] * a1 + f.r[0][2] * a2 + f.cy[0] - qx[k];
            const double m1 = f.r[1][0] * a0 + f.r[1][1] * a1 + f.r[1][2] * a2 + f.cy[1] - qy_[k];
            const double m2 = f.r[2][0] * a0 + f.r[2][1] * a1 + f.r[2][2] * a2 + f.cy[2] - qz[k];
            e[k] = m0 * m0 + m1 * m1 + m2 * m2;
            w[k] = 1 / (1 + e[k] / d02);
          }
        }
        double score = 0;
        next.clear();
        for (int k = 0; k < n; ++k) {
          score += term[k];
          if (d2[k] < cut2) next.push_back(k);
        }
        if (score > best_score) best_score = score, best = f;
        if (next.size() < 3 || next == sel) break;
        sel.swap(next);
      }
    }
  }
  return best;
}

struct Segment {
  float score;
  int qstart, tstart, length;
};

// A gapped local alignment of the two state strings (Smith-Waterman, linear
// gaps): the seed that follows a shared fold across its indels, where no
// single diagonal does.
void align_states(const std::uint8_t* a, int na, const std::uint8_t* b, int nb, std::vector<std::pair<int, int>>& pairs) {
  constexpr float gap = 1.5f;
  thread_local std::vector<float> row;
  thread_local std::vector<std::uint8_t> from;
  row.assign(nb + 1, 0.0f);
  from.resize(static_cast<size_t>(na) * nb);
  float best = 0;
  int bi = -1, bj = -1;
  for (int i = 0; i < na; ++i) {
    float diag = 0.0f, left = 0.0f;
    std::uint8_t* fr = &from[static_cast<size_t>(i) * nb];
    float* r = row.data() + 1;
    const float* sub_a = substitution.s[a[i]];
    // As the TM-score recurrence: without branches; w 0 diagonal, 1 up, 2
    // left, 3 start.
    for (int j = 0; j < nb; ++j) {
      const float up = r[j];
      const float d = diag + sub_a[b[j]], u = up - gap, l = left - gap;
      diag = up;
      const float v1 = std::max(d, u);
      const int wu = u > d, wl = l > v1;
      const float v2 = std::max(v1, l);
      const int w = wu + wl * (2 - wu), z = v2 <= 0;
      left = z ? 0.0f : v2;
      r[j] = left, fr[j] = static_cast<std::uint8_t>(w + z * (3 - w));
      if (left > best) best = left, bi = i, bj = j;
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

// Helix, strand or other, from the state.
int state_class(int s) {
  const int a = s / ntorsion, t = s % ntorsion;
  if (a == 0 && (t == 0 || t == ntorsion - 1)) return 0;
  if (a == 2 && t >= 2 && t <= 4) return 1;
  return 2;
}

// Each residue's word for each of its nearest neighbours in space that are
// not its neighbours in sequence: its own class, the neighbour's, how their
// chains run (parallel, antiparallel, across), how far apart they are in
// sequence and in space. Local geometry alone does not tell one all-helix
// protein from another; the packing does.
std::vector<std::uint16_t> context_words(const CaTrace& ca, const std::vector<std::uint8_t>& states) {
  constexpr int min_separation = 6;
  constexpr double max_distance2 = 10.0 * 10.0;
  const int n = static_cast<int>(states.size());
  std::vector<std::uint16_t> words(static_cast<size_t>(n) * prefilter_nneighbours, prefilter_no_word);
  std::vector<Vec> dir(n);
  for (int i = 1; i + 1 < n; ++i) {
    const Vec d = sub(ca[i + 1], ca[i - 1]);
    const double len = std::sqrt(dot(d, d));
    if (len > 0) dir[i] = {d[0] / len, d[1] / len, d[2] / len};
  }
  std::vector<std::pair<double, int>> near;
  for (int i = 0; i < n; ++i) {
    if (states[i] == prefilter_undefined) continue;
    const int own = state_class(states[i]);
    near.clear();
    for (int j = 0; j < n; ++j) {
      if (std::abs(i - j) < min_separation || states[j] == prefilter_undefined) continue;
      const Vec d = sub(ca[i], ca[j]);
      if (const double d2 = dot(d, d); d2 < max_distance2) near.push_back({d2, j});
    }
    const size_t k = std::min<size_t>(prefilter_nneighbours, near.size());
    std::partial_sort(near.begin(), near.begin() + k, near.end());
    if (k == 0) words[static_cast<size_t>(i) * prefilter_nneighbours] = static_cast<std::uint16_t>(324 + own);
    for (size_t m = 0; m < k; ++m) {
      const auto [d2, j] = near[m];
      const double c = dot(dir[i], dir[j]);
      const int orientation = c > 0.5 ? 0 : c < -0.5 ? 1 : 2;
      const int sep = j - i;
      const int sep_bin = sep <= -30 ? 0 : sep <= -10 ? 1 : sep < 0 ? 2 : sep < 10 ? 3 : sep < 30 ? 4 : 5;
      const int word = own * 108 + ((state_class(states[j]) * 3 + orientation) * 6 + sep_bin) * 2 + (d2 >= 36);
      words[static_cast<size_t>(i) * prefilter_nneighbours + m] = static_cast<std::uint16_t>(word);
    }
  }
  return words;
}

}  // namespace

WordWeights word_weights(const std::vector<ChainView>& library) {
  std::array<double, prefilter_nwords> count{};
  double total = 0;
  for (const ChainView& d : library)
    for (int k = 0; k < d.n * prefilter_nneighbours; ++k)
      if (d.words[k] != prefilter_no_word) ++count[d.words[k]], ++total;
  // Words more common than one in 32 say nothing and cost most.
  WordWeights out;
  for (int w = 0; w < prefilter_nwords; ++w) out[w] = static_cast<float>(std::max(0.0, std::log2((total + 1) / (count[w] + 1)) - 4.0));
  return out;
}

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
  d.words = context_words(ca, d.states);
  return d;
}

PrefilterQuery::PrefilterQuery(ChainDescriptor d, const WordWeights& weights)
    : d_(std::move(d)), weights_(weights), d0_(d0_of(length())) {
  word_start_.assign(prefilter_nwords + 1, 0);
  for (std::uint16_t w : d_.words)
    if (w != prefilter_no_word && weights_[w] > 0) ++word_start_[w + 1];
  for (int w = 0; w < prefilter_nwords; ++w) word_start_[w + 1] += word_start_[w];
  word_pos_.resize(word_start_[prefilter_nwords]);
  std::vector<int> fill(word_start_.begin(), word_start_.end() - 1);
  for (size_t k = 0; k < d_.words.size(); ++k)
    if (d_.words[k] != prefilter_no_word && weights_[d_.words[k]] > 0)
      word_pos_[fill[d_.words[k]]++] = static_cast<int>(k / prefilter_nneighbours);
  // The first few positions of each word in a block of fixed size, padded
  // with votes of nothing, so that the vote's inner loop does not branch on
  // how often a word occurs; the rest, rare, from the lists. The padding
  // votes for cells of its own, below the word's first position: adds to
  // one cell wait on each other.
  blocks_.assign(prefilter_nwords + 1, VoteBlock{});
  for (int w = 0; w <= prefilter_nwords; ++w) {
    VoteBlock& b = blocks_[w];
    const int count = w == prefilter_nwords ? 0 : word_start_[w + 1] - word_start_[w];
    const int real = std::min(vote_block, count);
    for (int k = 0; k < real; ++k) b.pos[k] = word_pos_[word_start_[w] + k], b.weight[k] = weights_[w];
    for (int k = real; k < vote_block && length() > 0; ++k)
      b.pos[k] = ((real > 0 ? b.pos[0] : 0) - k + vote_block * length()) % length();
    if (count > vote_block) b.extra_begin = word_start_[w] + vote_block, b.extra_end = word_start_[w + 1];
  }
  for (int i = 0; i < length(); i += 2) half_ca_.push_back(d_.ca[i]);
  for (int i = 0; i < length(); i += 4) quarter_ca_.push_back(d_.ca[i]);
}

// Shared words vote, by their weight, for the diagonal j - i of the residues
// that share them; votes[g] is diagonal g - nq.
void PrefilterQuery::diagonal_votes(const ChainView& t, std::vector<float>& votes) const {
  const int nq = length();
  votes.assign(nq + t.n, 0.0f);
  float* v = votes.data() + nq;
  // Adding 0 to a vote leaves it as it is, so the padding changes no sum.
  for (int j = 0; j < t.n; ++j)
    for (int m = 0; m < prefilter_nneighbours; ++m) {
      const VoteBlock& b = blocks_[std::min<int>(t.words[static_cast<size_t>(j) * prefilter_nneighbours + m], prefilter_nwords)];
      for (int k = 0; k < vote_block; ++k) v[j - b.pos[k]] += b.weight[k];
      for (int k = b.extra_begin; k < b.extra_end; ++k) v[j - word_pos_[k]] += b.weight[0];
    }
}

namespace {

// Votes summed over bands of five diagonals: a structural alignment drifts by
// a few residues at every gap.
constexpr int band = 2;
// The shortest and longest seeds on a band.
constexpr int min_segment = 8, max_segment = 30;
// The starts taken on to every residue, and the rounds of each there.
constexpr size_t nfine = 2;
constexpr int fine_rounds = 3;

void band_sums(const std::vector<float>& votes, std::vector<float>& bands) {
  const int n = static_cast<int>(votes.size());
  bands.assign(n, 0.0f);
  float sum = 0;
  for (int g = 0; g < n + band; ++g) {
    if (g < n) sum += votes[g];
    if (g - 2 * band - 1 >= 0) sum -= votes[g - 2 * band - 1];
    if (g - band >= 0 && g - band < n) bands[g - band] = sum;
  }
}

}  // namespace

double PrefilterQuery::vote(const ChainView& t) const {
  if (length() == 0 || t.n == 0) return 0.0;
  thread_local std::vector<float> votes;
  diagonal_votes(t, votes);
  // The highest of band_sums(), summed as it sums them.
  const int n = static_cast<int>(votes.size());
  float sum = 0, best = -std::numeric_limits<float>::infinity();
  for (int g = 0; g < n + band; ++g) {
    if (g < n) sum += votes[g];
    if (g - 2 * band - 1 >= 0) sum -= votes[g - 2 * band - 1];
    if (g >= band) best = std::max(best, sum);
  }
  return best / length();
}

struct PrefilterQuery::Coarse {
  std::vector<Fit> fits;  // the superpositions that refine() starts from
};

void PrefilterQuery::band_seeds(const ChainView& t, int nbands, std::vector<float>& votes, std::vector<float>& bands,
                                std::vector<std::vector<std::pair<int, int>>>& seeds) const {
  const int nq = length(), nt = t.n;
  // On each of the best voted bands the best ungapped segment by the
  // substitution score (a long one spans hinges that no single
  // superposition fits: its middle).
  seeds.clear();
  diagonal_votes(t, votes);
  band_sums(votes, bands);
  for (int b = 0; b < nbands; ++b) {
    const int g = static_cast<int>(std::max_element(bands.begin(), bands.end()) - bands.begin());
    if (bands[g] <= 0) break;
    const int lo = std::max(0, g - band), hi = std::min(nq + nt - 1, g + band);
    const int off = static_cast<int>(std::max_element(votes.begin() + lo, votes.begin() + hi + 1) - votes.begin()) - nq;
    for (int h = std::max(0, g - 2 * band - 1); h <= std::min(nq + nt - 1, g + 2 * band + 1); ++h) bands[h] = 0;
    const int i0 = std::max(0, -off), i1 = std::min(nq, nt - off);  // j = i + off
    float run = 0, best = 0;
    int start = i0, best_start = i0, best_end = i0;
    for (int i = i0; i < i1; ++i) {
      if (run <= 0) run = 0, start = i;
      run += substitution.s[d_.states[i]][t.states[i + off]];
      if (run > best) best = run, best_start = start, best_end = i + 1;
    }
    if (best_end - best_start > max_segment)
      best_start += (best_end - best_start - max_segment) / 2, best_end = best_start + max_segment;
    if (best_end - best_start < min_segment) continue;
    seeds.emplace_back();
    for (int i = best_start; i < best_end; ++i) seeds.back().push_back({i, i + off});
  }
}

double PrefilterQuery::quick(const ChainView& t) const {
  const int nq = length(), nt = t.n;
  if (nq < 3 || nt < 3) return 0.0;
  thread_local std::vector<float> votes, bands, moved, table;
  thread_local std::vector<std::vector<std::pair<int, int>>> seeds;
  thread_local std::vector<std::uint8_t> from;
  thread_local std::vector<std::pair<int, int>> pairs, next;
  thread_local std::vector<std::array<float, 3>> quarter_t;
  band_seeds(t, quick_bands, votes, bands, seeds);
  const ChainView qq{nullptr, quarter_ca_.data(), nullptr, static_cast<int>(quarter_ca_.size())};
  const double d02 = d0_ * d0_;
  double best = 0;
  // Each band's whole diagonal, gapless, on every fourth residue: its
  // superposition searched for the TM-score, the template aligned under it.
  // The template's residues are taken in the phase of the diagonal, so that
  // a copy cut by a residue at its start still pairs each residue with
  // itself.
  int phase = -1;
  ChainView tq;
  for (const auto& seed : seeds) {
    const int off = seed.front().second - seed.front().first;
    if (((off % 4) + 4) % 4 != phase) {
      phase = ((off % 4) + 4) % 4;
      quarter_t.clear();
      for (int j = phase; j < nt; j += 4) quarter_t.push_back(t.ca[j]);
      tq = {nullptr, quarter_t.data(), nullptr, static_cast<int>(quarter_t.size())};
    }
    pairs.clear();
    for (int i = 0; i < nq; i += 4) {
      const int j = i + off;
      if (j >= 0 && j < nt) pairs.push_back({i / 4, (j - phase) / 4});
    }
    if (pairs.size() < 4) continue;
    const Fit g = tm_superpose(qq, tq, pairs, d02);
    best = std::max(best, align_moved(qq, tq, g, d02, moved, table, from, next) / qq.n);
  }
  return std::min(1.0, best);
}

double PrefilterQuery::coarse(const ChainView& t, Coarse& c, double enough) const {
  const int nq = length(), nt = t.n;
  c.fits.clear();
  if (nq < 3 || nt < 3) return 0.0;
  // A template several times the query's length holds as many places to
  // match it: as many more bands, up to three times.
  std::vector<std::vector<std::pair<int, int>>> seeds;
  thread_local std::vector<float> votes, bands;
  band_seeds(t, 16 * std::clamp(nt / nq, 1, 3), votes, bands, seeds);

  // Each seed on every second residue of both chains (a quarter of the
  // cells), its superposition searched for the TM-score; refine() takes the
  // best few on to every residue.
  const double d02 = d0_ * d0_;
  thread_local std::vector<Vec> x, y;
  thread_local std::vector<float> moved, table;
  thread_local std::vector<std::uint8_t> from;
  thread_local std::vector<std::pair<int, int>> pairs, next;
  thread_local std::vector<std::array<float, 3>> half_t;
  half_t.clear();
  for (int j = 0; j < nt; j += 2) half_t.push_back(t.ca[j]);
  const ChainView qh{nullptr, half_ca_.data(), nullptr, static_cast<int>(half_ca_.size())};
  const ChainView th{nullptr, half_t.data(), nullptr, static_cast<int>(half_t.size())};
  // A start from a seed. The seed's own superposition aligns the template
  // (the most voted band's and the state strings' seeds: they follow the
  // fold across its indels), or its whole diagonal does, gapless (the other
  // bands': one alignment fewer, and the superposition of a diagonal is
  // searched over more than the seed's few pairs). Either alignment's
  // superposition is searched for the TM-score and the template aligned
  // again under it.
  auto start_from = [&](const std::vector<std::pair<int, int>>& seed, bool threaded) {
    int jlo = nt, jhi = 0;
    for (const auto& [i, j] : seed) jlo = std::min(jlo, j), jhi = std::max(jhi, j);
    // What the query can reach of the template from this seed: a query's
    // length either side of it. Part of a long template costs a part.
    const int lo = std::max(0, jlo - nq) / 2, hi = std::min(th.n, (jhi + nq) / 2 + 1);
    const ChainView tw{nullptr, th.ca + lo, nullptr, hi - lo};
    std::pair<double, Fit> best{-1.0, Fit{}};
    pairs.clear();
    if (threaded) {
      const int off = seed.front().second - seed.front().first;
      for (int i = 0; i < nq; i += 2) {
        const int j = i + off;
        if (j >= 0 && j < nt && j / 2 >= lo && j / 2 < hi) pairs.push_back({i / 2, j / 2 - lo});
      }
    }
    if (pairs.size() < 4) {
      x.clear(), y.clear();
      for (const auto& [i, j] : seed) x.push_back(as_vec(t.ca[j])), y.push_back(as_vec(d_.ca[i]));
      const Fit f = fit_points(x, y);
      best = {align_moved(qh, tw, f, d02, moved, table, from, pairs) / qh.n, f};
    }
    if (pairs.size() >= 4) {
      const Fit g = tm_superpose(qh, tw, pairs, d02);
      const double tm = align_moved(qh, tw, g, d02, moved, table, from, next) / qh.n;
      if (tm > best.first) best = {tm, g};
    }
    return best;
  };
  // The starts in the order: the state strings' alignment, the bands'. The
  // bands' come first when a start that reaches enough ends the search: the
  // state strings' alignment costs the most and a copy's bands find it at once.
  std::vector<std::pair<double, Fit>> starts;
  bool reached = false;
  if (enough <= 1.0)
    for (size_t k = 0; k < seeds.size() && !reached; ++k) {
      starts.push_back(start_from(seeds[k], k > 0));
      reached = starts.back().first >= enough;
    }
  if (!reached) {
    std::vector<std::pair<int, int>> states_seed;
    align_states(d_.states.data(), nq, t.states, nt, states_seed);
    std::vector<std::pair<double, Fit>> all;
    if (states_seed.size() >= min_segment) all.push_back(start_from(states_seed, false));
    for (size_t k = 0; k < seeds.size(); ++k) all.push_back(k < starts.size() ? starts[k] : start_from(seeds[k], k > 0));
    starts.swap(all);
  }
  std::stable_sort(starts.begin(), starts.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  c.fits.clear();
  for (size_t k = 0; k < starts.size() && k < nfine; ++k) c.fits.push_back(starts[k].second);
  return starts.empty() ? 0.0 : std::clamp(starts[0].first, 0.0, 1.0);
}

double PrefilterQuery::refine(const ChainView& t, const Coarse& c) const {
  const int nq = length();
  const double d02 = d0_ * d0_;
  thread_local std::vector<float> moved, table;
  thread_local std::vector<std::uint8_t> from;
  thread_local std::vector<std::pair<int, int>> pairs, last;
  double best = 0;
  for (Fit f : c.fits) {
    last.clear();
    for (int round = 0; round <= fine_rounds; ++round) {
      best = std::max(best, align_moved(d_.view(), t, f, d02, moved, table, from, pairs) / nq);
      if (round == fine_rounds || pairs.size() < 4) break;
      // The alignment the last superposition came from: it would come again.
      if (round > 0 && pairs == last) break;
      f = tm_superpose(d_.view(), t, pairs, d02);
      last.swap(pairs);
    }
  }
  return std::min(1.0, best);
}

double PrefilterQuery::score(const ChainView& t) const {
  Coarse c;
  coarse(t, c);
  return refine(t, c);
}

namespace {

// f(k) for k in [0, n) on nthreads threads, interleaved.
template <class F>
void in_parallel(size_t n, int nthreads, const F& f) {
  const int nt = std::max(1, std::min<int>(nthreads, static_cast<int>(n)));
  auto work = [&](int w) {
    for (size_t k = w; k < n; k += nt) f(k);
  };
  if (nt == 1) return work(0);
  std::vector<std::thread> pool;
  for (int w = 0; w < nt; ++w) pool.emplace_back(work, w);
  for (auto& th : pool) th.join();
}

}  // namespace

RefineRule refine_around(double cut, int k) { return {std::max(prefilter_refined, 2 * k), cut - 0.15, cut + 0.16}; }

std::vector<RankedTemplate> rank_templates(const PrefilterQuery& q, const std::vector<ChainView>& templates,
                                           int first_stage, int nthreads, const RefineRule& refine,
                                           int min_residues, int quick_stage, double quick_keep) {
  std::vector<RankedTemplate> out(templates.size());
  in_parallel(templates.size(), nthreads, [&](size_t k) {
    out[k] = {static_cast<int>(k), -1.0, templates[k].n < min_residues ? -1.0 : q.vote(templates[k]), -1.0, -1.0};
  });
  // Every vote made is at least 0, so the templates left out sort last.
  const size_t nvoted = std::count_if(out.begin(), out.end(), [](const RankedTemplate& t) { return t.vote >= 0; });
  size_t m = first_stage <= 0 ? nvoted : std::min(nvoted, static_cast<size_t>(first_stage));
  auto by_vote = [](const RankedTemplate& a, const RankedTemplate& b) {
    return a.vote != b.vote ? a.vote > b.vote : a.index < b.index;
  };
  auto by = [](double RankedTemplate::*key) {
    return [key](const RankedTemplate& a, const RankedTemplate& b) {
      return a.*key != b.*key ? a.*key > b.*key : a.index < b.index;
    };
  };
  if (quick_stage != 0) {
    const size_t nq = quick_stage < 0 ? nvoted : std::min(nvoted, static_cast<size_t>(quick_stage));
    if (nq < out.size()) std::nth_element(out.begin(), out.begin() + nq, out.end(), by_vote);
    in_parallel(nq, nthreads, [&](size_t k) { out[k].quick = q.quick(templates[out[k].index]); });
    // The estimated first, by the estimate, then by vote.
    const auto by_quick = [](const RankedTemplate& a, const RankedTemplate& b) {
      if (a.quick != b.quick) return a.quick > b.quick;
      return a.vote != b.vote ? a.vote > b.vote : a.index < b.index;
    };
    std::sort(out.begin(), out.begin() + nq, by_quick);
    // Every one at quick_keep or more goes on too: their number grows with
    // the library, as the templates that reach the threshold do.
    size_t more = 0;
    while (more < nq && out[more].quick >= quick_keep) ++more;
    m = std::max(m, more);
  } else if (m < out.size()) {
    std::nth_element(out.begin(), out.begin() + m, out.end(), by_vote);
  }
  const bool all = refine.best <= 0;
  std::vector<PrefilterQuery::Coarse> starts(out.size());
  // A quick estimate at the rule's hi is taken as it is, as a coarse one
  // would be: on the shared complexes none of the 986 at 0.50 or more was
  // estimated below 0.34 on every residue, nor reached TM-score below 0.401.
  in_parallel(m, nthreads, [&](size_t k) {
    if (!all && out[k].quick >= refine.hi) return void(out[k].coarse = out[k].score = out[k].quick);
    out[k].coarse = out[k].score =
        q.coarse(templates[out[k].index], starts[out[k].index], all ? std::numeric_limits<double>::infinity() : refine.hi);
  });
  std::sort(out.begin(), out.begin() + m, by(&RankedTemplate::coarse));
  std::vector<size_t> chosen;
  for (size_t k = 0; k < m; ++k)
    if (all || (out[k].coarse < refine.hi && (k < static_cast<size_t>(refine.best) || out[k].coarse >= refine.lo)))
      chosen.push_back(k);
  in_parallel(chosen.size(), nthreads, [&](size_t c) {
    RankedTemplate& t = out[chosen[c]];
    t.score = q.refine(templates[t.index], starts[t.index]);
  });
  std::sort(out.begin(), out.begin() + m, by(&RankedTemplate::score));
  std::sort(out.begin() + m, out.end(), by_vote);
  return out;
}
