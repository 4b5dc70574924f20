#include "eval/lib/unbound_set.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>

#include "common/file.h"
#include "common/text.h"

namespace {

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// Calls row(fields, line number) for every line of a table after its header
// ("#" then tab-separated names), with the index of each wanted column.
template <class Row>
bool read_table(const std::string& path, const std::vector<std::string>& wanted, std::vector<size_t>& column,
                Row row, std::string* why) {
  std::string text;
  if (!read_regular_file(path, text, why)) return false;
  size_t lineno = 0;
  bool header = false, ok = true;
  for_each_line(text, [&](std::string_view line) {
    ++lineno;
    if (!ok || line.empty()) return;
    if (!header) {
      if (line[0] != '#') {
        *why = path + ":" + std::to_string(lineno) + ": expected a header line starting with #";
        ok = false;
        return;
      }
      const auto names = split_at(line.substr(1), '\t');
      for (const std::string& w : wanted) {
        const auto it = std::find(names.begin(), names.end(), w);
        if (it == names.end()) {
          *why = path + ":" + std::to_string(lineno) + ": no column " + w + " in the header";
          ok = false;
          return;
        }
        column.push_back(static_cast<size_t>(it - names.begin()));
      }
      header = true;
      return;
    }
    // rnapredict notes a chain without a template as a comment among the rows.
    if (line[0] == '#') return;
    const auto f = split_at(line, '\t');
    for (size_t c : column)
      if (c >= f.size()) {
        *why = path + ":" + std::to_string(lineno) + ": " + std::to_string(f.size()) + " columns, expected " +
               std::to_string(*std::max_element(column.begin(), column.end()) + 1) + " or more";
        ok = false;
        return;
      }
    if (!row(f, lineno)) ok = false;
  });
  if (ok && !header) {
    *why = path + ": no header line";
    ok = false;
  }
  return ok;
}

bool number(const std::string& s, double* v) {
  if (s.empty()) return false;
  char* end;
  *v = strtod(s.c_str(), &end);
  return *end == '\0' && std::isfinite(*v);
}

}  // namespace

bool read_cases(const std::string& path, std::vector<UnboundCase>& out, std::string* why) {
  out.clear();
  std::string text;
  if (!read_regular_file(path, text, why)) return false;
  std::vector<size_t> column;
  size_t lineno = 0;
  bool ok = true;
  for_each_line(text, [&](std::string_view line) {
    ++lineno;
    if (!ok || line.empty()) return;
    const auto f = split_at(line, '\t');
    auto fail = [&](const std::string& what) {
      *why = path + ":" + std::to_string(lineno) + ": " + what;
      ok = false;
    };
    if (column.empty()) {
      for (const char* w : {"bound", "unbound", "chain_pairs"}) {
        const auto it = std::find(f.begin(), f.end(), w);
        if (it == f.end()) return fail(std::string("no column ") + w + " in the header");
        column.push_back(static_cast<size_t>(it - f.begin()));
      }
      return;
    }
    if (*std::max_element(column.begin(), column.end()) >= f.size())
      return fail(std::to_string(f.size()) + " columns, fewer than the header's");
    UnboundCase c;
    c.bound = f[column[0]];
    c.unbound = f[column[1]];
    for (const std::string& pair : split_at(f[column[2]], ',')) {
      const size_t gt = pair.find('>');
      if (gt == std::string::npos || gt == 0 || gt + 1 == pair.size())
        return fail("chain pair \"" + pair + "\" is not BOUND>QUERY, for example A>B");
      c.chain_pairs.emplace_back(pair.substr(0, gt), pair.substr(gt + 1));
    }
    if (c.bound.empty() || c.chain_pairs.empty()) return fail("a case needs its bound entry and chain pairs");
    out.push_back(std::move(c));
  });
  if (ok && out.empty()) {
    *why = path + ": no case";
    ok = false;
  }
  return ok;
}

std::set<std::string> table_homologs(const std::string& chain, const PairTable& pairs) {
  std::set<std::string> out;
  for (const auto& [key, r] : pairs)
    if ((key.first == chain || key.second == chain) && homolog_pair(r))
      out.insert(key.first == chain ? key.second : key.first);
  out.erase(chain);
  return out;
}

FoldPlan plan_folds(const std::vector<UnboundCase>& cases, const std::vector<std::set<std::string>>& homologs,
                    const std::set<std::string>& library_entries, int nfolds) {
  const size_t n = cases.size();
  FoldPlan plan;
  plan.cases.resize(n);
  plan.entries.resize(static_cast<size_t>(nfolds));
  std::vector<std::set<std::string>> own(n);
  for (size_t c = 0; c < n; ++c) {
    // The bound entry's own chains are left out whole, by its prefix.
    for (const std::string& name : homologs[c])
      if (entry_of(name) != cases[c].bound) plan.cases[c].homologs.insert(name);
    for (const auto& [b, q] : cases[c].chain_pairs) own[c].insert(cases[c].bound + "_" + b);
  }
  std::vector<size_t> parent(n);
  for (size_t c = 0; c < n; ++c) parent[c] = c;
  auto find = [&](size_t a) {
    while (parent[a] != a) a = parent[a] = parent[parent[a]];
    return a;
  };
  auto related = [&](size_t a, size_t b) {
    if (cases[a].unbound == cases[b].unbound) return true;
    for (const auto* x : {&own[a], &plan.cases[a].homologs})
      for (const std::string& name : *x)
        if (own[b].count(name) || plan.cases[b].homologs.count(name)) return true;
    return false;
  };
  for (size_t a = 0; a < n; ++a)
    for (size_t b = a + 1; b < n; ++b)
      if (related(a, b)) {
        const size_t ra = find(a), rb = find(b);
        parent[std::max(ra, rb)] = std::min(ra, rb);
      }
  std::map<size_t, std::vector<size_t>> groups;
  for (size_t c = 0; c < n; ++c) groups[find(c)].push_back(c);
  std::vector<std::vector<size_t>> order;
  for (auto& [root, members] : groups) order.push_back(members);
  auto least_name = [&](const std::vector<size_t>& g) {
    std::string s = cases[g[0]].bound;
    for (size_t c : g) s = std::min(s, cases[c].bound);
    return s;
  };
  std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    if (a.size() != b.size()) return a.size() > b.size();
    return least_name(a) < least_name(b);
  });
  std::vector<size_t> size(static_cast<size_t>(nfolds), 0);
  for (const auto& g : order) {
    const size_t f = static_cast<size_t>(std::min_element(size.begin(), size.end()) - size.begin());
    for (size_t c : g) {
      CasePlan& p = plan.cases[c];
      p.fold = static_cast<int>(f);
      p.group = g[0];
      if (library_entries.count(cases[c].bound)) plan.entries[f].insert(cases[c].bound);
      for (const std::string& h : p.homologs) plan.entries[f].insert(entry_of(h));
      // Templates are named ENTRY_CHAIN; the bound entry's prefix ends at '_'
      // so that no other entry starting with the same letters is left out.
      p.template_exclude = p.homologs;
      p.template_exclude.insert(cases[c].bound + "_");
    }
    size[f] += g.size();
  }
  return plan;
}

bool read_residue_calls(const std::string& path, std::vector<ResidueCall>& out, std::string* why) {
  out.clear();
  std::vector<size_t> c;
  return read_table(path, {"chain", "number", "insertion", "probability", "predicted"}, c,
                    [&](const std::vector<std::string>& f, size_t lineno) {
                      ResidueCall r;
                      r.key = f[c[0]] + "\t" + f[c[1]] + f[c[2]];
                      if (!number(f[c[3]], &r.probability) || r.probability < 0.0 || r.probability > 1.0 ||
                          (f[c[4]] != "0" && f[c[4]] != "1")) {
                        *why = path + ":" + std::to_string(lineno) +
                               ": expected a probability from 0 to 1 and predicted 0 or 1";
                        return false;
                      }
                      r.predicted = f[c[4]] == "1";
                      out.push_back(std::move(r));
                      return true;
                    }, why);
}

bool read_truth(const std::string& path, std::set<std::string>& out, std::string* why) {
  out.clear();
  std::string text;
  if (!read_regular_file(path, text, why)) return false;
  size_t lineno = 0;
  bool ok = true;
  for_each_line(text, [&](std::string_view line) {
    ++lineno;
    if (!ok || line.empty()) return;
    const auto f = split_at(line, '\t');
    if (f.size() != 2 || f[1].empty()) {
      *why = path + ":" + std::to_string(lineno) + ": expected 'chain<TAB>number', for example 'A\t12' or 'A\t12B'";
      ok = false;
      return;
    }
    out.insert(f[0] + "\t" + f[1]);
  });
  return ok;
}

bool best_tm_score(const std::string& path, double* best, std::string* why) {
  *best = 0.0;
  std::vector<size_t> c;
  return read_table(path, {"tm_score"}, c, [&](const std::vector<std::string>& f, size_t lineno) {
    double tm;
    if (!number(f[c[0]], &tm)) {
      *why = path + ":" + std::to_string(lineno) + ": tm_score is not a number";
      return false;
    }
    *best = std::max(*best, tm);
    return true;
  }, why);
}

QueryScore score_query(const std::vector<ResidueCall>& calls, const std::set<std::string>& truth) {
  QueryScore s;
  std::set<std::string> seen;
  for (const ResidueCall& r : calls) {
    const bool bound = truth.count(r.key) > 0;
    if (bound) seen.insert(r.key);
    if (r.predicted) ++(bound ? s.counts.tp : s.counts.fp);
    else ++(bound ? s.counts.fn : s.counts.tn);
    s.points.emplace_back(r.probability, bound);
  }
  s.unmatched = truth.size() - seen.size();
  s.counts.fn += static_cast<double>(s.unmatched);
  for (size_t k = 0; k < s.unmatched; ++k) s.points.emplace_back(0.0, true);
  s.mcc = mcc(s.counts);
  s.auc = roc_auc(s.points);
  return s;
}

double roc_auc(const std::vector<std::pair<double, bool>>& points) {
  std::vector<std::pair<double, bool>> p = points;
  std::sort(p.begin(), p.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  double npos = 0.0, nneg = 0.0, rank_sum = 0.0;
  // Ranks from 1, a run of equal probabilities sharing its mean rank.
  for (size_t i = 0; i < p.size();) {
    size_t j = i;
    while (j < p.size() && p[j].first == p[i].first) ++j;
    const double mean_rank = 0.5 * static_cast<double>(i + 1 + j);
    for (size_t k = i; k < j; ++k)
      if (p[k].second) rank_sum += mean_rank, ++npos;
      else ++nneg;
    i = j;
  }
  if (npos == 0.0 || nneg == 0.0) return not_a_number;
  return (rank_sum - npos * (npos + 1.0) / 2.0) / (npos * nneg);
}

double expected_calibration_error(const std::vector<std::pair<double, bool>>& points, int nbins) {
  if (points.empty() || nbins < 1) return not_a_number;
  std::vector<double> n(static_cast<size_t>(nbins)), sum_p(n.size()), sum_true(n.size());
  for (const auto& [p, t] : points) {
    const size_t b = std::min(n.size() - 1, static_cast<size_t>(std::max(0.0, p) * nbins));
    ++n[b];
    sum_p[b] += p;
    sum_true[b] += t ? 1.0 : 0.0;
  }
  double e = 0.0;
  for (size_t b = 0; b < n.size(); ++b)
    if (n[b] > 0) e += std::fabs(sum_p[b] - sum_true[b]);  // n_b/N * |mean p - share true|
  return e / static_cast<double>(points.size());
}

double sd_of(const std::vector<double>& v) {
  if (v.size() < 2) return not_a_number;
  const double m = mean(v);
  double s = 0.0;
  for (double x : v) s += (x - m) * (x - m);
  return std::sqrt(s / static_cast<double>(v.size() - 1));
}
