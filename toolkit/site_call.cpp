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
    -1.535707919, 0.4782627383, 0.0,          -1.287046518, 0.5221058042, 0.9142488193, -0.3308456839,
    0.2318617537, 0.7556527795, -2.46398655,  3.968177348,  0.8552415144, 0.542524063,  -0.1087161938,
    -1.004074296, 0.2003735715, 0.5630398743, 0.06768384662, -0.1934334434};

// Which residues the probabilities call: with a template, those at 0.25 or
// above, at least 6 % of the chain; without one, the 1.8 x (the expected
// number of binding residues) most probable, at least 8 % of the chain.
const CallRule rule_with_template = {0.25, 0.0, 0.06};
const CallRule rule_without_template = {0.0, 1.8, 0.08};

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
