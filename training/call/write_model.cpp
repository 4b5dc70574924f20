#include "training/call/write_model.h"

#include <cstdio>
#include <cstdlib>

#include "training/call/trees.h"
#include "training/rankings.h"
#include "app/program.h"
#include "formats/model_text.h"
#include "sites/call.h"
#include "sites/structure_model.h"
#include "sites/features.h"
#include "types/restype.h"

namespace loo_sites {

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

// What the call model holds beside the trees: the files and chains it was
// fitted with, the ranking and consensus of the method chosen on all chains,
// and the logistic combination with its rules. rnapredict takes one method
// only: the combined ranking at the clash cutoff it uses, counting contacts.
void fill_call_model(SiteTrees& t, const MethodResult& m, const Combination& c, const Context& cx,
                     const std::string& potential_file, const std::string& site_model_file) {
  if (!rnapredict_takes(m))
    die("%s: --write-trees: the method chosen, %s, is not one rnapredict takes (the combined ranking at a clash "
        "cutoff of %.1f, counting the residues a model touches)\n", program_name().c_str(), m.name.c_str(), default_clash_distance);
  std::string why;
  const std::string potential = potential_file.empty() ? datadir() + "potential.txt" : potential_file;
  const std::string site_model = site_model_file.empty() ? bundled_site_model() : site_model_file;
  if (!file_checksum(potential, "potential", t.potential.checksum, &why) ||
      !file_checksum(site_model, "structure model", t.site_model.checksum, &why))
    die("%s: %s\n", program_name().c_str(), why.c_str());
  t.potential.name = "potential.txt";
  t.site_model.name = "rnasite.model";
  const std::vector<QueryRow>& qs = *cx.qs;
  std::string names;
  for (const QueryRow& q : qs) names += cx.s->chains[q.chain].row.name + "\n";
  t.nchains = static_cast<long>(qs.size());
  t.chains_checksum = text_checksum(names);
  // Ten significant digits for the weights, four for the rules: the fits
  // resolve no more, and the file stays readable.
  auto digits = [](double v, int n) {
    char buf[40];
    snprintf(buf, sizeof buf, "%.*g", n, v);
    return strtod(buf, nullptr);
  };
  const RankWeights& w = m.all_weights;
  t.rank_bias = digits(w.bias, 10);
  t.rank_terms.assign(rank_term_names, rank_term_names + nrank_terms);
  for (int k = 0; k < nrank_terms; ++k) t.rank_weights.push_back(digits(w.w[k], 10));
  t.consensus_k = m.all_params.k;
  t.consensus_power = m.all_params.power;
  t.logistic_features.assign(call_feature_names, call_feature_names + ncall_features);
  for (int k = 0; k < ncall_features; ++k) t.logistic.push_back(digits(c.beta[k], 10));
  for (auto [from, to] : {std::pair{&c.rule[1], &t.logistic_with_template}, {&c.rule[0], &t.logistic_without_template}})
    *to = {digits(from->theta, 4), digits(from->count, 4), digits(from->min_share, 4), digits(from->relative, 4),
           digits(from->mcc_scale, 4)};
  t.comments.push_back(" the ranking, consensus and logistic weights of the method chosen on all chains (" + m.name +
                       "), the weights to 10 digits and the logistic's rules to 4");
}

}  // namespace

void write_call_model(const std::string& path, const Context& cx, const Features& x, const MethodResult& m,
                      const Combination& c, int nthreads, const std::string& potential,
                      const std::string& site_model) {
  SiteTrees model = fit_call_trees(cx, x, nthreads);
  fill_call_model(model, m, c, cx, potential, site_model);
  const std::string text = format_site_trees(model);
  FILE* f = fopen(path.c_str(), "w");
  if (!f || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0)
    die("%s: cannot write %s\n", program_name().c_str(), path.c_str());
  fprintf(stderr, "%s: the call model written to %s\n", program_name().c_str(), path.c_str());
}

}  // namespace loo_sites
