#include "training/call/methods.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

namespace loo_sites {

const char* const source_names[nsource] = {"contact", "transfer", "transfer:", "both", "agreed", "wide"};
Source source_of(int s) {
  static const Source m[nsource] = {Source::contact, Source::transfer, Source::transfer,
                                    Source::both,    Source::agreed,   Source::wide};
  return m[s];
}

const RankSpec rank_specs[] = {
    {"TM-score", Ranking::tm, 1},
    {"energy", Ranking::energy, 1},
    {"energy/contact", Ranking::energy_per_contact, 1},
    {"tolerant 2.5", Ranking::tolerant, 0},
    {"tolerant 3.0", Ranking::tolerant, 1},
    {"tolerant 3.5", Ranking::tolerant, 2},
    {"trimmed 2.5", Ranking::trimmed, 0},
    {"trimmed 3.0", Ranking::trimmed, 1},
    {"trimmed 3.5", Ranking::trimmed, 2},
    {"combined", Ranking::combined, 1},
};
constexpr int nrank = sizeof rank_specs / sizeof rank_specs[0];

std::vector<HitEvidence> view(const QueryRow& q, int clash, int source) {
  std::vector<HitEvidence> v;
  v.reserve(q.hits.size());
  for (const HitRow& h : q.hits) {
    v.push_back(h.ev);
    v.back().tolerant_energy = h.tolerant[clash];
    v.back().trimmed_energy = h.trimmed[clash];
    if (source == 2) v.back().transfer = h.transfer_close;
  }
  return v;
}

namespace {

// The consensus grid: k hits, the weight's power, the threshold.
const int grid_k[] = {1, 2, 3, 4, 5, 7, 10, 15, 20, 30, 0};
const double grid_power[] = {0, 1, 2, 4, 8};
constexpr int nk = sizeof grid_k / sizeof grid_k[0];
constexpr int npower = sizeof grid_power / sizeof grid_power[0];
constexpr int ntheta = 19;  // 0.05 .. 0.95
double theta_of(int t) { return 0.05 * (t + 1); }
constexpr int ngrid = nk * npower * ntheta;

ConsensusParams params_of(int cell) {
  return {grid_k[cell / (npower * ntheta)], grid_power[cell / ntheta % npower], theta_of(cell % ntheta)};
}

// Per query with a hit, the MCC of every cell of the grid.
std::vector<std::vector<float>> grid_mcc(const std::vector<QueryRow>& qs, Ranking rank, int clash, int source,
                                         const std::vector<RankWeights>& w_of_query) {
  std::vector<std::vector<float>> out(qs.size());
  for (size_t i = 0; i < qs.size(); ++i) {
    const QueryRow& q = qs[i];
    if (!q.has_hit()) continue;
    out[i].assign(ngrid, 0.0f);
    const std::vector<HitEvidence> hits = view(q, clash, source);
    const RankWeights& w = w_of_query[i];
    const std::vector<int> order = rank_hits(hits, rank, q.nres, w);
    for (int a = 0; a < nk; ++a)
      for (int b = 0; b < npower; ++b) {
        if (grid_k[a] == 1 && b > 0) {  // one hit: the power changes nothing
          std::copy_n(out[i].begin() + a * npower * ntheta, ntheta, out[i].begin() + (a * npower + b) * ntheta);
          continue;
        }
        const std::vector<double> c = consensus(hits, order, rank, q.nres, source_of(source), grid_k[a],
                                                grid_power[b], w);
        // Residues by the highest threshold they pass.
        double tp[ntheta + 1] = {}, fp[ntheta + 1] = {};
        double npos = q.unmatched;
        for (int r = 0; r < q.nres; ++r) {
          npos += q.truth[r];
          const int m = std::min(ntheta, static_cast<int>(std::floor((c[r] + 1e-9) / 0.05)));
          if (m > 0) (q.truth[r] ? tp : fp)[m] += 1;
        }
        const double n = q.nres + q.unmatched;
        double ctp = 0, cfp = 0;
        for (int t = ntheta - 1; t >= 0; --t) {
          ctp += tp[t + 1], cfp += fp[t + 1];
          Confusion cf{ctp, cfp, npos - ctp, n - npos - cfp};
          out[i][(a * npower + b) * ntheta + t] = static_cast<float>(cf.mcc());
        }
      }
  }
  return out;
}

int best_cell(const std::vector<std::vector<float>>& g, const std::function<bool(size_t)>& use) {
  std::vector<double> sum(ngrid, 0.0);
  for (size_t i = 0; i < g.size(); ++i)
    if (!g[i].empty() && use(i))
      for (int c = 0; c < ngrid; ++c) sum[c] += g[i][c];
  return static_cast<int>(std::max_element(sum.begin(), sum.end()) - sum.begin());
}

// The combined ranking fitted on some queries: least squares of each hit's
// MCC on rank_terms within its query (terms and MCC less the query's means,
// every query weighing the same), the bias putting the scores on the MCC's scale.
RankWeights fit_ranking(const std::vector<QueryRow>& qs, const std::function<bool(size_t)>& use, int source) {
  Rows x;
  std::vector<double> y, w;
  std::vector<double> raw_mean(nrank_terms, 0.0);
  double ymean = 0, wsum = 0;
  for (size_t i = 0; i < qs.size(); ++i) {
    if (!use(i)) continue;
    const std::vector<HitEvidence> hits = view(qs[i], 1, source);
    Rows qx;
    std::vector<double> qy;
    for (const HitEvidence& h : hits) {
      if (h.contact.empty()) continue;
      const auto t = rank_terms(h, qs[i].nres);
      qx.emplace_back(t.begin(), t.end());
      qy.push_back(confusion_of(qs[i], predicted_residues(h, source_of(source))).mcc());
    }
    if (qx.empty()) continue;
    std::vector<double> mx(nrank_terms, 0.0);
    double my = 0;
    for (size_t h = 0; h < qx.size(); ++h) {
      for (int k = 0; k < nrank_terms; ++k) mx[k] += qx[h][k] / qx.size();
      my += qy[h] / qx.size();
    }
    for (size_t h = 0; h < qx.size(); ++h) {
      std::vector<double> d(nrank_terms);
      for (int k = 0; k < nrank_terms; ++k) d[k] = qx[h][k] - mx[k];
      x.push_back(d);
      y.push_back(qy[h] - my);
      w.push_back(1.0 / qx.size());
      for (int k = 0; k < nrank_terms; ++k) raw_mean[k] += qx[h][k] / qx.size();
      ymean += qy[h] / qx.size();
      wsum += 1.0 / qx.size();
    }
  }
  RankWeights rw;
  if (x.empty()) return rw;
  // Standardised terms, so that one ridge suits them all.
  std::vector<double> sd(nrank_terms, 0.0);
  for (size_t r = 0; r < x.size(); ++r)
    for (int k = 0; k < nrank_terms; ++k) sd[k] += w[r] * x[r][k] * x[r][k] / wsum;
  for (double& v : sd) v = v > 0 ? std::sqrt(v) : 1.0;
  for (auto& row : x)
    for (int k = 0; k < nrank_terms; ++k) row[k] /= sd[k];
  const std::vector<double> beta = fit_least_squares(x, y, w, 1e-3 * wsum);
  rw.bias = ymean / wsum;
  for (int k = 0; k < nrank_terms; ++k) {
    rw.w[k] = beta[k] / sd[k];
    rw.bias -= rw.w[k] * raw_mean[k] / wsum;
  }
  return rw;
}

Outcome predict_with(const Context& cx, Ranking rank, int clash, int source, const std::vector<RankWeights>& w,
                     const std::vector<ConsensusParams>& p) {
  Outcome o(cx.qs->size());
  for (size_t i = 0; i < cx.qs->size(); ++i) {
    const QueryRow& q = (*cx.qs)[i];
    if (!q.has_hit()) {
      o[i] = confusion_of(q, {});
      continue;
    }
    const std::vector<HitEvidence> hits = view(q, clash, source);
    const std::vector<int> order = rank_hits(hits, rank, q.nres, w[i]);
    const std::vector<double> c = consensus(hits, order, rank, q.nres, source_of(source), p[i].k, p[i].power, w[i]);
    std::vector<char> pred(q.nres);
    for (int r = 0; r < q.nres; ++r) pred[r] = c[r] + 1e-9 >= p[i].theta;
    o[i] = confusion(q, pred);
  }
  return o;
}

// A ranking and a source, as its top-1 model and as the consensus of its
// best hits.
std::vector<MethodResult> evaluate_methods(const Context& cx, int ri, int source) {
  const RankSpec& rs = rank_specs[ri];
  const std::vector<QueryRow>& qs = *cx.qs;
  const int top1 = 9;  // k = 1, power 0, threshold 0.5
  std::vector<MethodResult> out(2);
  for (int c = 0; c < 2; ++c) {
    out[c].name = std::string(rs.name) + " / " + source_names[source] + (c ? " / consensus" : " / top 1");
    out[c].rank = ri, out[c].source = source, out[c].consensus = c == 1;
  }
  std::vector<std::vector<float>> fixed;
  if (rs.rank != Ranking::combined) fixed = grid_mcc(qs, rs.rank, rs.clash, source, std::vector<RankWeights>(qs.size()));
  // fold 5: all chains
  for (int f = 0; f <= 5; ++f) {
    const auto use = [&](size_t i) { return f == 5 || cx.fold[i] != f; };
    RankWeights rw;
    std::vector<std::vector<float>> fitted;
    if (rs.rank == Ranking::combined) {
      rw = fit_ranking(qs, use, source);
      fitted = grid_mcc(qs, rs.rank, rs.clash, source, std::vector<RankWeights>(qs.size(), rw));
    }
    const auto& g = rs.rank == Ranking::combined ? fitted : fixed;
    for (int c = 0; c < 2; ++c) {
      const int cell = c ? best_cell(g, use) : top1;
      double sum = 0;
      size_t n = 0;
      for (size_t i = 0; i < qs.size(); ++i)
        if (use(i)) sum += g[i].empty() ? 0.0 : g[i][cell], ++n;
      MethodResult& m = out[c];
      if (f == 5) {
        m.all_weights = rw, m.all_params = params_of(cell), m.all_score = n ? sum / n : 0;
      } else {
        m.fold_weights[f] = rw, m.fold_params[f] = params_of(cell), m.train_score[f] = n ? sum / n : 0;
      }
    }
  }
  for (MethodResult& m : out) {
    std::vector<RankWeights> w(qs.size());
    std::vector<ConsensusParams> p(qs.size());
    for (size_t i = 0; i < qs.size(); ++i) w[i] = m.fold_weights[cx.fold[i]], p[i] = m.fold_params[cx.fold[i]];
    m.outcome = predict_with(cx, rs.rank, rs.clash, source, w, p);
  }
  return out;
}

}  // namespace

SiteMethod site_method(const MethodResult& m, const RankWeights& w, const ConsensusParams& p) {
  return {rank_specs[m.rank].rank, source_of(m.source), p.k, p.power, w};
}

const MethodResult& MethodChoice::find(int rank, int source, bool consensus) const {
  for (const MethodResult& m : methods)
    if (m.rank == rank && m.source == source && m.consensus == consensus) return m;
  return methods[0];
}

bool rnapredict_takes(const MethodResult& m) {
  return rank_specs[m.rank].rank == Ranking::combined && clash_cutoffs[rank_specs[m.rank].clash] == default_clash_distance &&
         source_of(m.source) == Source::contact;
}

MethodChoice compare_methods(const Context& cx, int nthreads, bool takeable) {
  const std::vector<QueryRow>& qs = *cx.qs;
  const Setup& s = *cx.s;
  MethodChoice c;
  // Every method, top 1 and consensus.
  std::vector<std::vector<MethodResult>> pairs(nrank * nsource);
  for_each_query(pairs.size(), nthreads,
                 [&](size_t k) { pairs[k] = evaluate_methods(cx, static_cast<int>(k) / nsource, k % nsource); });
  std::vector<MethodResult>& methods = c.methods;
  for (auto& p : pairs)
    for (MethodResult& m : p) methods.push_back(std::move(m));
  printf("\nTemplate evidence by method (out of fold; consensus k, power and threshold fitted on the training folds;"
         " the last columns as fitted on all chains)\n");
  printf("  %-42s %8s %8s %8s %8s %6s  %s\n", "ranking / source / call", "mean", "median", "mean", "median", "cover",
         "k power theta");
  printf("  %-42s %17s %17s\n", "", "with a template", "all queries");
  for (const MethodResult& m : methods) {
    Scores all, with;
    for (size_t i = 0; i < qs.size(); ++i) {
      all.add(m.outcome[i]);
      if (qs[i].has_hit()) with.add(m.outcome[i]);
    }
    printf("  %-42s %8.3f %8.3f %8.3f %8.3f %5.1f%%", m.name.c_str(), mean(with.mcc), median(with.mcc), mean(all.mcc),
           median(all.mcc), 100.0 * all.npredicted / std::max<size_t>(qs.size(), 1));
    if (m.consensus) printf("  %d %g %.2f", m.all_params.k, m.all_params.power, m.all_params.theta);
    printf("\n");
  }

  // The method chosen by the training folds of each fold.
  c.chosen.resize(qs.size());
  const auto choosable = [&](size_t k) { return !takeable || rnapredict_takes(methods[k]); };
  int first = 0;
  while (takeable && first + 1 < static_cast<int>(methods.size()) && !choosable(first)) ++first;
  c.all = first;
  for (int f = 0; f < 5; ++f) {
    int best = first;
    for (size_t k = 0; k < methods.size(); ++k)
      if (choosable(k) && methods[k].train_score[f] > methods[best].train_score[f]) best = static_cast<int>(k);
    c.of_fold[f] = best;
    for (size_t i = 0; i < qs.size(); ++i)
      if (cx.fold[i] == f) c.chosen[i] = methods[best].outcome[i];
  }
  for (size_t k = 0; k < methods.size(); ++k)
    if (choosable(k) && methods[k].all_score > methods[c.all].all_score) c.all = static_cast<int>(k);
  printf("\nThe method each fold's training folds choose:");
  for (int f = 0; f < 5; ++f) printf(" fold %d: %s;", f, methods[c.of_fold[f]].name.c_str());
  printf("\nOn all chains: %s (k %d, power %g, threshold %.2f)\n", methods[c.all].name.c_str(),
         methods[c.all].all_params.k, methods[c.all].all_params.power, methods[c.all].all_params.theta);
  print_detail("Rank 1 by TM-score, contact (TM-score ranking):", qs, c.find(0, 0, false).outcome, s);
  print_detail("Rank 1 by energy, contact (rnapredict today):", qs, c.find(1, 0, false).outcome, s);
  print_detail("The template method chosen by cross-validation (nested: chosen on each fold's training folds):", qs,
               c.chosen, s);
  return c;
}

}  // namespace loo_sites
