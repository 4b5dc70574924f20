#include "training/boosted_trees.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

// Per feature, the thresholds (ascending) and each row's bin: the first
// threshold at or above its value, so bin <= j means x <= thresholds[j].
struct Binned {
  std::vector<std::vector<double>> thresholds;
  std::vector<std::vector<uint8_t>> bin;  // [feature][row]
};

Binned bin_rows(const Rows& x, int nbins) {
  const size_t n = x.size(), nf = n ? x[0].size() : 0;
  Binned b;
  b.thresholds.resize(nf);
  b.bin.assign(nf, std::vector<uint8_t>(n, 0));
  std::vector<double> v(n);
  for (size_t f = 0; f < nf; ++f) {
    for (size_t i = 0; i < n; ++i) v[i] = x[i][f];
    std::sort(v.begin(), v.end());
    std::vector<double>& t = b.thresholds[f];
    for (int k = 1; k < nbins; ++k) {
      const double q = v[std::min(n - 1, n * k / nbins)];
      // Below the largest value only: a threshold must leave rows on its right.
      if (q < v.back() && (t.empty() || q > t.back())) t.push_back(q);
    }
    for (size_t i = 0; i < n; ++i)
      b.bin[f][i] = static_cast<uint8_t>(std::lower_bound(t.begin(), t.end(), x[i][f]) - t.begin());
  }
  return b;
}

struct Grower {
  const Binned& b;
  const std::vector<double>& g;
  const std::vector<double>& h;
  const BoostParams& p;
  std::vector<double>& z;  // the rows' margins, each leaf's value added
  std::vector<TreeNode> nodes;

  int leaf(const std::vector<int>& rows, int at) {
    for (int i : rows) z[i] += nodes[at].value;
    return at;
  }

  // A leaf's value before the shrinkage, within the bounds its monotone
  // ancestors set, and what it gains over no leaf at all.
  double weight(double sg, double sh, double lo, double hi) const { return std::clamp(-sg / (sh + p.l2), lo, hi); }
  double score(double sg, double sh, double w) const { return -(2 * sg * w + (sh + p.l2) * w * w); }

  int grow(std::vector<int>& rows, int depth, double lo, double hi) {
    double sg = 0, sh = 0;
    for (int i : rows) sg += g[i], sh += h[i];
    const int at = static_cast<int>(nodes.size());
    nodes.push_back({});
    const double w0 = weight(sg, sh, lo, hi);
    nodes[at].value = p.shrinkage * w0;
    if (depth >= p.depth || static_cast<double>(rows.size()) < 2 * p.min_leaf) return leaf(rows, at);
    const double parent = score(sg, sh, w0);
    double best_gain = 1e-12, best_wl = 0, best_wr = 0;
    int best_f = -1, best_j = -1;
    std::vector<double> hg, hh, hc;
    for (size_t f = 0; f < b.thresholds.size(); ++f) {
      const size_t m = b.thresholds[f].size();
      if (m == 0) continue;
      const bool up = f < p.increasing.size() && p.increasing[f] > 0;
      hg.assign(m + 1, 0.0), hh.assign(m + 1, 0.0), hc.assign(m + 1, 0.0);
      const std::vector<uint8_t>& bf = b.bin[f];
      for (int i : rows) hg[bf[i]] += g[i], hh[bf[i]] += h[i], hc[bf[i]] += 1;
      double lg = 0, lh = 0, lc = 0;
      for (size_t j = 0; j < m; ++j) {
        lg += hg[j], lh += hh[j], lc += hc[j];
        const double rc = static_cast<double>(rows.size()) - lc;
        if (lc < p.min_leaf || rc < p.min_leaf) continue;
        const double rg = sg - lg, rh = sh - lh;
        const double wl = weight(lg, lh, lo, hi), wr = weight(rg, rh, lo, hi);
        if (up && wl > wr) continue;
        const double gain = score(lg, lh, wl) + score(rg, rh, wr) - parent;
        if (gain > best_gain)
          best_gain = gain, best_f = static_cast<int>(f), best_j = static_cast<int>(j), best_wl = wl, best_wr = wr;
      }
    }
    if (best_f < 0) return leaf(rows, at);
    std::vector<int> left, right;
    for (int i : rows) (b.bin[best_f][i] <= best_j ? left : right).push_back(i);
    rows.clear();
    rows.shrink_to_fit();
    nodes[at].feature = best_f;
    nodes[at].threshold = b.thresholds[best_f][best_j];
    const bool up = static_cast<size_t>(best_f) < p.increasing.size() && p.increasing[best_f] > 0;
    const double mid = (best_wl + best_wr) / 2;
    const int l = grow(left, depth + 1, lo, up ? mid : hi);
    nodes[at].left = l;
    const int r = grow(right, depth + 1, up ? mid : lo, hi);
    nodes[at].right = r;
    return at;
  }
};

}  // namespace

BoostedTrees fit_boosted_trees(const Rows& x, const std::vector<char>& y, const std::vector<double>& w,
                               const BoostParams& p) {
  BoostedTrees model;
  const size_t n = x.size();
  if (n == 0) return model;
  double sw = 0, swy = 0;
  for (size_t i = 0; i < n; ++i) sw += w[i], swy += w[i] * y[i];
  const double mean_y = std::clamp(swy / sw, 1e-6, 1 - 1e-6);
  model.base = std::log(mean_y / (1 - mean_y));
  const Binned b = bin_rows(x, std::clamp(p.nbins, 2, 256));
  std::vector<double> z(n, model.base), g(n), h(n);
  std::vector<int> all(n);
  for (int round = 0; round < p.rounds; ++round) {
    for (size_t i = 0; i < n; ++i) {
      const double q = 1.0 / (1.0 + std::exp(-z[i]));
      g[i] = w[i] * (q - y[i]);
      h[i] = w[i] * std::max(q * (1 - q), 1e-12);
      all[i] = static_cast<int>(i);
    }
    Grower grower{b, g, h, p, z, {}};
    grower.grow(all, 0, -HUGE_VAL, HUGE_VAL);
    all.resize(n);
    model.trees.push_back(std::move(grower.nodes));
  }
  return model;
}
