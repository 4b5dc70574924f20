#include "toolkit/site_trees.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/file.h"
#include "common/text.h"
#include "types/restype.h"

// x must reach the largest feature index used in the trees. With base 0.5 and one tree that splits
// on x[2] <= 1.0 into leaves -0.25 and 0.75, x[2] = 1.0 goes left and gives 0.25. A NaN fails the
// comparison and goes right.
double BoostedTrees::margin(const double* x) const {
  double z = base;
  for (const std::vector<TreeNode>& t : trees) {
    size_t k = 0;
    while (t[k].feature >= 0) k = static_cast<size_t>(x[t[k].feature] <= t[k].threshold ? t[k].left : t[k].right);
    z += t[k].value;
  }
  return z;
}

// Both forms are the logistic function; choosing by sign keeps the argument of exp at or below 0,
// so a large margin cannot overflow to infinity over infinity. Margin 0 gives 0.5.
double BoostedTrees::probability(const double* x) const {
  const double z = margin(x);
  return z >= 0 ? 1.0 / (1.0 + std::exp(-z)) : std::exp(z) / (1.0 + std::exp(z));
}

std::string bundled_call_trees() { return datadir() + "rnasite-call.model"; }

namespace {

// The shortest text that reads back as the same number.
std::string number(double v) {
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

bool parse_double(std::string_view w, double& v) {
  if (w.empty() || w.size() > 64) return false;
  const std::string s(w);
  char* end = nullptr;
  errno = 0;
  v = strtod(s.c_str(), &end);
  return end == s.c_str() + s.size() && errno != ERANGE && std::isfinite(v);
}

bool parse_count(std::string_view w, long& v, long most) {
  if (w.empty() || w.size() > 9) return false;
  v = 0;
  for (char c : w) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v <= most;
}

std::string rule_text(const char* name, const CallRule& r) {
  return std::string("rule ") + name + " " + number(r.theta) + " " + number(r.count) + " " + number(r.min_share) +
         " " + number(r.relative) + "\n";
}

}  // namespace

std::string format_site_trees(const SiteTrees& t) {
  std::string s = std::string(site_trees_format) + " " + std::to_string(site_trees_version) + "\n";
  for (const std::string& c : t.comments) s += "#" + c + "\n";
  s += "features " + std::to_string(t.features.size()) + "\n";
  for (const std::string& f : t.features) s += "feature " + f + "\n";
  s += rule_text("with_template", t.with_template) + rule_text("without_template", t.without_template);
  s += "best_tm_at_most " + number(t.max_best_tm) + "\n";
  s += "base " + number(t.model.base) + "\n";
  s += "trees " + std::to_string(t.model.trees.size()) + "\n";
  for (const std::vector<TreeNode>& tree : t.model.trees) {
    s += "tree " + std::to_string(tree.size()) + "\n";
    for (const TreeNode& n : tree)
      s += n.feature < 0 ? "leaf " + number(n.value) + "\n"
                         : "split " + std::to_string(n.feature) + " " + number(n.threshold) + " " +
                               std::to_string(n.left) + " " + std::to_string(n.right) + "\n";
  }
  return s;
}

bool parse_site_trees(std::string_view text, const std::string& path, SiteTrees& t, std::string* why) {
  t = SiteTrees{};
  std::vector<std::string_view> lines;
  for_each_line(text, [&](std::string_view l) { lines.push_back(l); });
  size_t at = 0;  // lines read
  auto fail = [&](size_t line, const std::string& what) {
    if (why) *why = path + ":" + std::to_string(line) + ": " + what;
    return false;
  };
  std::vector<std::string_view> w;
  // The next line's words, which must start with key and hold n words in all.
  auto next = [&](const char* key, size_t n, const char* form) {
    if (at == lines.size()) return fail(at + 1, std::string("the file ends; expected '") + form + "'");
    w = split_words(lines[at++]);
    if (w.empty() || w[0] != key || w.size() != n) return fail(at, std::string("expected '") + form + "'");
    return true;
  };
  auto real = [&](std::string_view word, double& v, const char* what) {
    if (!parse_double(word, v)) return fail(at, std::string(what) + " is not a finite number: " + std::string(word));
    return true;
  };
  const std::string header = std::string(site_trees_format) + " " + std::to_string(site_trees_version);
  if (lines.empty() || split_words(lines[0]).empty() || split_words(lines[0])[0] != site_trees_format)
    return fail(1, "not a model of call trees (its first line should be '" + header + "')");
  w = split_words(lines[at++]);
  if (w.size() != 2 || w[1] != std::to_string(site_trees_version))
    return fail(1, "call trees of another format version (" + std::string(lines[0]) + "); this program reads '" +
                       header + "'");
  while (at < lines.size() && !lines[at].empty() && lines[at][0] == '#') {
    std::string_view c = lines[at++].substr(1);
    while (!c.empty() && is_space(c.back())) c.remove_suffix(1);
    t.comments.emplace_back(c);
  }
  long nf = 0;
  if (!next("features", 2, "features N")) return false;
  if (!parse_count(w[1], nf, 100000) || nf == 0) return fail(at, "the number of features is not a count above 0");
  for (long j = 0; j < nf; ++j) {
    if (!next("feature", 2, "feature NAME")) return false;
    t.features.emplace_back(w[1]);
  }
  for (auto [name, rule] : {std::pair{"with_template", &t.with_template}, {"without_template", &t.without_template}}) {
    const std::string form = std::string("rule ") + name + " THETA COUNT MIN_SHARE RELATIVE";
    if (!next("rule", 6, form.c_str())) return false;
    if (w[1] != name) return fail(at, "expected '" + form + "'");
    if (!real(w[2], rule->theta, "the threshold") || !real(w[3], rule->count, "the count") ||
        !real(w[4], rule->min_share, "the least share") || !real(w[5], rule->relative, "the relative threshold"))
      return false;
    if (rule->count < 0 || rule->min_share < 0 || rule->min_share > 1 || rule->relative < 0)
      return fail(at, "a count, share or relative threshold out of range");
  }
  if (!next("best_tm_at_most", 2, "best_tm_at_most TM") || !real(w[1], t.max_best_tm, "the best TM-score"))
    return false;
  if (t.max_best_tm < 0 || t.max_best_tm > 1) return fail(at, "the best TM-score is not between 0 and 1");
  if (!next("base", 2, "base MARGIN") || !real(w[1], t.model.base, "the base margin")) return false;
  long ntrees = 0;
  if (!next("trees", 2, "trees N")) return false;
  if (!parse_count(w[1], ntrees, 100000)) return fail(at, "the number of trees is not a count");
  for (long k = 0; k < ntrees; ++k) {
    long nnodes = 0;
    if (!next("tree", 2, "tree NODES")) return false;
    if (!parse_count(w[1], nnodes, 1 << 20) || nnodes == 0) return fail(at, "the number of nodes is not a count above 0");
    std::vector<TreeNode> tree(static_cast<size_t>(nnodes));
    for (long j = 0; j < nnodes; ++j) {
      if (at == lines.size()) return fail(at + 1, "the file ends inside a tree");
      w = split_words(lines[at++]);
      TreeNode& n = tree[static_cast<size_t>(j)];
      if (w.size() == 2 && w[0] == "leaf") {
        if (!real(w[1], n.value, "a leaf's value")) return false;
        continue;
      }
      if (w.size() != 5 || w[0] != "split")
        return fail(at, "expected 'leaf VALUE' or 'split FEATURE THRESHOLD LEFT RIGHT'");
      long f = 0, l = 0, r = 0;
      if (!parse_count(w[1], f, nf - 1)) return fail(at, "the feature is no feature of the model: " + std::string(w[1]));
      if (!real(w[2], n.threshold, "the threshold")) return false;
      // Children after their node and inside the tree: no loops, no node outside.
      if (!parse_count(w[3], l, nnodes - 1) || !parse_count(w[4], r, nnodes - 1) || l <= j || r <= j)
        return fail(at, "a child that is not a later node of the tree");
      n.feature = static_cast<int>(f), n.left = static_cast<int>(l), n.right = static_cast<int>(r);
    }
    t.model.trees.push_back(std::move(tree));
  }
  if (at != lines.size()) return fail(at + 1, "more lines after the last tree");
  return true;
}

bool read_site_trees(const std::string& path, SiteTrees& t, std::string* why) {
  const File file(path.c_str(), "rb");
  if (!file.get()) {
    if (why) *why = "cannot read the call trees " + path + ": " + strerror(errno);
    return false;
  }
  std::string text;
  char buf[1 << 16];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, file.get())) > 0) text.append(buf, n);
  if (ferror(file.get())) {
    if (why) *why = "cannot read the call trees " + path + ": " + strerror(errno);
    return false;
  }
  return parse_site_trees(text, path, t, why);
}
