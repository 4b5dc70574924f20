// Completes TMalign's table between the protein chains of a library: aligns
// every ordered pair that neither the shared table nor the cache holds (its
// template long enough to reach the table's TM-score, see table_min_tm) and
// appends the rows to the cache, which lives outside the repository and is
// reused by every later run. A run stopped at any point loses at most the
// pairs under way.
//
//   tmalign_cache -l LIBDIR [-j N] [--table T] [--cache C]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "training/tmalign_table.h"
#include "app/cli.h"
#include "app/interrupt.h"
#include "common/path.h"
#include "app/program.h"
#include "formats/structure_file.h"

namespace fs = std::filesystem;

namespace {

const std::string shared_dir = std::string(RNA_PRDB_DIR) + "../";

struct Chain {
  std::string name, path;
  int len = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string libdir, table = shared_dir + "prdb288-tmalign.tsv.gz", cache = default_tmalign_cache();
  int jobs = available_cores();
  CommandLine cl({"tmalign_cache", "tmalign_cache -l LIBDIR [-j N] [--table T] [--cache C]",
                  "Aligns the pairs of a library's protein chains that the table and the cache lack, into the cache.",
                  "nothing", reports_tmalign});
  auto& app = cl.app();
  app.add_option("-l", libdir, "a library built by rnalib from the shared set")->type_name("LIBDIR")->required();
  app.add_option("--table", table, "the shared table")->type_name("T")->default_str(table);
  app.add_option("--cache", cache, "the cache, appended to")->type_name("C")->default_str(cache);
  cl.add_jobs(jobs);
  cl.parse(argc, argv);
  stop_on_signals();

  std::vector<Chain> chains;
  for (const auto& file : list_pdb_files(join_path(libdir, "protein"))) {
    const std::string path = join_path(join_path(libdir, "protein"), file);
    Chain c;
    c.path = path;
    c.name = fs::path(path).stem().string();
    c.len = static_cast<int>(tmalign_length(path).lower);
    chains.push_back(c);
  }
  std::set<std::pair<std::string, std::string>> have;
  std::string why;
  for (const std::string& path : {table, cache}) {
    if (!fs::exists(path)) continue;
    if (!read_table(path, [&](PairRow&& r) { have.insert({r.query, r.templ}); }, &why)) {
      fprintf(stderr, "tmalign_cache: %s\n", why.c_str());
      return 1;
    }
  }
  // Longest queries first: they take longest, and the workers end together.
  std::vector<std::pair<size_t, size_t>> todo;
  std::vector<size_t> order(chains.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return chains[a].len > chains[b].len; });
  for (size_t q : order)
    for (size_t t = 0; t < chains.size(); ++t)
      if (t != q && table_holds(chains[q].len, chains[t].len) && !have.count({chains[q].name, chains[t].name}))
        todo.push_back({q, t});
  fprintf(stderr, "tmalign_cache: %zu pairs held, %zu to align on %d threads\n", have.size(), todo.size(), jobs);
  if (todo.empty()) return 0;

  if (!drop_partial_last_line(cache, &why)) {
    fprintf(stderr, "tmalign_cache: %s\n", why.c_str());
    return 1;
  }
  const bool fresh = !fs::exists(cache) || fs::file_size(cache) == 0;
  FILE* out = fopen(cache.c_str(), "a");
  if (!out) {
    fprintf(stderr, "tmalign_cache: cannot write %s\n", cache.c_str());
    return 1;
  }
  if (fresh) fprintf(out, "%s\n", table_header);
  std::mutex mu;
  std::atomic<size_t> next{0};
  size_t done = 0, failed = 0;
  bool write_failed = false;
  const std::string scratch = fs::temp_directory_path().string() + "/tmalign_cache." + std::to_string(getpid());
  std::vector<std::thread> workers;
  for (int w = 0; w < jobs; ++w)
    workers.emplace_back([&, w] {
      const std::string matrix = scratch + "." + std::to_string(w);
      remove_on_signal(matrix);
      for (size_t i; (i = next++) < todo.size();) {
        const Chain& q = chains[todo[i].first];
        const Chain& t = chains[todo[i].second];
        PairRow r;
        r.query = q.name, r.templ = t.name;
        std::string why;
        if (!run_tmalign(q.path, t.path, matrix, r.aln, &why)) {
          r.failed = true;
          r.query_len = q.len, r.template_len = t.len;
        } else {
          r.query_len = std::atoi(r.aln.len1.c_str());
          r.template_len = std::atoi(r.aln.len2.c_str());
        }
        std::lock_guard<std::mutex> lock(mu);
        SignalHold hold;  // a row is written whole or not at all
        if (r.failed) ++failed, fprintf(stderr, "tmalign_cache: %s onto %s: %s\n", q.name.c_str(), t.name.c_str(), why.c_str());
        if (fprintf(out, "%s\n", format_row(r).c_str()) < 0 || fflush(out) != 0) write_failed = true;
        if (++done % 1000 == 0) fprintf(stderr, "tmalign_cache: %zu of %zu pairs\n", done, todo.size());
      }
    });
  for (auto& t : workers) t.join();
  if (fclose(out) != 0) write_failed = true;
  if (write_failed) {
    fprintf(stderr, "tmalign_cache: cannot write %s\n", cache.c_str());
    return 1;
  }
  fprintf(stderr, "tmalign_cache: %zu pairs aligned, %zu failed\n", done, failed);
  return 0;
}
