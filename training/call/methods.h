// Methods of template evidence: a ranking of the hits, a source of binding
// residues, the first model or the consensus of the best ones; each fitted
// and measured by cross-validation over the homology folds, and the one the
// training folds choose taken on to the combination.
#pragma once
#include <string>
#include <vector>

#include "training/call/report.h"
#include "training/rankings.h"
#include "sites/call.h"

namespace loo_sites {

// Sources: "transfer:" maps through the pairs TMalign marks close only;
// "wide" takes the residues within wide_contact of the RNA in the model.
constexpr int nsource = 6;
Source source_of(int s);

struct RankSpec {
  const char* name;
  Ranking rank;
  int clash;  // which cutoff the clash-tolerant energies take
};
extern const RankSpec rank_specs[];

// A query's hits as one method sees them.
std::vector<HitEvidence> view(const QueryRow& q, int clash, int source);

// The consensus: k hits (0: all), the weight's power, the threshold.
struct ConsensusParams {
  int k = 1;
  double power = 0, theta = 0.5;
};

struct MethodResult {
  std::string name;
  int rank = 0, source = 0;
  bool consensus = false;
  Outcome outcome;             // out of fold
  double train_score[5] = {};  // mean MCC on the training folds of each fold, with the fold's fit
  double all_score = 0;        // fitted on all chains
  ConsensusParams all_params;
  RankWeights all_weights;
  ConsensusParams fold_params[5];
  RankWeights fold_weights[5];
};

SiteMethod site_method(const MethodResult& m, const RankWeights& w, const ConsensusParams& p);

// The queries and each one's fold.
struct Context {
  const Setup* s;
  const std::vector<QueryRow>* qs;
  std::vector<int> fold;  // per query
};

// Every method compared, and which the training folds of each fold and all
// chains choose.
struct MethodChoice {
  std::vector<MethodResult> methods;
  int of_fold[5] = {};
  int all = 0;
  Outcome chosen;  // each query's by the method its fold's training folds chose
  const MethodResult& find(int rank, int source, bool consensus) const;
  const MethodResult& of(int fold) const { return methods[fold < 5 ? of_fold[fold] : all]; }
};

// Whether rnapredict can call with m: the combined ranking at its clash
// cutoff, counting the residues a model touches.
bool rnapredict_takes(const MethodResult& m);

// Fits and measures every method on nthreads threads, prints their table,
// the choices and the baselines; with takeable, the choices are among the
// methods rnapredict takes only (a call model's).
MethodChoice compare_methods(const Context& cx, int nthreads, bool takeable = false);

}  // namespace loo_sites
