#include "sites/call.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>

#include "formats/model_text.h"
#include "types/restype.h"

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
  const std::vector<std::string> rank(rank_term_names, rank_term_names + nrank_terms),
      logistic(call_feature_names, call_feature_names + ncall_features), trees = call_tree_features();
  for (auto [theirs, ours, what] : {std::tuple{&t.rank_terms, &rank, "ranking terms"},
                                    {&t.logistic_features, &logistic, "logistic features"},
                                    {&t.features, &trees, "tree features"}}) {
    if (*theirs == *ours) continue;
    if (why)
      *why = path + ": the call model's " + what + " are not this program's (" + feature_difference(*theirs, *ours) +
             "); fit it again with rnatrain LIBDIR";
    return false;
  }
  return true;
}

double combined_rank_score(const HitEvidence& e, int nquery, const RankWeights& w) {
  // A model that touches nothing predicts nothing: it ranks last.
  if (e.contact.empty()) return -HUGE_VAL;
  return rank_score(e, nquery, w);
}

std::vector<ResidueCall> call_chain(Molecule* mol, const std::vector<HitEvidence>& hits,
                                    const std::vector<double>& structure, const std::vector<WeakEvidence>& weak,
                                    const SiteTrees& model, const SiteFeatures* features) {
  const int n = mol ? mol->nres : 0;
  std::vector<ResidueCall> calls(static_cast<size_t>(std::max(n, 0)));
  const bool with_structure = structure.size() == calls.size();
  // Neither evidence: nothing to call from.
  if (n <= 0 || (hits.empty() && !with_structure && weak.empty())) return calls;
  const std::vector<TemplateFeatures> t = template_features(hits, model.consensus(), n);
  const std::vector<WeakFeatures> w = weak_features(weak, n, !hits.empty());
  const std::vector<CallFeatures> x =
      call_features(t, with_structure ? &structure : nullptr, residue_neighbours(*mol), w);
  std::vector<double> prob(calls.size());
  double best_tm = 0.0;
  for (const HitEvidence& h : hits) best_tm = std::max(best_tm, h.tm);
  const std::vector<ResidueTerms> terms = !model.empty() && with_structure && best_tm <= model.max_best_tm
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
      prob[ir] = model.model.probability(row.data());
    }
  } else {
    for (int ir = 0; ir < n; ++ir) {
      double z = 0.0;
      for (int k = 0; k < ncall_features; ++k) z += model.logistic[k] * x[ir][k];
      prob[ir] = 1.0 / (1.0 + std::exp(-z));
    }
  }
  const CallRule& rule = by_trees ? (hits.empty() ? model.without_template : model.with_template)
                                  : (hits.empty() ? model.logistic_without_template : model.logistic_with_template);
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
