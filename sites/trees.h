// rnapredict's call of binding residues as fitted on a set of complexes,
// read from a small text file (data/rnasite-call.model, written whole by
// eval/loo_sites --write-trees and rnatrain): what it was fitted with, the ranking of the
// hits and their consensus, the logistic combination and its call rules,
// and the boosted trees with their features and call rules.
//
//   rnasite-call-model 3
//   # any number of comment lines (the command that fitted it)
//   fitted_with potential CHECKSUM NAME     the files rnapredict must be given with it (-p, -m)
//   fitted_with site_model CHECKSUM NAME    (file_checksum; NAME for messages only)
//   fitted_with chains N CHECKSUM           the training chains: how many, the checksum of their names
//   rank_bias BIAS
//   rank_terms N        then N lines: rank_term NAME WEIGHT (rank_term_names' order)
//   consensus K POWER   the first K hits ranked, each weighing its score over the best's to the POWER
//   logistic N          then N lines: logistic_weight NAME WEIGHT (call_feature_names' order)
//   logistic_rule with_template THETA COUNT MIN_SHARE RELATIVE MCC_SCALE
//   logistic_rule without_template THETA COUNT MIN_SHARE RELATIVE MCC_SCALE
//   features N          then N lines: feature NAME
//   rule with_template THETA COUNT MIN_SHARE RELATIVE MCC_SCALE
//   rule without_template THETA COUNT MIN_SHARE RELATIVE MCC_SCALE
//   best_tm_at_most TM  the trees' domain: the best TM-score of the training chains' templates
//   base MARGIN
//   trees T             then per tree: tree K, and K nodes, the root first:
//                       split FEATURE THRESHOLD LEFT RIGHT (x <= THRESHOLD: LEFT)
//                       or leaf VALUE; children come after their node
//
// Files of the earlier format (rnasite-call-trees 1 and 2) held the trees
// alone; they are refused with how to rebuild them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sites/evidence.h"  // CallRule

constexpr const char* site_trees_format = "rnasite-call-model";
constexpr int site_trees_version = 3;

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

// A file a call model was fitted with, as it knows it again.
struct FittedFile {
  std::string checksum;  // file_checksum's
  std::string name;      // for messages: the file name it had
};

struct SiteTrees {
  std::vector<std::string> comments;  // without their '#'
  FittedFile potential, site_model;
  long nchains = 0;
  std::string chains_checksum;  // text_checksum of their names, one a line
  // The ranking and consensus of the hits; the names those of the file
  // (check_call_trees compares them with the program's).
  double rank_bias = 0.0;
  std::vector<std::string> rank_terms;
  std::vector<double> rank_weights;
  int consensus_k = 1;
  double consensus_power = 0.0;
  // The logistic combination, where the trees do not call.
  std::vector<std::string> logistic_features;
  std::vector<double> logistic;
  CallRule logistic_with_template, logistic_without_template;
  // The trees.
  std::vector<std::string> features;
  CallRule with_template, without_template;
  // Templates held out with their homologs never came closer than this in
  // training; beyond it the trees only level off.
  double max_best_tm = 1.0;
  BoostedTrees model;
  bool empty() const { return model.trees.empty(); }
  // The ranking and consensus as the evidence takes them (once checked).
  TemplateConsensus consensus() const;
};

std::string bundled_call_trees();  // data/rnasite-call.model
std::string format_site_trees(const SiteTrees& t);
// Reads a model; false, with why (path:line: what), for anything else.
bool parse_site_trees(std::string_view text, const std::string& path, SiteTrees& t, std::string* why);
bool read_site_trees(const std::string& path, SiteTrees& t, std::string* why);

// Whether the potential and the structure model given are the files the
// model at path was fitted with (their checksums); why not, naming them.
bool check_fitted_with(const SiteTrees& t, const std::string& path, const std::string& potential,
                       const std::string& site_model, std::string* why);
