#include "training/call/combination.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "sites/features.h"

namespace loo_sites {

std::vector<std::vector<double>> residue_features(const QueryRow& q, const SiteMethod& method, int clash, int source,
                                                  const std::vector<double>* structure) {
  const std::vector<HitEvidence> hits = view(q, clash, source);
  const std::vector<CallFeatures> x = call_features(template_features(hits, method, q.nres), method, structure,
                                                    q.neighbours, weak_features(q.weak, q.nres, q.has_hit()));
  std::vector<std::vector<double>> out;
  for (const CallFeatures& r : x) out.emplace_back(r.begin(), r.end());
  return out;
}

std::string rule_text(const CallRule& rule) {
  char buf[160];
  if (rule.mcc_scale > 0)
    snprintf(buf, sizeof buf, "the most probable residues that give the highest MCC expected from %.2f x the "
             "probabilities, at least %.2f of them and one", rule.mcc_scale, rule.min_share);
  else if (rule.count > 0)
    snprintf(buf, sizeof buf, "the %.2f x (sum of the probabilities) most probable residues, at least %.2f of them "
             "and one", rule.count, rule.min_share);
  else if (rule.relative > 0)
    snprintf(buf, sizeof buf, "probability %.4f x the chain's highest or above, at least %.2f of the residues and one",
             rule.relative, rule.min_share);
  else
    snprintf(buf, sizeof buf, "probability %.4f or above, at least %.2f of the residues and one", rule.theta,
             rule.min_share);
  return buf;
}

namespace {

const double grid_min_share[] = {0.0, 0.02, 0.04, 0.06, 0.08, 0.10, 0.15};

// A chain as the rules see it: every rule calls its most probable residues,
// so how many it calls settles its confusion.
struct RankedChain {
  int n = 0, npos = 0, unmatched = 0;
  std::vector<int> tp;  // [k]: the binding residues among the k most probable
  Confusion of(int k) const {
    Confusion c;
    c.tp = tp[k], c.fp = k - tp[k], c.fn = npos - tp[k] + unmatched, c.tn = n - k - (npos - tp[k]);
    return c;
  }
};

// How many residues rule calls before its least share (the calls are a
// prefix of order).
int base_count(const std::vector<double>& prob, const std::vector<int>& order, const CallRule& rule) {
  CallRule bare = rule;
  bare.min_share = 0;
  const std::vector<char> pred = call_residues(prob, order, bare);
  int k = 0;
  while (k < static_cast<int>(order.size()) && pred[order[k]]) ++k;
  return k;
}

}  // namespace

std::vector<CallRule> base_rules() {
  std::vector<CallRule> bases;
  for (int t = 1; t < 80; ++t) bases.push_back({0.0125 * t, 0.0});
  for (int c = 1; c <= 30; ++c) bases.push_back({0.0, 0.1 * c});
  for (int t = 1; t < 40; ++t) bases.push_back({0.0, 0.0, 0.0, 0.025 * t});
  for (int t = 1; t <= 30; ++t) bases.push_back({0.0, 0.0, 0.0, 0.0, 0.1 * t});
  return bases;
}

std::vector<CallRule> rule_grid() {
  std::vector<CallRule> grid;
  for (double share : grid_min_share)
    for (CallRule r : base_rules()) {
      r.min_share = share;
      grid.push_back(r);
    }
  return grid;
}

CallRule fit_rule(const std::vector<QueryRow>& qs, const std::vector<std::vector<double>>& prob,
                  const std::function<bool(size_t)>& use) {
  std::vector<std::vector<int>> order(qs.size());
  std::vector<RankedChain> ranked(qs.size());
  for (size_t i = 0; i < qs.size(); ++i) {
    if (!use(i)) continue;
    order[i] = by_probability(prob[i]);
    RankedChain& c = ranked[i];
    c.n = qs[i].nres, c.unmatched = qs[i].unmatched;
    c.tp.assign(c.n + 1, 0);
    for (int k = 0; k < c.n; ++k) c.tp[k + 1] = c.tp[k] + qs[i].truth[order[i][k]];
    c.npos = c.tp[c.n];
  }
  const std::vector<CallRule> bases = base_rules();
  std::vector<std::vector<int>> called(bases.size(), std::vector<int>(qs.size(), 0));
  for (size_t b = 0; b < bases.size(); ++b)
    for (size_t i = 0; i < qs.size(); ++i)
      if (use(i)) called[b][i] = base_count(prob[i], order[i], bases[b]);
  CallRule best;
  double best_sum = -1e300;
  for (double share : grid_min_share)
    for (size_t b = 0; b < bases.size(); ++b) {
      double sum = 0;
      for (size_t i = 0; i < qs.size(); ++i) {
        if (!use(i)) continue;
        const RankedChain& c = ranked[i];
        // As call_residues counts: at least the share, and one.
        const int nmin = c.n == 0 ? 0 : std::max(1, static_cast<int>(std::lround(share * c.n)));
        sum += c.of(std::min(c.n, std::max(nmin, called[b][i]))).mcc();
      }
      if (sum > best_sum) {
        best_sum = sum, best = bases[b];
        best.min_share = share;
      }
    }
  return best;
}

double Combination::probability(const std::vector<double>& x) const { return logistic(dot(beta, x)); }

Combination fit_combination(const std::vector<QueryRow>& qs, const Features& x, const std::vector<char>& keep,
                            const std::function<bool(size_t)>& use) {
  Combination c;
  Rows rows;
  std::vector<char> y;
  std::vector<double> w;
  for (size_t i = 0; i < qs.size(); ++i) {
    if (!use(i)) continue;
    for (int r = 0; r < qs[i].nres; ++r) {
      std::vector<double> v;
      for (int k = 0; k < ncall_features; ++k)
        if (keep[k]) v.push_back(x[i][r][k]);
      rows.push_back(std::move(v));
      y.push_back(qs[i].truth[r]);
      w.push_back(chain_weight(qs[i]));
    }
  }
  const std::vector<double> beta = fit_logistic(rows, y, w, 1.0);
  c.beta.assign(ncall_features, 0.0);
  for (int k = 0, j = 0; k < ncall_features; ++k)
    if (keep[k]) c.beta[k] = beta[j++];
  std::vector<std::vector<double>> prob(qs.size());
  for (size_t i = 0; i < qs.size(); ++i)
    if (use(i)) {
      prob[i].resize(qs[i].nres);
      for (int r = 0; r < qs[i].nres; ++r) prob[i][r] = c.probability(x[i][r]);
    }
  for (int with = 0; with < 2; ++with)
    c.rule[with] = fit_rule(qs, prob, [&](size_t i) { return use(i) && qs[i].has_hit() == (with == 1); });
  return c;
}

namespace {

// The terms kept: intercept, template features, structure and neighbours
// as listed; then the weak templates' terms: none, the shares, or all.
std::vector<char> keep(std::vector<char> first, int weak) {
  static_assert(ncall_features == 1 + ntemplate_features + nstructure_features + nweak_features);
  // 1: the weak templates' shares; 2: all their terms.
  const char of[3][nweak_features] = {{0, 0, 0, 0, 0}, {1, 0, 0, 1, 1}, {1, 1, 1, 1, 1}};
  for (int k = 0; k < nweak_features; ++k) first.push_back(of[weak][k]);
  first.resize(ncall_features, 0);
  return first;
}

const std::vector<char> everything = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

}  // namespace

std::vector<char> every_call_feature() { return keep(everything, 2); }

FinalCombination compare_combinations(const Context& cx, const std::vector<Features>& x_of_fold, bool have_structure) {
  const std::vector<QueryRow>& qs = *cx.qs;
  struct Variant {
    const char* name;
    std::vector<char> keep;
    bool final = false;  // the combination rnapredict takes
  };
  // Which evidence adds what: the template's alone, then with the
  // neighbours, the weak templates and the structure predictor.
  std::vector<Variant> variants = {
      {"template consensus", keep({1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 0)},
      {"template evidence", keep({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}, 0)},
      {"template evidence and neighbours", keep({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 0, 0, 0}, 0)},
      {"template evidence, neighbours and weak templates", keep({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 0, 0, 0}, 2),
       !have_structure},
  };
  if (have_structure) {
    variants.push_back({"structure alone", keep({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}, 0)});
    variants.push_back({"structure and neighbours", keep({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 1, 0}, 0)});
    variants.push_back({"template + structure", keep({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}, 0)});
    variants.push_back({"template + structure + neighbours", keep(everything, 0)});
    variants.push_back({"template + structure + neighbours + weak shares", keep(everything, 1)});
    variants.push_back({"template + structure + neighbours + weak templates", keep(everything, 2), true});
  }
  FinalCombination out;
  out.outcome.resize(qs.size());
  out.prob.resize(qs.size());
  out.predicted.resize(qs.size());
  for (const Variant& v : variants) {
    Outcome o(qs.size());
    for (int f = 0; f < 5; ++f) {
      const Combination c = fit_combination(qs, x_of_fold[f], v.keep, [&](size_t i) { return cx.fold[i] != f; });
      for (size_t i = 0; i < qs.size(); ++i) {
        if (cx.fold[i] != f) continue;
        std::vector<double> prob(qs[i].nres);
        for (int r = 0; r < qs[i].nres; ++r) prob[r] = c.probability(x_of_fold[f][i][r]);
        const std::vector<char> pred = call_residues(prob, c.rule[qs[i].has_hit()]);
        o[i] = confusion(qs[i], pred);
        if (v.final) out.prob[i] = prob, out.predicted[i] = pred, out.outcome[i] = o[i];
      }
    }
    print_detail((std::string("Calibrated per-residue probability, ") + v.name + (v.final ? " [the logistic combination: rnapredict's without the call trees]" : "") +
                  " (logistic regression and call rule fitted on the training folds):").c_str(),
                 qs, o, *cx.s);
    const Combination all = fit_combination(qs, x_of_fold[5], v.keep, [](size_t) { return true; });
    if (v.final) out.all = all;
    printf("  fitted on all chains: called with a template: %s; without: %s; weights:\n", rule_text(all.rule[1]).c_str(),
           rule_text(all.rule[0]).c_str());
    for (int k = 0; k < ncall_features; ++k)
      if (v.keep[k]) printf("    %-30s %+.10g\n", call_feature_names[k], all.beta[k]);
  }
  return out;
}

}  // namespace loo_sites
