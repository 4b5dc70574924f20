// What the unbound evaluation leaves out of each case, and its folds.
//
// A query chain's homologs are the library's chains of more than 30 %
// sequence identity with its bound chain either way round in TMalign's table
// (as the leave-one-out on the shared chains takes them). A bound chain the
// library lacks (it touches no RNA, or the bound complex is not in the shared
// set) has no row there: the unbound chain itself is aligned onto every
// library chain and every library chain onto it, with the same rule.
//
// The folds and what each case leaves out are plan_folds' (eval/lib/).
//
//   unbound_plan [-j N] [--folds K] [--table T] [--cache C] CASES_DIR LIBDIR OUTDIR
//
// writes OUTDIR/plan.tsv (a row per case), OUTDIR/fold<k>.exclude (the
// entries fold k trains without, as rnatrain --exclude-list reads them) and
// OUTDIR/aligned.tsv (the alignments made here, as rows of the table).
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/cli.h"
#include "app/interrupt.h"
#include "app/program.h"
#include "common/file.h"
#include "common/path.h"
#include "common/text.h"
#include "eval/lib/unbound_set.h"
#include "search/align.h"
#include "training/tmalign_table.h"
#include "types/restype.h"

namespace {

const std::string shared_dir = std::string(RNA_PRDB_DIR) + "../";

std::vector<std::string> library_chains(const std::string& libdir) {
  std::string text, why;
  if (!read_regular_file(join_path(libdir, "index.tsv"), text, &why)) die("unbound_plan: %s\n", why.c_str());
  std::vector<std::string> names;
  for_each_line(text, [&](std::string_view line) {
    if (line.empty() || line[0] == '#') return;
    names.emplace_back(line.substr(0, line.find('\t')));
  });
  if (names.empty()) die("unbound_plan: %s/index.tsv names no template\n", libdir.c_str());
  return names;
}

// The ATOM records of one chain (PDB column 22) of a query, then END.
std::string chain_records(const std::string& pdb, const std::string& chain) {
  if (chain.size() != 1)
    die("unbound_plan: query chain \"%s\" of %s: expected one character (PDB column 22)\n", chain.c_str(),
        pdb.c_str());
  std::string text, why, out;
  if (!read_regular_file(pdb, text, &why)) die("unbound_plan: %s\n", why.c_str());
  for_each_line(text, [&](std::string_view line) {
    if (line.size() > 21 && starts_with(line, "ATOM") && line[21] == chain[0])
      out.append(line).push_back('\n');
  });
  if (out.empty()) die("unbound_plan: %s has no ATOM record of chain %s\n", pdb.c_str(), chain.c_str());
  return out + "END\n";
}

std::string joined(const std::set<std::string>& s, const char* sep) {
  std::string out;
  for (const std::string& x : s) out += (out.empty() ? "" : sep) + x;
  return out.empty() ? "-" : out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cases_dir, libdir, outdir, table = shared_dir + "prdb288-tmalign.tsv.gz", cache = default_tmalign_cache();
  int jobs = available_cores(), nfolds = 5;
  CommandLine cl({"unbound_plan", "unbound_plan [-j N] [--folds K] [--table T] [--cache C] CASES_DIR LIBDIR OUTDIR",
                  "What the unbound evaluation leaves out of each case's templates and training, and its homology "
                  "folds.",
                  "nothing (OUTDIR gets plan.tsv, fold<k>.exclude and aligned.tsv)", reports_tmalign});
  auto& app = cl.app();
  app.add_option("CASES_DIR", cases_dir, "the unbound set (cases.tsv, queries/)")->required();
  app.add_option("LIBDIR", libdir, "a library built by rnalib from the shared set")->required();
  app.add_option("OUTDIR", outdir, "where the plan goes")->required();
  app.add_option("--table", table, "TMalign's table of the library's chains")->type_name("T")->default_str(table);
  app.add_option("--cache", cache, "rows the table lacks")->type_name("C")->default_str(cache);
  cl.add_count("--folds", nfolds, 2, 100, "folds of the cases");
  cl.add_jobs(jobs);
  cl.parse(argc, argv);
  stop_on_signals();

  std::vector<UnboundCase> cases;
  std::string why;
  if (!read_cases(join_path(cases_dir, "cases.tsv"), cases, &why)) die("unbound_plan: %s\n", why.c_str());
  const std::vector<std::string> chains = library_chains(libdir);
  const std::set<std::string> in_library(chains.begin(), chains.end());
  const PairTable pairs = load_pairs(table, cache);

  // Homologs per (case, pair) from the table, else from alignments made here.
  std::vector<std::vector<std::set<std::string>>> homologs(cases.size());
  std::vector<std::vector<std::string>> source(cases.size());
  struct Task {
    size_t c, p;
    std::string query, templ, templ_name;
    bool forward;
  };
  std::vector<Task> tasks;
  std::error_code ec;
  std::filesystem::create_directories(join_path(outdir, "chains"), ec);
  for (size_t c = 0; c < cases.size(); ++c) {
    homologs[c].resize(cases[c].chain_pairs.size());
    source[c].resize(cases[c].chain_pairs.size());
    for (size_t p = 0; p < cases[c].chain_pairs.size(); ++p) {
      const std::string bound = cases[c].bound + "_" + cases[c].chain_pairs[p].first;
      if (in_library.count(bound)) {
        source[c][p] = "table";
        homologs[c][p] = table_homologs(bound, pairs);
        continue;
      }
      source[c][p] = "aligned";
      const std::string q = cases[c].chain_pairs[p].second;
      // Named as the unbound protein's chain, which no template of the
      // library is (the bound entry's chains would be).
      const std::string path = join_path(outdir, "chains/" + cases[c].unbound + "_" + q + ".pdb");
      if (!write_whole_file(path, chain_records(join_path(cases_dir, "queries/" + cases[c].bound + ".pdb"), q), &why))
        die("unbound_plan: %s\n", why.c_str());
      for (const std::string& t : chains)
        for (bool forward : {true, false})
          tasks.push_back({c, p, path, join_path(libdir, "protein/" + t + ".pdb"), t, forward});
    }
  }

  std::vector<PairRow> rows(tasks.size());
  if (!tasks.empty()) {
    fprintf(stderr, "unbound_plan: %zu alignments of query chains whose bound chain the library lacks, on %d threads\n",
            tasks.size(), jobs);
    std::atomic<size_t> next{0};
    std::mutex failed_mutex;
    std::vector<std::string> failures;
    auto work = [&](int t) {
      const std::string matrix = join_path(outdir, "matrix." + std::to_string(t));
      for (size_t i; (i = next.fetch_add(1)) < tasks.size();) {
        const Task& k = tasks[i];
        PairRow& r = rows[i];
        const std::string query_name = file_stem(k.query);
        r.query = k.forward ? query_name : k.templ_name;
        r.templ = k.forward ? k.templ_name : query_name;
        std::string err;
        if (run_tmalign(k.forward ? k.query : k.templ, k.forward ? k.templ : k.query, matrix, r.aln, &err)) {
          r.query_len = atoi(r.aln.len1.c_str());
          r.template_len = atoi(r.aln.len2.c_str());
        } else {
          r.failed = true;
          std::lock_guard<std::mutex> lock(failed_mutex);
          failures.push_back(r.query + " onto " + r.templ + ": " + err);
        }
      }
      std::error_code gone;
      std::filesystem::remove(matrix, gone);
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < jobs; ++t) pool.emplace_back(work, t);
    work(0);
    for (std::thread& t : pool) t.join();
    // A failed alignment could hide a homolog: the plan would not be whole.
    if (!failures.empty())
      die("unbound_plan: %zu alignments failed (first: %s); no plan written\n", failures.size(), failures[0].c_str());
    std::string text = std::string(table_header) + "\n";
    for (size_t i = 0; i < tasks.size(); ++i) {
      text += format_row(rows[i]) + "\n";
      if (homolog_pair(rows[i])) homologs[tasks[i].c][tasks[i].p].insert(tasks[i].templ_name);
    }
    if (!write_whole_file(join_path(outdir, "aligned.tsv"), text, &why)) die("unbound_plan: %s\n", why.c_str());
  }

  std::set<std::string> library_entries;
  for (const std::string& t : chains) library_entries.insert(entry_of(t));
  std::vector<std::set<std::string>> case_homologs(cases.size());
  for (size_t c = 0; c < cases.size(); ++c)
    for (const auto& h : homologs[c]) case_homologs[c].insert(h.begin(), h.end());
  const FoldPlan folds = plan_folds(cases, case_homologs, library_entries, nfolds);

  std::string plan = "#bound\tunbound\tfold\tgroup\tchain_pairs\thomologs_from\thomologs\ttemplate_exclude\n";
  std::vector<size_t> size(static_cast<size_t>(nfolds), 0);
  for (size_t c = 0; c < cases.size(); ++c) {
    const CasePlan& p = folds.cases[c];
    ++size[static_cast<size_t>(p.fold)];
    std::string pairs_text, from;
    for (size_t k = 0; k < cases[c].chain_pairs.size(); ++k) {
      pairs_text += (k ? "," : "") + cases[c].chain_pairs[k].first + ">" + cases[c].chain_pairs[k].second;
      from += (k ? "," : "") + source[c][k];
    }
    plan += cases[c].bound + "\t" + cases[c].unbound + "\t" + std::to_string(p.fold) + "\t" +
            cases[p.group].bound + "\t" + pairs_text + "\t" + from + "\t" + joined(p.homologs, " ") + "\t" +
            joined(p.template_exclude, " ") + "\n";
  }
  for (int f = 0; f < nfolds; ++f) {
    const std::set<std::string>& entries = folds.entries[static_cast<size_t>(f)];
    const std::string path = join_path(outdir, "fold" + std::to_string(f) + ".exclude");
    std::string text = "# the entries fold " + std::to_string(f) + " trains without\n";
    for (const std::string& e : entries) text += e + "\n";
    if (!write_whole_file(path, text, &why)) die("unbound_plan: %s\n", why.c_str());
    fprintf(stderr, "unbound_plan: fold %d: %zu cases, %zu entries left out of training\n", f,
            size[static_cast<size_t>(f)], entries.size());
  }
  // The plan last: its presence says the rest is whole.
  if (!write_whole_file(join_path(outdir, "plan.tsv"), plan, &why)) die("unbound_plan: %s\n", why.c_str());
  return 0;
}
