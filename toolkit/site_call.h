// The call per residue of a query: from the evidence rnapredict has for it —
// the binding residues of the ranked template models, and a probability per
// residue from a structure predictor when one is loaded — one probability
// that the residue binds RNA and whether that makes it a binding residue.
// Also the ranking score of --rank combined. Both are the project's first,
// plain combination, to be replaced by one fitted on the shared complexes;
// their signatures are what rnapredict and the evaluations call.
#pragma once

#include <cmath>
#include <vector>

struct Query;  // toolkit/predict.h
struct Hit;

struct ResidueCall {
  double consensus = NAN;  // template evidence; NaN without a template
  double structure = NAN;  // the structure predictor's; NaN without one
  double probability = 0;  // that the residue binds RNA
  bool predicted = false;
};

// The ranking score of --rank combined: higher ranks first.
double combined_rank_score(const Hit& h);

// One call per residue of q. ranked: the scored hits at the threshold in rank
// order, each with its model's binding residues; structure: a probability
// per residue of q, or empty when no structure predictor is loaded.
std::vector<ResidueCall> call_residues(const Query& q, const std::vector<Hit>& ranked,
                                       const std::vector<double>& structure);
