#include "predict/batch.h"
#include "predict/confidence.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "common/path.h"
#include "common/text.h"
#include "formats/structure_file.h"
#include "scoring/potential.h"
#include "types/restype.h"

namespace fs = std::filesystem;

namespace {

// The words of a list line: split at tabs and blanks.
std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> w;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
    if (j > i) w.push_back(line.substr(i, j - i));
    i = j;
  }
  return w;
}

}  // namespace

const char* batch_status_name(BatchStatus s) {
  switch (s) {
    case BatchStatus::ok: return "ok";
    case BatchStatus::earlier: return "earlier";
    case BatchStatus::failed: break;
  }
  return "failed";
}

std::string batch_queries(const std::vector<std::string>& args, const std::string& list_file,
                          std::vector<BatchQuery>& out, std::vector<std::string>& notes) {
  out.clear();
  std::vector<BatchQuery> all;
  for (const std::string& a : args) {
    std::error_code ec;
    if (!fs::is_directory(a, ec)) {
      all.push_back({a, file_stem(a), {}, ""});
      continue;
    }
    std::vector<std::string> names;
    fs::directory_iterator it(a, ec);
    if (ec) return "cannot read the directory " + a + ": " + ec.message();
    for (const fs::directory_entry& e : it) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    size_t found = 0;
    for (const std::string& n : names) {
      const std::string path = join_path(a, n);
      if (!is_structure_file_name(n) || fs::is_directory(path, ec)) {
        notes.push_back(path + " is not a structure file (.pdb .ent .cif .mmcif, gzip or not); left out");
        continue;
      }
      all.push_back({path, file_stem(n), {}, ""});
      ++found;
    }
    if (found == 0) notes.push_back("no structure file in the directory " + a);
  }
  if (!list_file.empty()) {
    std::ifstream in(list_file);
    if (!in) return "cannot read the list " + list_file;
    std::string line;
    for (int lineno = 1; std::getline(in, line); ++lineno) {
      std::vector<std::string> w = words_of(line);
      if (w.empty() || w[0][0] == '#') continue;
      BatchQuery bq{w[0], file_stem(w[0]), {w.begin() + 1, w.end()}, ""};
      all.push_back(std::move(bq));
    }
    if (in.bad()) return "cannot read the list " + list_file;
  }
  std::map<std::string, std::string> taken;
  for (BatchQuery& q : all) {
    if (q.name.empty() || q.name[0] == '.') {
      q.error = "its name \"" + q.name + "\" cannot name an output folder (empty, or it begins with a dot)";
    } else {
      const auto [at, fresh] = taken.emplace(q.name, q.path);
      if (!fresh) q.error = "a query of the same name, " + at->second + ", comes first; give them different names";
    }
    out.push_back(std::move(q));
  }
  return "";
}

std::vector<std::string> templates_for(const std::vector<std::string>& templates,
                                       const std::vector<std::string>& excludes, size_t* nexcluded) {
  std::vector<std::string> kept;
  size_t n = 0;
  for (const std::string& t : templates) {
    bool out = false;
    for (const std::string& e : excludes)
      if (t.compare(0, e.size(), e) == 0) out = true;
    if (out) ++n;
    else kept.push_back(t);
  }
  if (nexcluded) *nexcluded = n;
  return kept;
}

void predict_in_batch(const PredictOptions& o, const Prediction& shared, const BatchQuery& query, Prediction& p) {
  read_query(query.path, p.query);
  apply_confidence_cut(o, p);
  p.site_model = shared.site_model;
  p.call_trees = shared.call_trees;
  size_t more = 0;
  p.templates = templates_for(shared.templates, query.excludes, &more);
  p.nexcluded = shared.nexcluded + more;
  run_prediction(o, p);
}

BatchRow batch_row(const Prediction& p) {
  BatchRow r;
  r.query = p.query.path;
  r.status = BatchStatus::ok;
  r.chains = p.chains.size();
  // A predicted model's residues below the cut count too: residues.tsv lists them.
  if (p.confidence) r.residues = static_cast<size_t>(p.confidence->whole.mol->nres);
  for (const ChainPrediction& c : p.chains) {
    if (!p.confidence) r.residues += static_cast<size_t>(p.query_of(c).mol->nres);
    if (!c.scored.empty()) ++r.with_template;
    for (const Hit& h : c.scored) r.best_tm = std::max(r.best_tm, h.aln.tm);
    for (const ResidueCall& call : c.calls) {
      if (call.predicted) ++r.predicted;
      r.max_probability = std::max(r.max_probability, call.probability);
      r.expected += call.probability;
    }
  }
  return r;
}

void run_jobs(size_t n, int workers, const std::function<void(size_t)>& job,
              const std::function<void(size_t, const std::string&)>& on_failed) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    // The denormals rule of the scorer holds in every thread that scores.
    flush_to_zero();
    const DieThrows contained;
    for (size_t i; (i = next.fetch_add(1)) < n;) {
      try {
        job(i);
      } catch (const Fatal& f) {
        on_failed(i, f.message);
      } catch (const std::exception& e) {
        on_failed(i, e.what());
      }
    }
  };
  const size_t nthreads = std::min(n, static_cast<size_t>(std::max(workers, 1)));
  std::vector<std::thread> threads;
  for (size_t t = 1; t < nthreads; ++t) threads.emplace_back(work);
  work();
  for (std::thread& t : threads) t.join();
}
