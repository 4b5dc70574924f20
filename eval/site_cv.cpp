// Out-of-fold evaluation of the structure-based site predictor: the chains
// of the complexes (as rnalib makes them) go to five folds that keep PDB
// entries and homologs (> 30 % identity in TMalign's table) together; each
// fold is predicted by a model trained on the other four, its threshold
// chosen on those four alone. The L2 penalty is the best of those given by
// the mean MCC over all chains; --ablate retrains without each group of
// features in turn.
//
//   site_cv [-j N] [-o TSV] [--table TSV.gz] [--cache TSV] [--l2 LIST] [--ablate] [COMPLEX...]
//
// Complexes default to the shared set. The table goes to standard output;
// -o writes every residue's out-of-fold probability.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "eval/lib/shared_set.h"
#include "training/tmalign_table.h"
#include "app/cli.h"
#include "sites/training_chains.h"
#include "sites/structure_model.h"
#include "types/restype.h"

namespace {

constexpr int nfolds = 5;

struct ChainResult {
  Confusion c;
  double mcc = 0.0, precision = NAN, recall = 0.0;
};

struct CvResult {
  double l2 = 0.0;
  std::vector<double> p;               // per chain, per residue: out of fold
  std::vector<ChainResult> chains;
  std::array<double, nfolds> threshold{};
};

// Everything one run of the evaluation needs.
struct Setup {
  std::vector<SiteTrainingChain> chains;
  std::vector<int> fold;
  std::vector<size_t> first;  // the first row of each chain in the out-of-fold vector
  size_t nrows = 0;
  int nthreads = 1;
};

ChainResult score_chain(const SiteTrainingChain& ch, const double* p, double threshold) {
  ChainResult r;
  for (size_t i = 0; i < ch.truth.size(); ++i) {
    const bool pred = p[i] >= threshold;
    if (ch.truth[i]) ++(pred ? r.c.tp : r.c.fn);
    else ++(pred ? r.c.fp : r.c.tn);
  }
  r.mcc = mcc(r.c);
  if (r.c.tp + r.c.fp > 0) r.precision = static_cast<double>(r.c.tp) / static_cast<double>(r.c.tp + r.c.fp);
  if (r.c.tp + r.c.fn > 0) r.recall = static_cast<double>(r.c.tp) / static_cast<double>(r.c.tp + r.c.fn);
  return r;
}

CvResult cross_validate(const Setup& s, double l2, const std::vector<bool>& use) {
  CvResult out;
  out.l2 = l2;
  out.p.assign(s.nrows, 0.0);
  out.chains.resize(s.chains.size());
  std::atomic<int> next{0};
  auto work = [&] {
    for (int f; (f = next++) < nfolds;) {
      std::vector<bool> train(s.chains.size());
      for (size_t k = 0; k < s.chains.size(); ++k) train[k] = s.fold[k] != f;
      const SiteModel m = train_site_model(site_set(s.chains, train), l2, use);
      out.threshold[f] = m.threshold;
      for (size_t k = 0; k < s.chains.size(); ++k) {
        if (train[k]) continue;
        const std::vector<double> p = probabilities(m, s.chains[k].features);
        std::copy(p.begin(), p.end(), out.p.begin() + static_cast<long>(s.first[k]));
        out.chains[k] = score_chain(s.chains[k], p.data(), m.threshold);
      }
    }
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < std::min(s.nthreads, nfolds); ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  return out;
}

double mean_of(const std::vector<double>& v) {
  double s = 0.0;
  size_t n = 0;
  for (double x : v)
    if (!std::isnan(x)) s += x, ++n;
  return n ? s / static_cast<double>(n) : NAN;
}

double median_of(std::vector<double> v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// The area under the ROC curve of all residues pooled (ties count half).
double pooled_auc(const std::vector<double>& p, const std::vector<unsigned char>& y) {
  std::vector<size_t> order(p.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return p[a] < p[b]; });
  double rank_sum = 0.0, npos = 0.0;
  for (size_t i = 0; i < order.size();) {
    size_t j = i;
    while (j < order.size() && p[order[j]] == p[order[i]]) ++j;
    const double rank = 0.5 * static_cast<double>(i + j - 1) + 1.0;
    for (size_t k = i; k < j; ++k)
      if (y[order[k]]) rank_sum += rank, npos += 1;
    i = j;
  }
  const double nneg = static_cast<double>(p.size()) - npos;
  return npos > 0 && nneg > 0 ? (rank_sum - npos * (npos + 1) / 2) / (npos * nneg) : NAN;
}

struct Summary {
  size_t nchains = 0, npredicted = 0;
  double mean_mcc = NAN, median_mcc = NAN, precision = NAN, recall = NAN, auc = NAN;
};

Summary summarise(const Setup& s, const CvResult& r, int fold) {
  Summary out;
  std::vector<double> mccs, precisions, recalls, p;
  std::vector<unsigned char> y;
  for (size_t k = 0; k < s.chains.size(); ++k) {
    if (fold >= 0 && s.fold[k] != fold) continue;
    const ChainResult& c = r.chains[k];
    mccs.push_back(c.mcc);
    precisions.push_back(c.precision);
    recalls.push_back(c.recall);
    out.npredicted += c.c.tp + c.c.fp > 0;
    p.insert(p.end(), r.p.begin() + static_cast<long>(s.first[k]),
             r.p.begin() + static_cast<long>(s.first[k] + s.chains[k].truth.size()));
    y.insert(y.end(), s.chains[k].truth.begin(), s.chains[k].truth.end());
  }
  out.nchains = mccs.size();
  out.mean_mcc = mean_of(mccs);
  out.median_mcc = median_of(mccs);
  out.precision = mean_of(precisions);
  out.recall = mean_of(recalls);
  out.auc = pooled_auc(p, y);
  return out;
}

void print_row(const char* label, const Summary& s, const std::string& extra) {
  printf("%-10s %7zu %9zu %8.3f %8.3f %9.3f %7.3f %7.3f%s\n", label, s.nchains, s.npredicted, s.mean_mcc,
         s.median_mcc, s.precision, s.recall, s.auc, extra.c_str());
}

void write_tsv(const std::string& path, const Setup& s, const CvResult& r) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f) die("site_cv: cannot write %s: %s\n", path.c_str(), strerror(errno));
  fprintf(f, "#chain\tresidue\ttruth\tstructure\n");
  for (size_t k = 0; k < s.chains.size(); ++k)
    for (size_t i = 0; i < s.chains[k].truth.size(); ++i)
      fprintf(f, "%s\t%s\t%d\t%.6f\n", s.chains[k].name.c_str(), s.chains[k].labels[i].c_str(), s.chains[k].truth[i],
              r.p[s.first[k] + i]);
  if (ferror(f) | fclose(f)) die("site_cv: cannot write %s: %s\n", path.c_str(), strerror(errno));
}

// Unordered pairs of chains with a row neither way: their homology is unknown.
size_t missing_pairs(const std::vector<std::string>& names, const PairTable& pairs) {
  size_t n = 0;
  for (size_t a = 0; a < names.size(); ++a)
    for (size_t b = a + 1; b < names.size(); ++b)
      if (!pairs.count({names[a], names[b]}) && !pairs.count({names[b], names[a]})) ++n;
  return n;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine cl({"site_cv", "site_cv [-j N] [-o TSV] [--table TSV.gz] [--cache TSV] [--l2 LIST] [--ablate] [COMPLEX...]",
                  "Out-of-fold evaluation of the structure-based site predictor over homology-grouped folds.",
                  "the tables: per L2 penalty, per fold, and with --ablate per group of features left out",
                  reports_gemmi});
  const std::string shared_dir = std::string(RNA_PRDB_DIR) + "../";
  std::string out_tsv, table = shared_dir + "prdb288-tmalign.tsv.gz", cache = default_tmalign_cache();
  std::string l2_list = "1,10,100,1000,10000";
  std::vector<std::string> paths;
  bool ablate = false;
  Setup s;
  CLI::App& app = cl.app();
  cl.add_jobs(s.nthreads);
  app.add_option("-o", out_tsv, "write the out-of-fold probability of every residue")->type_name("TSV")->default_str("none");
  app.add_option("--table", table, "TMalign's table between the chains")->type_name("TSV.gz")->default_str(table);
  app.add_option("--cache", cache, "the cache of the rows the table lacks")->type_name("TSV")->default_str(cache);
  app.add_option("--l2", l2_list, "the L2 penalties to compare, separated by commas")->type_name("LIST")->default_str(l2_list);
  app.add_flag("--ablate", ablate, "also retrain without each group of features");
  app.add_option("COMPLEX", paths, "the complexes (default: the shared set)");
  cl.parse(argc, argv);
  std::vector<double> l2s;
  for (const std::string& w : split_at(l2_list, ',')) {
    char* end = nullptr;
    const double v = strtod(w.c_str(), &end);
    if (w.empty() || *end || !(v >= 0)) cl.usage_error("--l2: not a list of penalties: " + l2_list);
    l2s.push_back(v);
  }
  if (paths.empty()) paths = shared_complexes();
  if (paths.empty()) die("site_cv: no complexes given and the shared set is not there (%s)\n", RNA_PRDB_DIR);

  const auto t0 = std::chrono::steady_clock::now();
  s.chains = read_site_chains(paths, s.nthreads);
  const double t_features = seconds_since(t0);
  if (s.chains.size() < static_cast<size_t>(nfolds))
    die("site_cv: %zu chains of a complex that touch its RNA; %d folds need at least %d\n", s.chains.size(), nfolds, nfolds);
  std::vector<std::string> names;
  for (const SiteTrainingChain& c : s.chains) {
    s.first.push_back(s.nrows);
    s.nrows += c.truth.size();
    names.push_back(c.name);
  }
  const PairTable pairs = load_pairs(table, cache);
  s.fold = homology_folds(names, pairs, nfolds);
  const size_t npairs = names.size() * (names.size() - 1) / 2, nmissing = missing_pairs(names, pairs);
  fprintf(stderr, "site_cv: %zu chains of %zu complexes, %zu residues; features in %.1f s\n", s.chains.size(),
          paths.size(), s.nrows, t_features);
  if (nmissing)
    fprintf(stderr, "site_cv: %zu of %zu pairs of chains have no TMalign row in the table or the cache; "
            "homologs among them may share no fold\n", nmissing, npairs);

  printf("Out-of-fold, %d homology-grouped folds, %zu chains; MCC, precision, recall: means over chains "
         "(precision over those with a prediction); AUC: residues pooled\n\n", nfolds, s.chains.size());
  printf("%-10s %7s %9s %8s %8s %9s %7s %7s\n", "L2", "chains", "predicted", "mean_MCC", "med_MCC", "precision",
         "recall", "AUC");
  CvResult best;
  double best_mcc = -2.0;
  for (double l2 : l2s) {
    CvResult r = cross_validate(s, l2, {});
    const Summary sum = summarise(s, r, -1);
    char label[32];
    snprintf(label, sizeof label, "%g", l2);
    print_row(label, sum, "");
    if (sum.mean_mcc > best_mcc) best_mcc = sum.mean_mcc, best = std::move(r);
  }

  printf("\nPer fold at L2 %g (threshold chosen on the other folds):\n\n", best.l2);
  printf("%-10s %7s %9s %8s %8s %9s %7s %7s %9s\n", "fold", "chains", "predicted", "mean_MCC", "med_MCC", "precision",
         "recall", "AUC", "threshold");
  std::vector<double> fold_means;
  for (int f = 0; f < nfolds; ++f) {
    const Summary sum = summarise(s, best, f);
    fold_means.push_back(sum.mean_mcc);
    char label[16], extra[32];
    snprintf(label, sizeof label, "%d", f + 1);
    snprintf(extra, sizeof extra, " %9.3f", best.threshold[f]);
    print_row(label, sum, extra);
  }
  print_row("all", summarise(s, best, -1), "");
  const auto [lo, hi] = std::minmax_element(fold_means.begin(), fold_means.end());
  printf("spread of the folds' mean MCC: %.3f to %.3f\n", *lo, *hi);

  if (ablate) {
    // Each group goes with its neighbourhood averages; then the averages alone, by radius.
    const std::vector<std::string>& names = site_feature_names();
    const std::vector<std::string>& groups = site_feature_groups();
    std::vector<std::pair<std::string, std::vector<bool>>> cuts;
    for (const std::string& g : groups) {
      if (std::any_of(cuts.begin(), cuts.end(), [&](const auto& c) { return c.first == g; })) continue;
      std::vector<bool> use(groups.size());
      for (size_t j = 0; j < groups.size(); ++j) use[j] = groups[j] != g;
      cuts.emplace_back(g, use);
    }
    for (const char* prefix : {"nb10_", "nb16_", "nb"}) {
      std::vector<bool> use(names.size());
      for (size_t j = 0; j < names.size(); ++j) use[j] = !starts_with(names[j], prefix);
      cuts.emplace_back(std::string(prefix) == "nb" ? "averages" : std::string(prefix, 4) + "_averages", use);
    }
    printf("\nWithout each group of features (L2 %g):\n\n", best.l2);
    printf("%-14s %8s %8s %8s %7s %9s\n", "left_out", "features", "mean_MCC", "med_MCC", "AUC", "delta_MCC");
    const Summary all = summarise(s, best, -1);
    printf("%-14s %8d %8.3f %8.3f %7.3f %9s\n", "none", site_feature_count(), all.mean_mcc, all.median_mcc, all.auc, "");
    for (const auto& [label, use] : cuts) {
      const int n = static_cast<int>(std::count(use.begin(), use.end(), true));
      const Summary sum = summarise(s, cross_validate(s, best.l2, use), -1);
      printf("%-14s %8d %8.3f %8.3f %7.3f %+9.3f\n", label.c_str(), n, sum.mean_mcc, sum.median_mcc, sum.auc,
             sum.mean_mcc - all.mean_mcc);
    }
  }
  if (!out_tsv.empty()) write_tsv(out_tsv, s, best);
  fprintf(stderr, "site_cv: %.1f s in all\n", seconds_since(t0));
  return finish_output();
}
