#include "training/call/report.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

namespace loo_sites {

Confusion confusion(const QueryRow& q, const std::vector<char>& predicted) {
  Confusion c;
  for (int r = 0; r < q.nres; ++r) c.add(predicted[r], q.truth[r]);
  c.fn += q.unmatched;
  return c;
}

Confusion confusion_of(const QueryRow& q, const std::vector<int>& residues) {
  std::vector<char> p(q.nres, 0);
  for (int r : residues)
    if (r >= 0 && r < q.nres) p[r] = 1;
  return confusion(q, p);
}

void Scores::add(const Confusion& c) {
  mcc.push_back(c.mcc());
  if (c.tp + c.fp > 0) precision.push_back(c.precision()), ++npredicted;
  recall.push_back(c.recall());
}

namespace {

// Sites of fewer binding residues than this are small.
constexpr int small_site = 20;

const char* const bin_names[4] = {"none", "0.40-0.50", "0.50-0.70", ">=0.70"};
int tm_bin(double tm) { return tm <= 0 ? 0 : tm < 0.5 ? 1 : tm < 0.7 ? 2 : 3; }

void print_scores_line(const char* what, const Scores& s) {
  printf("  %-22s %5zu  %7.3f  %7.3f  %7.3f  %7.3f  %7.1f%%\n", what, s.mcc.size(), mean(s.mcc), median(s.mcc),
         mean(s.precision), mean(s.recall), s.mcc.empty() ? 0.0 : 100.0 * s.npredicted / s.mcc.size());
}

}  // namespace

void print_detail(const char* title, const std::vector<QueryRow>& qs, const Outcome& o, const Setup& s) {
  printf("\n%s\n  %-22s %5s  %7s  %7s  %7s  %7s  %8s\n", title, "queries", "n", "meanMCC", "medMCC", "prec", "recall",
         "coverage");
  Scores all, with, bins[4], folds[5], sizes[2];
  // How many it calls against how many bind, by the size of the true site.
  std::vector<double> ratio[2];
  for (size_t i = 0; i < qs.size(); ++i) {
    all.add(o[i]);
    if (qs[i].has_hit()) with.add(o[i]);
    bins[tm_bin(qs[i].best_tm)].add(o[i]);
    folds[s.chains[qs[i].chain].fold].add(o[i]);
    const double ntrue = o[i].tp + o[i].fn;
    const int large = ntrue >= small_site;
    sizes[large].add(o[i]);
    if (ntrue > 0) ratio[large].push_back((o[i].tp + o[i].fp) / ntrue);
  }
  print_scores_line("all", all);
  print_scores_line("with a template", with);
  for (int b = 0; b < 4; ++b) print_scores_line((std::string("best TM ") + bin_names[b]).c_str(), bins[b]);
  print_scores_line(("site < " + std::to_string(small_site)).c_str(), sizes[0]);
  print_scores_line(("site >= " + std::to_string(small_site)).c_str(), sizes[1]);
  std::vector<double> fold_means;
  for (int f = 0; f < 5; ++f) {
    print_scores_line(("fold " + std::to_string(f)).c_str(), folds[f]);
    fold_means.push_back(mean(folds[f].mcc));
  }
  printf("  fold spread of the mean MCC: %.3f to %.3f\n", *std::min_element(fold_means.begin(), fold_means.end()),
         *std::max_element(fold_means.begin(), fold_means.end()));
  printf("  called / binding residues: mean %.2f (median %.2f) on sites < %d, %.2f (median %.2f) on the larger\n",
         mean(ratio[0]), median(ratio[0]), small_site, mean(ratio[1]), median(ratio[1]));
}

double chain_weight(const QueryRow& q) { return 300.0 / std::max(q.nres, 1); }

void for_each_query(size_t n, int nthreads, const std::function<void(size_t)>& f) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < n;) f(i);
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < nthreads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
}

}  // namespace loo_sites
