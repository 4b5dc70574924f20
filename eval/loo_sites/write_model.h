// What the evaluation hands the product: the constants of sites/call.cpp as
// fitted on all chains, printed to paste there, and the call trees and
// rules of data/rnasite-call.model (--write-trees).
#pragma once
#include <string>
#include <vector>

#include "eval/loo_sites/combination.h"

namespace loo_sites {

// The method chosen on all chains and the logistic combination fitted there.
void print_constants(const MethodResult& m, const Combination& c);

// Fits the call trees on every chain's call features (x: under the method
// chosen on all chains), the rules on the five folds' out-of-fold
// probabilities, and writes them whole to path; fatal when it cannot.
void write_call_trees(const std::string& path, const Context& cx, const Features& x, int nthreads);

}  // namespace loo_sites
