#include "eval/loo_sites/write_model.h"

#include <cstdio>

#include "eval/loo_sites/trees.h"
#include "sites/features.h"
#include "types/restype.h"

namespace loo_sites {

void print_constants(const MethodResult& m, const Combination& c) {
  static const char* const ranking[] = {"tm", "energy", "energy_per_contact", "tolerant", "trimmed", "combined"};
  static const char* const source[] = {"contact", "transfer", "both", "agreed", "wide"};
  printf("\nThe constants of sites/call.cpp, fitted on all chains:\n");
  if (rank_specs[m.rank].clash != 1 || m.source == 2)
    printf("// rnapredict cannot take this method: it needs a clash cutoff of %.1f and transfer through every pair\n",
           default_clash_distance);
  const RankWeights& w = m.all_weights;
  printf("const RankWeights rank_weights = {\n    %.10g, {", w.bias);
  for (int k = 0; k < nrank_terms; ++k) printf("%s%.10g", k == 0 ? "" : k % 4 ? ", " : ",\n     ", w.w[k]);
  printf("}};\n\nconst SiteMethod method = {Ranking::%s, Source::%s, %d, %.1f, rank_weights};\n\n",
         ranking[static_cast<int>(rank_specs[m.rank].rank)], source[static_cast<int>(source_of(m.source))],
         m.all_params.k, m.all_params.power);
  printf("const double residue_weights[ncall_features] = {");
  for (int k = 0; k < ncall_features; ++k)
    printf("%s%.10g", k == 0 ? "\n    " : k % 6 == 0 ? ",\n    " : ", ", c.beta[k]);
  printf("};\n\n");
  const char* const name[2] = {"rule_without_template", "rule_with_template"};
  for (int with : {1, 0}) {
    const CallRule& r = c.rule[with];
    printf("const CallRule %s = {%.4g, %.4g, %.4g, %.4g", name[with], r.theta, r.count, r.min_share, r.relative);
    if (r.mcc_scale > 0) printf(", %.4g", r.mcc_scale);
    printf("};\n");
  }
}

namespace {

// The call trees rnapredict takes (--write-trees): boosted trees over the
// call features and the residues' structure terms, the settings fixed
// beforehand (BoostParams' defaults, the evidence monotone), fitted on every chain with the method
// chosen on all of them; the call rules chosen on the out-of-fold
// probabilities of the five folds' trees.
SiteTrees fit_call_trees(const Context& cx, const Features& x, int nthreads) {
  const std::vector<QueryRow>& qs = *cx.qs;
  const size_t nq = qs.size();
  const std::vector<RawChain> raw = raw_chains(*cx.s, qs, nthreads);
  std::vector<std::vector<std::vector<double>>> rows(nq);
  for (size_t i = 0; i < nq; ++i)
    for (int r = 0; r < qs[i].nres; ++r) {
      rows[i].emplace_back(x[i][r].begin(), x[i][r].begin() + ncall_features);
      rows[i].back().insert(rows[i].back().end(), raw[i].x[r].begin(), raw[i].x[r].end());
    }
  const auto fit = [&](int left_out) {
    const TrainingRows t = training_rows(
        qs, [&](size_t i) { return cx.fold[i] != left_out; },
        [&](size_t i) -> const std::vector<std::vector<double>>& { return rows[i]; });
    return fit_boosted_trees(t.x, t.y, t.w, call_tree_params());
  };
  std::vector<BoostedTrees> models(6);
  for_each_query(6, nthreads, [&](size_t f) { models[f] = fit(f < 5 ? static_cast<int>(f) : -1); });
  std::vector<std::vector<double>> oof(nq);
  for (size_t i = 0; i < nq; ++i)
    for (const std::vector<double>& row : rows[i]) oof[i].push_back(models[cx.fold[i]].probability(row.data()));
  SiteTrees t;
  t.features = call_tree_features();
  t.with_template = fit_rule(qs, oof, [&](size_t i) { return qs[i].has_hit(); });
  t.without_template = fit_rule(qs, oof, [&](size_t i) { return !qs[i].has_hit(); });
  t.model = std::move(models[5]);
  t.max_best_tm = 0.0;
  for (const QueryRow& q : qs) t.max_best_tm = std::max(t.max_best_tm, q.best_tm);
  char buf[200];
  const BoostParams p = call_tree_params();
  snprintf(buf, sizeof buf, " trained by eval/loo_sites --write-trees on %zu chains, %d rounds of depth %d, shrinkage %g,"
           " leaves of %g residues or more, the evidence monotone", nq, p.rounds, p.depth, p.shrinkage, p.min_leaf);
  t.comments = {buf, " (see data/rnasite-call.model.md); the rules chosen on the trees' out-of-fold probabilities"};
  return t;
}

}  // namespace

void write_call_trees(const std::string& path, const Context& cx, const Features& x, int nthreads) {
  const std::string text = format_site_trees(fit_call_trees(cx, x, nthreads));
  FILE* f = fopen(path.c_str(), "w");
  if (!f || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0)
    die("loo_sites: cannot write %s\n", path.c_str());
  fprintf(stderr, "loo_sites: the call trees written to %s\n", path.c_str());
}

}  // namespace loo_sites
