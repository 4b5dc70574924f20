#include "toolkit/site_call.h"

#include <algorithm>
#include <cmath>

#include "toolkit/predict.h"

namespace {

// Fitted on the leave-one-out evaluation of the shared complexes (every
// chain's homologs held out of its templates, potential and structure
// score); eval/loo_sites prints them, in the order of rank_term_names and
// call_feature_names.
const RankWeights rank_weights = {
    -0.2142815288, {0.6651572658, 0.000901392183, -0.009499946486, -0.007455768153, 0.2462201269, 0.6078492032}};

const SiteMethod method = {Ranking::combined, Source::contact, 4, 2.0, rank_weights};

const double residue_weights[ncall_features] = {
    -1.614579663, 0.4691754381, 0.0,          -1.312789751, 0.5294617364, 0.9017718364, -0.3320845279,
    0.2348205575, 0.7479876764, -2.516704051, 3.990652669,  0.8955357811, 0.5277931947, -0.1061570676,
    -0.9066158007, 0.1646001056, 0.5853516499, 0.04533853149, -0.2115760865};

// Which residues the probabilities call, with a template and without.
const CallRule rule_with_template = {0.25, 0.0, 0.08};
const CallRule rule_without_template = {0.1125, 0.0, 0.0};

}  // namespace

double combined_rank_score(const HitEvidence& e, int nquery) {
  // A model that touches nothing predicts nothing: it ranks last.
  if (e.contact.empty()) return -HUGE_VAL;
  return rank_score(e, Ranking::combined, nquery, rank_weights);
}

double combined_rank_score(const Hit& h) { return h.combined; }

std::vector<ResidueCall> call_residues(const Query& q, const std::vector<Hit>& ranked,
                                       const std::vector<double>& structure) {
  const int n = q.mol ? q.mol->nres : 0;
  std::vector<ResidueCall> calls(static_cast<size_t>(std::max(n, 0)));
  std::vector<HitEvidence> hits;
  for (const Hit& h : ranked) hits.push_back(h.evidence);
  const bool with_structure = structure.size() == calls.size();
  // Neither evidence: nothing to call from.
  if (n <= 0 || (hits.empty() && !with_structure)) return calls;
  const std::vector<TemplateFeatures> t = template_features(hits, method, n);
  const std::vector<CallFeatures> x =
      call_features(t, method, with_structure ? &structure : nullptr, residue_neighbours(*q.mol));
  std::vector<double> prob(calls.size());
  for (int ir = 0; ir < n; ++ir) {
    double z = 0.0;
    for (int k = 0; k < ncall_features; ++k) z += residue_weights[k] * x[ir][k];
    prob[ir] = 1.0 / (1.0 + std::exp(-z));
  }
  const std::vector<char> called = call_residues(prob, hits.empty() ? rule_without_template : rule_with_template);
  for (int ir = 0; ir < n; ++ir) {
    ResidueCall& c = calls[ir];
    if (!hits.empty()) c.consensus = t[ir][1];
    if (with_structure) c.structure = structure[ir];
    c.probability = prob[ir];
    c.predicted = called[ir] != 0;
  }
  return calls;
}
