#include "training/align_missing.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "app/interrupt.h"
#include "app/program.h"
#include "common/path.h"
#include "formats/structure_file.h"
#include "training/tmalign_table.h"

namespace fs = std::filesystem;

namespace {

struct Chain {
  std::string name, path;
  int len = 0;
};

}  // namespace

bool align_missing_pairs(const std::string& libdir, const std::string& table, const std::string& cache, int jobs,
                         const std::set<std::string>& left_out) {
  const char* who = program_name().c_str();
  std::vector<Chain> chains;
  for (const auto& file : list_pdb_files(join_path(libdir, "protein"))) {
    const std::string path = join_path(join_path(libdir, "protein"), file);
    Chain c;
    c.path = path;
    c.name = fs::path(path).stem().string();
    if (left_out.count(entry_of(c.name))) continue;
    c.len = static_cast<int>(tmalign_length(path).lower);
    chains.push_back(c);
  }
  std::set<std::pair<std::string, std::string>> have;
  std::string why;
  for (const std::string& path : {table, cache}) {
    if (!fs::exists(path)) continue;
    if (!read_table(path, [&](PairRow&& r) { have.insert({r.query, r.templ}); }, &why)) {
      fprintf(stderr, "%s: %s\n", who, why.c_str());
      return false;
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
  fprintf(stderr, "%s: %zu pairs held, %zu to align on %d threads\n", who, have.size(), todo.size(), jobs);
  if (todo.empty()) return true;

  if (!drop_partial_last_line(cache, &why)) {
    fprintf(stderr, "%s: %s\n", who, why.c_str());
    return false;
  }
  const bool fresh = !fs::exists(cache) || fs::file_size(cache) == 0;
  FILE* out = fopen(cache.c_str(), "a");
  if (!out) {
    fprintf(stderr, "%s: cannot write %s\n", who, cache.c_str());
    return false;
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
        if (r.failed) ++failed, fprintf(stderr, "%s: %s onto %s: %s\n", who, q.name.c_str(), t.name.c_str(), why.c_str());
        if (fprintf(out, "%s\n", format_row(r).c_str()) < 0 || fflush(out) != 0) write_failed = true;
        if (++done % 1000 == 0) fprintf(stderr, "%s: %zu of %zu pairs\n", who, done, todo.size());
      }
    });
  for (auto& t : workers) t.join();
  if (fclose(out) != 0) write_failed = true;
  if (write_failed) {
    fprintf(stderr, "%s: cannot write %s\n", who, cache.c_str());
    return false;
  }
  fprintf(stderr, "%s: %zu pairs aligned, %zu failed\n", who, done, failed);
  return true;
}
