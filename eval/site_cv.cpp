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
#include "training/structure_cv.h"
#include "training/tmalign_table.h"
#include "app/cli.h"
#include "sites/training_chains.h"
#include "sites/structure_model.h"
#include "types/restype.h"

namespace {

using namespace site_cv;

// extra goes before the line end, which lets the per-fold table add its threshold column to the
// common row.
void print_row(const char* label, const Summary& s, const std::string& extra) {
  printf("%-10s %7zu %9zu %8.3f %8.3f %9.3f %7.3f %7.3f%s\n", label, s.nchains, s.npredicted, s.mean_mcc,
         s.median_mcc, s.precision, s.recall, s.auc, extra.c_str());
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
  // The path is joined by plain concatenation, so RNA_PRDB_DIR has to end in a slash.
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
    // An empty item needs its own test because strtod then stops at the terminator, as it does
    // after a good number. Writing !(v >= 0) rejects NaN as well as negative values.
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
    // Running total of residues: chains of 100 and 80 residues start at rows 0 and 100, and nrows
    // ends at 180.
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
  // Below the lowest possible MCC of -1, so the first penalty with a mean replaces it. The strict
  // comparison further down keeps the earlier penalty in a tie.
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
    // Kept only for the spread printed after the table.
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
      // groups has one entry per feature, so a group's name recurs; only its first appearance
      // makes a cut.
      if (std::any_of(cuts.begin(), cuts.end(), [&](const auto& c) { return c.first == g; })) continue;
      std::vector<bool> use(groups.size());
      for (size_t j = 0; j < groups.size(); ++j) use[j] = groups[j] != g;
      cuts.emplace_back(g, use);
    }
    // The bare "nb" also matches the two longer prefixes, so the last cut drops the averages of
    // both radii at once.
    for (const char* prefix : {"nb10_", "nb16_", "nb"}) {
      std::vector<bool> use(names.size());
      for (size_t j = 0; j < names.size(); ++j) use[j] = !starts_with(names[j], prefix);
      // The first four characters drop the underscore: "nb10_" becomes "nb10_averages".
      cuts.emplace_back(std::string(prefix) == "nb" ? "averages" : std::string(prefix, 4) + "_averages", use);
    }
    printf("\nWithout each group of features (L2 %g):\n\n", best.l2);
    printf("%-14s %8s %8s %8s %7s %9s\n", "left_out", "features", "mean_MCC", "med_MCC", "AUC", "delta_MCC");
    // The baseline for the differences: the run already made with the chosen penalty, not a new
    // training.
    const Summary all = summarise(s, best, -1);
    printf("%-14s %8d %8.3f %8.3f %7.3f %9s\n", "none", site_feature_count(), all.mean_mcc, all.median_mcc, all.auc, "");
    for (const auto& [label, use] : cuts) {
      const int n = static_cast<int>(std::count(use.begin(), use.end(), true));
      // Trains all folds again without the cut features, on the same folds and at the penalty
      // chosen with every feature; the penalty is not searched anew.
      const Summary sum = summarise(s, cross_validate(s, best.l2, use), -1);
      // The last column is this run less the baseline, so a negative value means the score fell
      // without the group: 0.410 against 0.430 prints -0.020.
      printf("%-14s %8d %8.3f %8.3f %7.3f %+9.3f\n", label.c_str(), n, sum.mean_mcc, sum.median_mcc, sum.auc,
             sum.mean_mcc - all.mean_mcc);
    }
  }
  // Writes the run with the chosen penalty; the ablation runs do not change it.
  if (!out_tsv.empty()) write_tsv(out_tsv, s, best);
  fprintf(stderr, "site_cv: %.1f s in all\n", seconds_since(t0));
  return finish_output();
}
