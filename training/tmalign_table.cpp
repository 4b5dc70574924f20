#include "training/tmalign_table.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/text.h"

const char* const table_header =
    "#query\ttemplate\tquery_len\ttemplate_len\taligned\trmsd\tseq_id\ttm_query\ttm_template\t"
    "t1\tu11\tu12\tu13\tt2\tu21\tu22\tu23\tt3\tu31\tu32\tu33\taln_query\taln_marks\taln_template";

std::string format_row(const PairRow& r) {
  std::string s = r.query + "\t" + r.templ + "\t" + std::to_string(r.query_len) + "\t" +
                  std::to_string(r.template_len);
  if (r.failed) return s + "\tFAILED";
  const TMalignResult& a = r.aln;
  s += "\t" + a.aligned + "\t" + a.rmsd + "\t" + a.seqid + "\t" + a.tmscore + "\t" + a.tmscore2;
  for (const auto& row : a.row)
    for (const auto& v : row) s += "\t" + v;
  const bool with_alignment = a.tm >= table_min_tm && !a.alignment[0].empty();
  for (const auto& line : a.alignment) s += "\t" + (with_alignment ? line : std::string());
  return s;
}

namespace {

bool number(const std::string& s, double* v) {
  if (s.empty()) return false;
  char* end;
  *v = strtod(s.c_str(), &end);
  return *end == '\0';
}

}  // namespace

bool parse_row(const std::string& line, PairRow& r) {
  const auto f = split_at(line, '\t');
  if (f.size() < 5) return false;
  r = PairRow{};
  r.query = f[0];
  r.templ = f[1];
  r.query_len = std::atoi(f[2].c_str());
  r.template_len = std::atoi(f[3].c_str());
  if (f[4] == "FAILED") {
    r.failed = true;
    return true;
  }
  if (f.size() != 24) return false;
  TMalignResult& a = r.aln;
  a.aligned = f[4], a.rmsd = f[5], a.seqid = f[6], a.tmscore = f[7], a.tmscore2 = f[8];
  a.len1 = f[2], a.len2 = f[3];
  if (!number(a.tmscore, &a.tm) || !number(a.tmscore2, &r.tm_template) || !number(a.seqid, &a.seq_id))
    return false;
  for (int k = 0; k < 3; ++k)
    for (int c = 0; c < 4; ++c) {
      a.row[k][c] = f[9 + 4 * k + c];
      if (!number(a.row[k][c], &a.m[k][c])) return false;
    }
  for (int k = 0; k < 3; ++k) a.alignment[k] = f[21 + k];
  return true;
}

bool read_table(const std::string& path, const std::function<void(PairRow&&)>& f, std::string* why) {
  gzFile g = gzopen(path.c_str(), "rb");  // reads plain files as they are
  if (!g) {
    if (why) *why = "cannot read " + path;
    return false;
  }
  std::string line;
  char buf[1 << 16];
  size_t lineno = 0;
  bool ok = true;
  while (gzgets(g, buf, sizeof buf)) {
    line += buf;
    if (line.back() != '\n') continue;
    line.pop_back();
    ++lineno;
    if (!line.empty() && line[0] != '#') {
      PairRow r;
      if (!parse_row(line, r)) {
        if (why) *why = path + ":" + std::to_string(lineno) + ": not a row of the table";
        ok = false;
        break;
      }
      f(std::move(r));
    }
    line.clear();
  }
  int err = 0;
  gzerror(g, &err);
  if (ok && err != Z_OK && err != Z_STREAM_END) {
    if (why) *why = "cannot read " + path + ": bad gzip data";
    ok = false;
  }
  gzclose(g);
  return ok;
}

std::set<std::string> read_name_list(const std::string& path) {
  std::set<std::string> names;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto w = trim(line);
    if (!w.empty() && w[0] != '#') names.insert(std::string(w));
  }
  return names;
}

std::string default_tmalign_cache() {
  const char* xdg = getenv("XDG_CACHE_HOME");
  const char* home = getenv("HOME");
  const std::string base = xdg && *xdg ? xdg : std::string(home && *home ? home : "/tmp") + "/.cache";
  return base + "/rnatools/prdb288-tmalign-cache.tsv";
}

bool drop_partial_last_line(const std::string& path, std::string* why) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    fs::create_directories(fs::path(path).parent_path(), ec);
    return true;
  }
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.empty() || text.back() == '\n') return true;
  const size_t keep = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
  fs::resize_file(path, keep, ec);
  if (ec && why) *why = "cannot cut " + path + " back to its last whole line: " + ec.message();
  return !ec;
}

PairTable load_pairs(const std::string& table, const std::string& cache) {
  PairTable pairs;
  std::string why;
  for (const std::string& path : {table, cache}) {
    std::error_code ec;
    if (path.empty() || (path == cache && !std::filesystem::exists(path, ec))) continue;
    if (!read_table(path, [&](PairRow&& r) {
          auto key = std::make_pair(r.query, r.templ);
          pairs[std::move(key)] = std::move(r);
        }, &why)) {
      fprintf(stderr, "%s\n", why.c_str());
      exit(1);
    }
  }
  return pairs;
}

std::string entry_of(const std::string& chain) { return chain.substr(0, chain.rfind('_')); }

std::vector<int> homology_groups(const std::vector<std::string>& chains, const PairTable& pairs) {
  std::map<std::string, int> index;
  for (size_t k = 0; k < chains.size(); ++k) index[chains[k]] = static_cast<int>(k);
  std::vector<int> parent(chains.size());
  for (size_t k = 0; k < parent.size(); ++k) parent[k] = static_cast<int>(k);
  auto find = [&](int a) {
    while (parent[a] != a) a = parent[a] = parent[parent[a]];
    return a;
  };
  auto join = [&](int a, int b) {
    a = find(a), b = find(b);
    if (a != b) parent[std::max(a, b)] = std::min(a, b);
  };
  std::map<std::string, int> first_of_entry;
  for (size_t k = 0; k < chains.size(); ++k) {
    const auto [it, fresh] = first_of_entry.emplace(entry_of(chains[k]), static_cast<int>(k));
    if (!fresh) join(it->second, static_cast<int>(k));
  }
  for (const auto& [key, r] : pairs) {
    if (!homolog_pair(r)) continue;
    const auto a = index.find(key.first), b = index.find(key.second);
    if (a != index.end() && b != index.end()) join(a->second, b->second);
  }
  std::vector<int> group(chains.size());
  for (size_t k = 0; k < chains.size(); ++k) group[k] = find(static_cast<int>(k));
  return group;
}

std::vector<int> homology_folds(const std::vector<std::string>& chains, const PairTable& pairs, int nfolds) {
  const std::vector<int> group = homology_groups(chains, pairs);
  std::map<int, std::vector<int>> groups;
  for (size_t k = 0; k < chains.size(); ++k) groups[group[k]].push_back(static_cast<int>(k));
  std::vector<std::vector<int>> order;
  for (auto& [root, members] : groups) order.push_back(members);
  auto least_name = [&](const std::vector<int>& g) {
    std::string s = chains[g[0]];
    for (int k : g) s = std::min(s, chains[k]);
    return s;
  };
  std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    if (a.size() != b.size()) return a.size() > b.size();
    return least_name(a) < least_name(b);
  });
  std::vector<int> fold(chains.size(), 0);
  std::vector<size_t> size(static_cast<size_t>(nfolds), 0);
  for (const auto& g : order) {
    const int f = static_cast<int>(std::min_element(size.begin(), size.end()) - size.begin());
    for (int k : g) fold[k] = f;
    size[f] += g.size();
  }
  return fold;
}
