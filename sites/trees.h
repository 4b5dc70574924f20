// Boosted regression trees as rnapredict's call of binding residues takes
// them, read from a small text file (data/rnasite-call.model, trained by
// eval/loo_sites --write-trees): the features the trees split on, by name,
// the call rules with and without a template, and the trees.
//
//   rnasite-call-trees 2
//   # any number of comment lines (the command that trained it)
//   features N          then N lines: feature NAME
//   rule with_template THETA COUNT MIN_SHARE RELATIVE MCC_SCALE
//   rule without_template THETA COUNT MIN_SHARE RELATIVE MCC_SCALE
//   best_tm_at_most TM  the trees' domain: the best TM-score of the training chains' templates
//   base MARGIN
//   trees T             then per tree: tree K, and K nodes, the root first:
//                       split FEATURE THRESHOLD LEFT RIGHT (x <= THRESHOLD: LEFT)
//                       or leaf VALUE; children come after their node
//
// Files of version 1, whose rules end at RELATIVE, are read with MCC_SCALE 0.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sites/evidence.h"  // CallRule

constexpr const char* site_trees_format = "rnasite-call-trees";
constexpr int site_trees_version = 2;

// A split (feature >= 0) sends x[feature] <= threshold to left, others to
// right; a leaf adds value to the margin.
struct TreeNode {
  int feature = -1;
  double threshold = 0.0, value = 0.0;
  int left = -1, right = -1;
};

struct BoostedTrees {
  double base = 0.0;                         // the margin before any tree
  std::vector<std::vector<TreeNode>> trees;  // node 0 the root
  double margin(const double* x) const;
  double probability(const double* x) const;
};

struct SiteTrees {
  std::vector<std::string> comments;  // without their '#'
  std::vector<std::string> features;
  CallRule with_template, without_template;
  // Templates held out with their homologs never came closer than this in
  // training; beyond it the trees only level off.
  double max_best_tm = 1.0;
  BoostedTrees model;
  bool empty() const { return model.trees.empty(); }
};

std::string bundled_call_trees();  // data/rnasite-call.model
std::string format_site_trees(const SiteTrees& t);
// Reads a model; false, with why (path:line: what), for anything else.
bool parse_site_trees(std::string_view text, const std::string& path, SiteTrees& t, std::string* why);
bool read_site_trees(const std::string& path, SiteTrees& t, std::string* why);
