// The call per residue of a query: from the evidence rnapredict has for it —
// the binding residues of the ranked template models, and a probability per
// residue from a structure predictor when one is loaded — one probability
// that the residue binds RNA and whether that makes it a binding residue.
// Also the ranking score of --rank combined. Both are logistic and linear
// combinations of the evidence fitted on the shared complexes by
// cross-validation over folds of homologs (eval/loo_sites).
#pragma once

#include <cmath>
#include <vector>

#include "toolkit/site_evidence.h"

struct Query;  // toolkit/predict.h
struct Hit;

struct ResidueCall {
  double consensus = NAN;  // template evidence; NaN without a template
  double structure = NAN;  // the structure predictor's; NaN without one
  double weak = NAN;       // weak templates' evidence; NaN without one
  double probability = 0;  // that the residue binds RNA
  bool predicted = false;
};

// The ranking score of --rank combined: higher ranks first; a model that
// touches no residue scores -inf. The Hit's is the one score_hits stored.
double combined_rank_score(const HitEvidence& e, int nquery);
double combined_rank_score(const Hit& h);

// One call per residue of q. ranked: the scored hits at the threshold, each
// with its evidence (their order does not matter: the combination ranks them
// its own way); structure: a probability per residue of q, or empty when no
// structure predictor is loaded; weak: the templates below the threshold
// whose alignment carries their binding residues over (WeakEvidence).
// consensus is the weighted share of the best hits whose model touches the
// residue; weak the weak templates' TM-weighted share that transfer onto it.
std::vector<ResidueCall> call_residues(const Query& q, const std::vector<Hit>& ranked,
                                       const std::vector<double>& structure,
                                       const std::vector<WeakEvidence>& weak = {});
