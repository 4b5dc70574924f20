// The call trees rnapredict takes (boosted trees over the call features and
// each residue's own structure terms), their settings, and their measure
// out of fold against the logistic combination (--trees): every fit on the
// training folds only, the call rule chosen there on probabilities the
// training chains' own rows did not fit (inner folds).
#pragma once
#include <array>
#include <vector>

#include "training/boosted_trees.h"
#include "training/call/combination.h"
#include "sites/trees.h"

namespace loo_sites {

// Per query, its residues' structure terms as the call trees take them
// (residue_terms).
struct RawChain {
  std::vector<ResidueTerms> x;
};

// Every query's RawChain, on nthreads threads; nunmatched (when given) gets
// the residues of all of them without structure terms (taken as 0).
std::vector<RawChain> raw_chains(const Setup& s, const std::vector<QueryRow>& qs, int nthreads,
                                 size_t* nunmatched = nullptr);

// The settings fixed beforehand: BoostParams' defaults, the evidence monotone.
BoostParams call_tree_params();

// The call trees and the logistic combination, out of fold, as rnapredict
// calls (the logistic combination beyond the trees' domain); x_of_fold as
// compare_combinations takes it.
void compare_trees(const Context& cx, const std::vector<Features>& x_of_fold, int nthreads);

}  // namespace loo_sites
