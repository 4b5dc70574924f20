// Gradient-boosted regression trees of the logistic loss: small, exact to
// the bit from run to run (one thread, no sampling), for the evaluations'
// combinations of per-residue evidence where interactions matter (when to
// trust a template, when the structure).
#pragma once

#include <vector>

#include "training/site_fit.h"  // Rows
#include "sites/trees.h"

struct BoostParams {
  int rounds = 300;
  int depth = 3;
  double shrinkage = 0.05;
  double l2 = 1.0;       // on each leaf's value
  double min_leaf = 100;  // rows in a leaf, at least
  int nbins = 32;        // candidate thresholds per feature, at quantiles of the rows
  // Per feature, 1 where the margin may only rise with it (evidence that
  // can only speak for binding, also where the rows never reached), 0 free.
  std::vector<int> increasing;
};

// Fits rows x to y (0/1) with row weights w.
BoostedTrees fit_boosted_trees(const Rows& x, const std::vector<char>& y, const std::vector<double>& w,
                               const BoostParams& p);
