#include "toolkit/site_call.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "toolkit/model_text.h"
#include "toolkit/predict.h"
#include "types/restype.h"

namespace {

// Fitted on the leave-one-out evaluation of the shared complexes (every
// chain's homologs held out of its templates, potential and structure
// score); eval/loo_sites prints them as they stand here, in the order of
// rank_term_names and call_feature_names.
const RankWeights rank_weights = {
    -0.2142815288, {0.6651572658, 0.000901392183, -0.009499946486, -0.007455768153, 0.2462201269, 0.6078492032, 0, 0}};

const SiteMethod method = {Ranking::combined, Source::contact, 4, 2.0, rank_weights};

const double residue_weights[ncall_features] = {
    -1.807635348, 0.5449805863, 0, -1.3289626, 0.5025700613, 0.9065285455,
    -0.3285288965, 0.2295419654, 0.7621370792, -2.383179721, 4.074930003, 0.7842595915,
    0.5002379663, -0.1003298688, -0.9867630174, 0.1932931394, 0.5944913693, 0.06635937741,
    -0.1765760286, 0.3839542267, -0.01351181152, 0.5882458668, 1.951178938, -1.184052292};

// Which residues the probabilities call: with a template, those at 0.3 x the
// chain's highest probability or above, at least 6 % of the chain; without
// one, those at 0.125 or above (at least one).
const CallRule rule_with_template = {0, 0, 0.06, 0.3};
const CallRule rule_without_template = {0.125, 0, 0, 0};

}  // namespace

const char* const residue_term_names[nresidue_terms] = {
    "rsa",    "rsa_side", "hse_up",  "cn12",      "positive10", "negative10", "electrostatic",
    "helix",  "strand",   "type_KR", "type_DE",   "type_FYWH",  "type_STNQ",  "type_GP"};

std::vector<ResidueTerms> residue_terms(const SiteChain& chain) { return residue_terms(chain, site_features(chain)); }

std::vector<ResidueTerms> residue_terms(const SiteChain& chain, const SiteFeatures& f) {
  constexpr int nnamed = 9;
  static const char* const groups[nresidue_terms - nnamed] = {"KR", "DE", "FYWH", "STNQ", "GP"};
  const std::vector<std::string>& names = site_feature_names();
  size_t col[nnamed];
  for (int k = 0; k < nnamed; ++k) {
    col[k] = static_cast<size_t>(std::find(names.begin(), names.end(), residue_term_names[k]) - names.begin());
    if (col[k] == names.size()) die("site_call: the structure features lack %s\n", residue_term_names[k]);
  }
  std::vector<ResidueTerms> out(chain.res.size(), ResidueTerms{});
  for (size_t r = 0; r < chain.res.size(); ++r) {
    for (int k = 0; k < nnamed; ++k) out[r][k] = f.row(static_cast<int>(r))[col[k]];
    for (int g = 0; g < nresidue_terms - nnamed; ++g)
      out[r][nnamed + g] = chain.res[r].code != '\0' && std::strchr(groups[g], chain.res[r].code) != nullptr;
  }
  return out;
}

std::vector<std::string> call_tree_features() {
  std::vector<std::string> names(call_feature_names, call_feature_names + ncall_features);
  names.insert(names.end(), residue_term_names, residue_term_names + nresidue_terms);
  return names;
}

bool check_call_trees(const SiteTrees& t, const std::string& path, std::string* why) {
  const std::vector<std::string> ours = call_tree_features();
  if (t.features == ours) return true;
  if (why)
    *why = path + ": the call trees' features are not this program's (" + feature_difference(t.features, ours) +
           "); retrain them with eval/loo_sites --write-trees";
  return false;
}

double combined_rank_score(const HitEvidence& e, int nquery) {
  // A model that touches nothing predicts nothing: it ranks last.
  if (e.contact.empty()) return -HUGE_VAL;
  return rank_score(e, Ranking::combined, nquery, rank_weights);
}

double combined_rank_score(const Hit& h) { return h.combined; }

std::vector<ResidueCall> call_residues(const Query& q, const std::vector<Hit>& ranked,
                                       const std::vector<double>& structure, const std::vector<WeakEvidence>& weak,
                                       const SiteTrees* trees, const SiteFeatures* features) {
  const int n = q.mol ? q.mol->nres : 0;
  std::vector<ResidueCall> calls(static_cast<size_t>(std::max(n, 0)));
  std::vector<HitEvidence> hits;
  for (const Hit& h : ranked) hits.push_back(h.evidence);
  const bool with_structure = structure.size() == calls.size();
  // Neither evidence: nothing to call from.
  if (n <= 0 || (hits.empty() && !with_structure && weak.empty())) return calls;
  const std::vector<TemplateFeatures> t = template_features(hits, method, n);
  const std::vector<WeakFeatures> w = weak_features(weak, n, !hits.empty());
  const std::vector<CallFeatures> x =
      call_features(t, method, with_structure ? &structure : nullptr, residue_neighbours(*q.mol), w);
  std::vector<double> prob(calls.size());
  double best_tm = 0.0;
  for (const HitEvidence& h : hits) best_tm = std::max(best_tm, h.tm);
  const std::vector<ResidueTerms> terms = trees && !trees->empty() && with_structure && best_tm <= trees->max_best_tm
                                              ? (features && features->nres == n
                                                     ? residue_terms(site_chain(*q.mol), *features)
                                                     : residue_terms(site_chain(*q.mol)))
                                              : std::vector<ResidueTerms>{};
  const bool by_trees = !terms.empty() && terms.size() == calls.size();
  if (by_trees) {
    std::vector<double> row(ncall_features + nresidue_terms);
    for (int ir = 0; ir < n; ++ir) {
      std::copy(x[ir].begin(), x[ir].end(), row.begin());
      std::copy(terms[ir].begin(), terms[ir].end(), row.begin() + ncall_features);
      prob[ir] = trees->model.probability(row.data());
    }
  } else {
    for (int ir = 0; ir < n; ++ir) {
      double z = 0.0;
      for (int k = 0; k < ncall_features; ++k) z += residue_weights[k] * x[ir][k];
      prob[ir] = 1.0 / (1.0 + std::exp(-z));
    }
  }
  const CallRule& rule = by_trees ? (hits.empty() ? trees->without_template : trees->with_template)
                                  : (hits.empty() ? rule_without_template : rule_with_template);
  const std::vector<char> called = call_residues(prob, rule);
  for (int ir = 0; ir < n; ++ir) {
    ResidueCall& c = calls[ir];
    if (!hits.empty()) c.consensus = t[ir][1];
    if (with_structure) c.structure = structure[ir];
    if (!weak.empty()) c.weak = w[ir][0];
    c.probability = prob[ir];
    c.predicted = called[ir] != 0;
  }
  return calls;
}
