// Gradient-boosted regression trees of the logistic loss: small, exact to
// the bit from run to run (one thread, no sampling), for the evaluations'
// combinations of per-residue evidence where interactions matter (when to
// trust a template, when the structure).
#pragma once

#include <vector>

#include "eval/site_fit.h"  // Rows

struct BoostParams {
  int rounds = 300;
  int depth = 3;
  double shrinkage = 0.05;
  double l2 = 1.0;       // on each leaf's value
  double min_leaf = 100;  // rows in a leaf, at least
  int nbins = 32;        // candidate thresholds per feature, at quantiles of the rows
};

// A node splits on x[feature] <= threshold (left) or a leaf (feature < 0)
// adds value to the margin.
struct TreeNode {
  int feature = -1;
  double threshold = 0.0, value = 0.0;
  int left = -1, right = -1;
};

struct BoostedTrees {
  double base = 0.0;  // the margin before any tree
  std::vector<std::vector<TreeNode>> trees;  // node 0 the root
  double margin(const double* x) const;
  double probability(const double* x) const;
};

// Fits rows x to y (0/1) with row weights w.
BoostedTrees fit_boosted_trees(const Rows& x, const std::vector<char>& y, const std::vector<double>& w,
                               const BoostParams& p);
