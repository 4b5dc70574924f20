// The call per residue of a query: from the evidence rnapredict has for it —
// the binding residues of the ranked template models, and a probability per
// residue from a structure predictor when one is loaded — one probability
// that the residue binds RNA and whether that makes it a binding residue.
// Also the ranking score of --rank combined. Both are fitted on the shared
// complexes by cross-validation over folds of homologs (eval/loo_sites) and
// read from the call model (sites/trees.h).
#pragma once

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "sites/evidence.h"
#include "sites/features.h"
#include "sites/trees.h"


struct ResidueCall {
  double consensus = NAN;  // template evidence; NaN without a template
  double structure = NAN;  // the structure predictor's; NaN without one
  double weak = NAN;       // weak templates' evidence; NaN without one
  double probability = 0;  // that the residue binds RNA
  bool predicted = false;
};

// The ranking score of --rank combined, with the call model's weights:
// higher ranks first; a model that touches no residue scores -inf.
double combined_rank_score(const HitEvidence& e, int nquery, const RankWeights& w);

// What the call trees take of a residue beyond its call features: its
// accessibility, exposure, local charge and secondary structure (of
// site_features), and its type in a few groups (K R, D E, F Y W H, S T N Q,
// G P), one row per residue of the chain.
constexpr int nresidue_terms = 14;
extern const char* const residue_term_names[nresidue_terms];
using ResidueTerms = std::array<double, nresidue_terms>;
std::vector<ResidueTerms> residue_terms(const SiteChain& chain);
// The same from the chain's features when they are at hand.
std::vector<ResidueTerms> residue_terms(const SiteChain& chain, const SiteFeatures& f);
// The trees' features: call_feature_names, then residue_term_names.
std::vector<std::string> call_tree_features();
// Whether a call model read from a file takes this program's ranking terms,
// call features and tree features; why not.
bool check_call_trees(const SiteTrees& t, const std::string& path, std::string* why);

// One call per residue of a chain (mol, its record; null: no residue).
// hits: the evidence of the scored hits at the threshold (their order does
// not matter: the combination ranks them its own way); structure: a
// probability per residue, or empty when no structure predictor is loaded;
// weak: the templates below the threshold whose alignment carries their
// binding residues over (WeakEvidence); model: the call model (checked by
// check_call_trees). consensus is the weighted share of the best hits whose
// model touches the residue; weak the weak templates' TM-weighted share that
// transfer onto it. With trees in the model, a structure probability and no
// template closer than the trees' domain, the trees give the probability
// and their rules the calls; otherwise the logistic combination does.
// features: those of the chain (site_features), when the caller has them
// already.
std::vector<ResidueCall> call_chain(Molecule* mol, const std::vector<HitEvidence>& hits,
                                    const std::vector<double>& structure, const std::vector<WeakEvidence>& weak,
                                    const SiteTrees& model, const SiteFeatures* features = nullptr);
