// What the evaluation hands the product: the call model of
// data/rnasite-call.model (--write-trees), every fitted number of the call:
// the trees and their rules, the ranking and consensus of the method chosen
// on all chains, and the logistic combination with its rules.
#pragma once
#include <string>
#include <vector>

#include "training/call/combination.h"

namespace loo_sites {

// Fits the call trees on every chain's call features (x: under the method m
// chosen on all chains), the rules on the five folds' out-of-fold
// probabilities, adds m's ranking and consensus and the combination c, and
// writes the whole call model to path, as fitted with the potential and
// structure model named ("": the bundled ones); fatal when it cannot, or
// when m is not a method rnapredict takes.
void write_call_model(const std::string& path, const Context& cx, const Features& x, const MethodResult& m,
                      const Combination& c, int nthreads, const std::string& potential = "",
                      const std::string& site_model = "");

}  // namespace loo_sites
