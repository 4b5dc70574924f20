#include "training/call/trees.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "app/program.h"
#include "common/text.h"
#include "sites/features.h"
#include "types/restype.h"

namespace loo_sites {

namespace {

RawChain raw_chain(const Setup& s, const QueryRow& q, size_t* nunmatched) {
  const Chain& own = s.chains[q.chain];
  const SiteChain chain = site_chain_from_pdb(read_text(protein_path(s, own.row.name)));
  // Its surface as its entry's other chains leave it, as the structure
  // model's training chains have it (sites/training_chains.h).
  std::string partners;
  for (const Chain& c : s.chains)
    if (&c != &own && c.entry == own.entry)
      for_each_line(read_text(protein_path(s, c.row.name)), [&partners](std::string_view line) {
        if (!starts_with(line, "ATOM  ") && !starts_with(line, "HETATM")) return;
        partners.append(line);
        partners += '\n';
      });
  const std::vector<ResidueTerms> terms =
      partners.empty() ? residue_terms(chain)
                       : residue_terms(chain, site_features(chain, site_chain_from_pdb(partners)));
  std::map<std::string, int> of_label;
  for (size_t r = 0; r < chain.res.size(); ++r) of_label.emplace(chain.res[r].label, static_cast<int>(r));
  RawChain out;
  out.x.assign(q.nres, ResidueTerms{});
  for (int r = 0; r < q.nres; ++r) {
    const auto it = of_label.find(q.labels[r]);
    if (it == of_label.end()) {
      ++*nunmatched;
      continue;
    }
    out.x[r] = terms[it->second];
  }
  return out;
}

// Out-of-fold probabilities of one combination: per outer fold, the model of
// its training folds on every query (outer), and on each training query the
// model of the training folds less its own (inner); both fitted by fit.
struct Stacked {
  std::vector<std::vector<std::vector<double>>> outer, inner;  // [fold][query][residue]
};

using FitPredict = std::function<std::vector<std::vector<double>>(const std::function<bool(size_t)>& train, int fold)>;

Stacked stack_folds(size_t nq, const std::vector<int>& fold, int nworkers, const FitPredict& fit) {
  Stacked st;
  st.outer.assign(5, std::vector<std::vector<double>>(nq));
  st.inner.assign(5, std::vector<std::vector<double>>(nq));
  for_each_query(30, nworkers, [&](size_t job) {
    const int f = static_cast<int>(job) / 6, g = static_cast<int>(job) % 6 - 1;
    if (g == f) return;
    const auto train = [&](size_t i) { return fold[i] != f && fold[i] != g; };
    std::vector<std::vector<double>> p = fit(train, f);
    for (size_t i = 0; i < nq; ++i)
      if (g < 0) st.outer[f][i] = std::move(p[i]);
      else if (fold[i] == g) st.inner[f][i] = std::move(p[i]);
  });
  return st;
}

// Per chain, the chance that a binding residue ranks above a non-binding one
// (ties half); NaN for a chain of one class.
double chain_auc(const QueryRow& q, const std::vector<double>& p) {
  std::vector<int> order = by_probability(p);
  std::reverse(order.begin(), order.end());
  double npos = 0, nneg = 0, below = 0, sum = 0;
  for (size_t k = 0; k < order.size();) {
    size_t e = k;
    double pos = 0, neg = 0;
    while (e < order.size() && p[order[e]] == p[order[k]]) (q.truth[order[e]] ? pos : neg) += 1, ++e;
    sum += pos * (below + neg / 2);
    below += neg, npos += pos, nneg += neg;
    k = e;
  }
  return npos > 0 && nneg > 0 ? sum / (npos * nneg) : NAN;
}

// The outcome of probabilities per outer fold, the call rule of each fold
// chosen on its training queries' rule_prob (their out-of-fold-within-the-
// fold probabilities), applied to the fold's queries' test probabilities.
Outcome call_out_of_fold(const std::vector<QueryRow>& qs, const std::vector<int>& fold,
                         const std::vector<std::vector<std::vector<double>>>& test_prob,
                         const std::vector<std::vector<std::vector<double>>>& rule_prob, std::vector<double>* auc) {
  Outcome o(qs.size());
  auc->assign(qs.size(), NAN);
  for (int f = 0; f < 5; ++f)
    for (int with = 0; with < 2; ++with) {
      const CallRule rule =
          fit_rule(qs, rule_prob[f], [&](size_t i) { return fold[i] != f && qs[i].has_hit() == (with == 1); });
      for (size_t i = 0; i < qs.size(); ++i)
        if (fold[i] == f && qs[i].has_hit() == (with == 1)) {
          o[i] = confusion(qs[i], call_residues(test_prob[f][i], rule));
          (*auc)[i] = chain_auc(qs[i], test_prob[f][i]);
        }
    }
  return o;
}

void print_auc(const std::vector<QueryRow>& qs, const std::vector<double>& auc) {
  std::vector<double> all, with, without;
  for (size_t i = 0; i < qs.size(); ++i)
    if (!std::isnan(auc[i])) all.push_back(auc[i]), (qs[i].has_hit() ? with : without).push_back(auc[i]);
  printf("  per-chain AUC: mean %.3f (median %.3f) all; %.3f with a template; %.3f without\n", mean(all),
         median(all), mean(with), mean(without));
}

// The call features that only speak for binding: more template contact,
// transfer, consensus or structure probability never lowers a residue's
// (the trees must not turn over where the training chains never reached,
// a template of the query's own family most of all).
std::vector<int> increasing_features() {
  static const char* const up[] = {"consensus",        "consensus_contact", "consensus_transfer", "consensus_wide",
                                   "top_contact",      "top_transfer",      "top_proximity",      "consensus*best_tm",
                                   "tm_max_contact",   "structure_logit",   "weak_transfer",      "weak_transfer*no_template"};
  std::vector<int> out(ncall_features, 0);
  for (const char* name : up) {
    const auto at = std::find_if(call_feature_names, call_feature_names + ncall_features,
                                 [&](const char* n) { return std::strcmp(n, name) == 0; });
    if (at == call_feature_names + ncall_features) die("%s: no call feature %s\n", program_name().c_str(), name);
    out[at - call_feature_names] = 1;
  }
  return out;
}

}  // namespace

std::vector<RawChain> raw_chains(const Setup& s, const std::vector<QueryRow>& qs, int nthreads, size_t* nunmatched) {
  const size_t nq = qs.size();
  std::vector<RawChain> raw(nq);
  std::vector<size_t> unmatched(nq, 0);
  for_each_query(nq, nthreads, [&](size_t i) { raw[i] = raw_chain(s, qs[i], &unmatched[i]); });
  if (nunmatched) {
    *nunmatched = 0;
    for (size_t u : unmatched) *nunmatched += u;
  }
  return raw;
}

BoostParams call_tree_params() {
  BoostParams p;
  p.increasing = increasing_features();
  return p;
}

void compare_trees(const Context& cx, const std::vector<Features>& x_of_fold, int nthreads) {
  const std::vector<QueryRow>& qs = *cx.qs;
  const Setup& s = *cx.s;
  const size_t nq = qs.size();
  size_t nunmatched = 0;
  const std::vector<RawChain> raw = raw_chains(s, qs, nthreads, &nunmatched);
  printf("\n# boosted trees: %zu residues of the queries without structure terms (taken as 0)\n", nunmatched);
  // The rows of query i for fold f's model: the call features, then the raw terms.
  const auto rows_of = [&](size_t i, int f, bool with_raw) {
    std::vector<std::vector<double>> out(qs[i].nres);
    for (int r = 0; r < qs[i].nres; ++r) {
      out[r] = x_of_fold[f][i][r];
      if (with_raw) out[r].insert(out[r].end(), raw[i].x[r].begin(), raw[i].x[r].end());
    }
    return out;
  };
  struct Stage1 {
    std::string name;
    bool trees;
  };
  const Stage1 stage1[] = {
      {"logistic, call features (as the final combination)", false},
      {"boosted trees, call features + structure terms, evidence monotone", true},
  };
  // rnapredict calls by the logistic combination where a template comes
  // closer than any of the trees' training chains' did.
  Outcome logistic_outcome;
  double train_max_tm[5] = {};
  for (size_t i = 0; i < nq; ++i)
    for (int f = 0; f < 5; ++f)
      if (cx.fold[i] != f) train_max_tm[f] = std::max(train_max_tm[f], qs[i].best_tm);
  for (const Stage1& m : stage1) {
    const auto t0 = std::chrono::steady_clock::now();
    const FitPredict fit = [&](const std::function<bool(size_t)>& train, int f) {
      auto [x, y, w] = training_rows(qs, train, [&](size_t i) { return rows_of(i, f, m.trees); });
      std::vector<std::vector<double>> p(nq);
      if (m.trees) {
        const BoostedTrees model = fit_boosted_trees(x, y, w, call_tree_params());
        for (size_t i = 0; i < nq; ++i)
          for (const std::vector<double>& row : rows_of(i, f, true)) p[i].push_back(model.probability(row.data()));
      } else {
        const std::vector<double> beta = fit_logistic(x, y, w, 1.0);
        for (size_t i = 0; i < nq; ++i)
          for (const std::vector<double>& row : rows_of(i, f, false)) p[i].push_back(logistic(dot(beta, row)));
      }
      return p;
    };
    const Stacked st = stack_folds(nq, cx.fold, nthreads, fit);
    std::vector<double> auc;
    const Outcome o1 = call_out_of_fold(qs, cx.fold, st.outer, st.inner, &auc);
    printf("\n[%s: %.1f s]", m.name.c_str(),
           std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    print_detail((m.name + " (fitted on the training folds; call rule chosen on their inner out-of-fold "
                  "probabilities):").c_str(), qs, o1, s);
    print_auc(qs, auc);
    if (!m.trees) {
      logistic_outcome = o1;
    } else {
      Outcome guarded = o1;
      size_t nguarded = 0;
      for (size_t i = 0; i < nq; ++i)
        if (qs[i].best_tm > train_max_tm[cx.fold[i]]) guarded[i] = logistic_outcome[i], ++nguarded;
      print_detail(("  as rnapredict calls: the logistic combination for the " + std::to_string(nguarded) +
                    " chains with a template closer than the training folds' best: " + m.name).c_str(), qs, guarded, s);
    }
    fflush(stdout);
  }
}

}  // namespace loo_sites
