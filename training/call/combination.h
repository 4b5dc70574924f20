// The combination of the evidence into one probability per residue: the
// call features of each residue under a method, the logistic combination
// rnapredict falls back on and the call rules, fitted by the folds.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "training/call/methods.h"

namespace loo_sites {

// Per query, residue and call feature.
using Features = std::vector<std::vector<std::vector<double>>>;

// A query's call features under a method's fitted parameters; structure:
// the structure predictor's probability of each residue, or null.
std::vector<std::vector<double>> residue_features(const QueryRow& q, const SiteMethod& method, int clash, int source,
                                                  const std::vector<double>* structure);

std::string rule_text(const CallRule& rule);

// The call rule of most summed MCC over the queries used, among thresholds,
// thresholds relative to the chain's highest probability, counts and the
// count the (scaled) probabilities expect to give the highest MCC, each with
// a least share of the chain.
CallRule fit_rule(const std::vector<QueryRow>& qs, const std::vector<std::vector<double>>& prob,
                  const std::function<bool(size_t)>& use);
// The rules fit_rule compares, in the order it compares them (of equals, the
// first wins): each least share with every rule.
std::vector<CallRule> rule_grid();

// A logistic regression over the call features kept, and a call rule for the
// queries with a template and one for those without.
struct Combination {
  std::vector<double> beta;  // over every call feature, 0 for those not kept
  CallRule rule[2];          // [has_template]
  double probability(const std::vector<double>& x) const;
};

// Fits the logistic regression on the residues of the queries used, every
// query weighing the same, over the features kept, then the rules.
Combination fit_combination(const std::vector<QueryRow>& qs, const Features& x, const std::vector<char>& keep,
                            const std::function<bool(size_t)>& use);

// The features the logistic combination rnapredict takes keeps: all.
std::vector<char> every_call_feature();

// The combinations compared out of fold on the features of each fold's
// method (x_of_fold[f], and [5] for all chains), each printed; returns
// what rnapredict's logistic combination gives.
struct FinalCombination {
  Outcome outcome;                          // out of fold
  std::vector<std::vector<double>> prob;    // out of fold, per query and residue
  std::vector<std::vector<char>> predicted;
  Combination all;  // fitted on all chains
};
FinalCombination compare_combinations(const Context& cx, const std::vector<Features>& x_of_fold, bool have_structure);

}  // namespace loo_sites
