// Scores rnapredict's answers on the unbound set against its truth: per
// query (all its chains together) the call's MCC, the probabilities' ROC AUC,
// the best template's TM-score and the counts, written to a file; on standard
// output the means and medians overall, by one chain or several, with a
// template or without, by small or larger true sites, the pooled expected
// calibration error, and the folds' spread.
//
//   unbound_score [--small N] [--bins B] CASES_DIR PLAN.tsv PRED_DIR OUT.tsv
//
// PRED_DIR/<bound>/ is rnapredict's output folder of each case.
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/program.h"
#include "common/file.h"
#include "common/path.h"
#include "common/text.h"
#include "eval/lib/unbound_set.h"
#include "scoring/driver.h"
#include "types/restype.h"

namespace {

struct Row {
  UnboundCase c;
  int fold = 0;
  size_t nres = 0, ntrue = 0, npredicted = 0;
  QueryScore s;
  double best_tm = 0.0;
  bool several = false, templ = false, small = false;
  double ratio() const { return static_cast<double>(npredicted) / static_cast<double>(ntrue); }
};

std::map<std::string, int> read_folds(const std::string& plan) {
  std::string text, why;
  if (!read_regular_file(plan, text, &why)) die("unbound_score: %s\n", why.c_str());
  std::map<std::string, int> fold;
  size_t lineno = 0;
  for_each_line(text, [&](std::string_view line) {
    ++lineno;
    if (line.empty() || line[0] == '#') return;
    const auto f = split_at(line, '\t');
    char* end = nullptr;
    const long k = f.size() > 2 ? strtol(f[2].c_str(), &end, 10) : -1;
    if (f.size() < 3 || f[2].empty() || *end != '\0' || k < 0)
      die("unbound_score: %s:%zu: expected the bound entry, the unbound one and the fold\n", plan.c_str(), lineno);
    fold[f[0]] = static_cast<int>(k);
  });
  return fold;
}

// A count of residues, held as a double by Confusion.
std::string count(double v) { return std::to_string(static_cast<long>(v)); }

std::string num(double v, int decimals = 3) {
  if (std::isnan(v)) return "NA";
  char buf[64];
  snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cases_dir, plan, pred_dir, out_path;
  int small_site = 20, nbins = 10;
  CommandLine cl({"unbound_score", "unbound_score [--small N] [--bins B] CASES_DIR PLAN.tsv PRED_DIR OUT.tsv",
                  "Scores rnapredict's outputs on the unbound set against its truth.",
                  "the table of means and medians, the calibration and the folds' spread"});
  auto& app = cl.app();
  app.add_option("CASES_DIR", cases_dir, "the unbound set (cases.tsv, truth/)")->required();
  app.add_option("PLAN", plan, "unbound_plan's plan.tsv (the fold of each case)")->required();
  app.add_option("PRED_DIR", pred_dir, "rnapredict's output folder of each case, by its bound entry")->required();
  app.add_option("OUT", out_path, "the per-case table written")->required();
  cl.add_count("--small", small_site, 1, 1000000, "true sites of fewer residues are small");
  cl.add_count("--bins", nbins, 1, 1000, "equal-width bins of the calibration error");
  cl.parse(argc, argv);

  std::vector<UnboundCase> cases;
  std::string why;
  if (!read_cases(join_path(cases_dir, "cases.tsv"), cases, &why)) die("unbound_score: %s\n", why.c_str());
  const std::map<std::string, int> folds = read_folds(plan);
  int nfolds = 0;
  std::vector<Row> rows;
  for (const UnboundCase& c : cases) {
    Row r;
    r.c = c;
    const auto f = folds.find(c.bound);
    if (f == folds.end()) die("unbound_score: %s: no fold for case %s\n", plan.c_str(), c.bound.c_str());
    r.fold = f->second;
    nfolds = std::max(nfolds, r.fold + 1);
    std::set<std::string> truth;
    std::vector<ResidueCall> calls;
    const std::string dir = join_path(pred_dir, c.bound);
    if (!read_truth(join_path(cases_dir, "truth/" + c.bound + ".tsv"), truth, &why) ||
        !read_residue_calls(join_path(dir, "residues.tsv"), calls, &why) ||
        !best_tm_score(join_path(dir, "scored.tsv"), &r.best_tm, &why))
      die("unbound_score: case %s: %s\n", c.bound.c_str(), why.c_str());
    if (truth.empty()) die("unbound_score: case %s: the truth holds no residue\n", c.bound.c_str());
    r.s = score_query(calls, truth);
    if (r.s.unmatched > 0)
      fprintf(stderr, "unbound_score: case %s: %zu true residues have no row in residues.tsv; counted as missed\n",
              c.bound.c_str(), r.s.unmatched);
    r.nres = calls.size();
    r.ntrue = truth.size();
    r.npredicted = static_cast<size_t>(r.s.counts.tp + r.s.counts.fp);
    r.several = c.chain_pairs.size() > 1;
    r.templ = r.best_tm >= tm_threshold;
    r.small = r.ntrue < static_cast<size_t>(small_site);
    rows.push_back(std::move(r));
  }

  std::string table =
      "#bound\tunbound\tfold\tchains\tresidues\ttrue\tpredicted\ttp\tfp\tfn\ttn\tmcc\tauc\tbest_tm\ttemplate\t"
      "predicted_per_true\tunmatched\n";
  for (const Row& r : rows)
    table += r.c.bound + "\t" + r.c.unbound + "\t" + std::to_string(r.fold) + "\t" +
             std::to_string(r.c.chain_pairs.size()) + "\t" + std::to_string(r.nres) + "\t" +
             std::to_string(r.ntrue) + "\t" + std::to_string(r.npredicted) + "\t" + count(r.s.counts.tp) +
             "\t" + count(r.s.counts.fp) + "\t" + count(r.s.counts.fn) + "\t" +
             count(r.s.counts.tn) + "\t" + num(r.s.mcc, 4) + "\t" + num(r.s.auc, 4) + "\t" +
             num(r.best_tm, 5) + "\t" + (r.templ ? "1" : "0") + "\t" + num(r.ratio(), 3) + "\t" +
             std::to_string(r.s.unmatched) + "\n";
  if (!write_whole_file(out_path, table, &why)) die("unbound_score: %s\n", why.c_str());

  const std::string tm = shortest_decimal(tm_threshold), small = std::to_string(small_site);
  printf("| queries | n | mean MCC | median MCC | mean AUC | median AUC | ECE | mean predicted/true |\n");
  printf("|---|---|---|---|---|---|---|---|\n");
  auto line = [&](const std::string& name, const std::function<bool(const Row&)>& in) {
    std::vector<double> m, a, ratio;
    std::vector<std::pair<double, bool>> points;
    for (const Row& r : rows) {
      if (!in(r)) continue;
      m.push_back(r.s.mcc);
      if (!std::isnan(r.s.auc)) a.push_back(r.s.auc);
      ratio.push_back(r.ratio());
      points.insert(points.end(), r.s.points.begin(), r.s.points.end());
    }
    printf("| %s | %zu | %s | %s | %s | %s | %s | %s |\n", name.c_str(), m.size(), num(mean(m)).c_str(),
           num(median(m)).c_str(), num(mean(a)).c_str(), num(median(a)).c_str(),
           num(expected_calibration_error(points, nbins), 4).c_str(), num(mean(ratio), 2).c_str());
  };
  line("all", [](const Row&) { return true; });
  line("one chain", [](const Row& r) { return !r.several; });
  line("several chains", [](const Row& r) { return r.several; });
  line("with a template (best TM-score >= " + tm + ")", [](const Row& r) { return r.templ; });
  line("without a template", [](const Row& r) { return !r.templ; });
  line("small true site (< " + small + " residues)", [](const Row& r) { return r.small; });
  line("larger true site (>= " + small + " residues)", [](const Row& r) { return !r.small; });

  printf("\n| fold | n | mean MCC | median MCC | mean AUC |\n|---|---|---|---|---|\n");
  std::vector<double> fold_means;
  for (int f = 0; f < nfolds; ++f) {
    std::vector<double> m, a;
    for (const Row& r : rows)
      if (r.fold == f) {
        m.push_back(r.s.mcc);
        if (!std::isnan(r.s.auc)) a.push_back(r.s.auc);
      }
    if (m.empty()) continue;
    fold_means.push_back(mean(m));
    printf("| %d | %zu | %s | %s | %s |\n", f, m.size(), num(mean(m)).c_str(), num(median(m)).c_str(),
           num(mean(a)).c_str());
  }
  const auto [lo, hi] = std::minmax_element(fold_means.begin(), fold_means.end());
  printf("\nFolds' mean MCC: %s to %s, SD %s over %zu folds; ECE in %d equal-width bins, pooled over the queries' "
         "residues\n", num(*lo).c_str(), num(*hi).c_str(), num(sd_of(fold_means)).c_str(), fold_means.size(), nbins);
  return finish_output();
}
