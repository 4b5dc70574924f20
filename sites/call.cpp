#include "sites/call.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "formats/model_text.h"
#include "types/restype.h"

namespace {

// Fitted on the leave-one-out evaluation of the shared complexes (every
// chain's homologs held out of its templates, potential and structure
// score); eval/loo_sites prints them as they stand here, in the order of
// rank_term_names and call_feature_names.
const RankWeights rank_weights = {
    -0.2275113956, {0.5502497673, 9.240122397e-05, 0.01182012809, -0.002933064338,
     0.2131463802, 0.5852199029, 0.0976564574, 0.03332294958}};

const SiteMethod method = {Ranking::combined, Source::contact, 20, 4.0, rank_weights};

const double residue_weights[ncall_features] = {
    -1.435124337, 0.7514503495, 0, -2.07501903, 0.8948726507, 0.9133419298,
    -0.3555340527, 0.03953765019, 0.9423016906, -3.091437968, 5.256265483, 0.9309920872,
    0.7108607142, -0.04818008549, -1.408115378, 0.3898488361, 0.3240828536, -0.02891837945,
    -0.3581972563, 0.3436913132, -0.1155482888, 0.7031929359, 1.804688216, -0.5394588229};

// Which residues the probabilities call: the most probable ones, as many as
// give the highest MCC the probabilities expect (scaled by the last number,
// at most 1 each); with a template at least 8 % of the chain.
const CallRule rule_with_template = {0, 0, 0.08, 0, 0.1};
const CallRule rule_without_template = {0, 0, 0, 0, 2.9};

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

std::vector<ResidueCall> call_chain(Molecule* mol, const std::vector<HitEvidence>& hits,
                                    const std::vector<double>& structure, const std::vector<WeakEvidence>& weak,
                                    const SiteTrees* trees, const SiteFeatures* features) {
  const int n = mol ? mol->nres : 0;
  std::vector<ResidueCall> calls(static_cast<size_t>(std::max(n, 0)));
  const bool with_structure = structure.size() == calls.size();
  // Neither evidence: nothing to call from.
  if (n <= 0 || (hits.empty() && !with_structure && weak.empty())) return calls;
  const std::vector<TemplateFeatures> t = template_features(hits, method, n);
  const std::vector<WeakFeatures> w = weak_features(weak, n, !hits.empty());
  const std::vector<CallFeatures> x =
      call_features(t, method, with_structure ? &structure : nullptr, residue_neighbours(*mol), w);
  std::vector<double> prob(calls.size());
  double best_tm = 0.0;
  for (const HitEvidence& h : hits) best_tm = std::max(best_tm, h.tm);
  const std::vector<ResidueTerms> terms = trees && !trees->empty() && with_structure && best_tm <= trees->max_best_tm
                                              ? (features && features->nres == n
                                                     ? residue_terms(site_chain(*mol), *features)
                                                     : residue_terms(site_chain(*mol)))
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
