#include "sites/trees.h"

#include <cmath>
#include <utility>

#include "common/text.h"
#include "formats/model_text.h"
#include "types/restype.h"

double BoostedTrees::margin(const double* x) const {
  double z = base;
  for (const std::vector<TreeNode>& t : trees) {
    size_t k = 0;
    while (t[k].feature >= 0) k = static_cast<size_t>(x[t[k].feature] <= t[k].threshold ? t[k].left : t[k].right);
    z += t[k].value;
  }
  return z;
}

double BoostedTrees::probability(const double* x) const {
  const double z = margin(x);
  return z >= 0 ? 1.0 / (1.0 + std::exp(-z)) : std::exp(z) / (1.0 + std::exp(z));
}

std::string bundled_call_trees() { return datadir() + "rnasite-call.model"; }

namespace {

std::string rule_text(const char* name, const CallRule& r) {
  return std::string("rule ") + name + " " + exact_number(r.theta) + " " + exact_number(r.count) + " " +
         exact_number(r.min_share) + " " + exact_number(r.relative) + " " + exact_number(r.mcc_scale) + "\n";
}

}  // namespace

std::string format_site_trees(const SiteTrees& t) {
  std::string s = std::string(site_trees_format) + " " + std::to_string(site_trees_version) + "\n";
  for (const std::string& c : t.comments) s += "#" + c + "\n";
  s += "features " + std::to_string(t.features.size()) + "\n";
  for (const std::string& f : t.features) s += "feature " + f + "\n";
  s += rule_text("with_template", t.with_template) + rule_text("without_template", t.without_template);
  s += "best_tm_at_most " + exact_number(t.max_best_tm) + "\n";
  s += "base " + exact_number(t.model.base) + "\n";
  s += "trees " + std::to_string(t.model.trees.size()) + "\n";
  for (const std::vector<TreeNode>& tree : t.model.trees) {
    s += "tree " + std::to_string(tree.size()) + "\n";
    for (const TreeNode& n : tree)
      s += n.feature < 0 ? "leaf " + exact_number(n.value) + "\n"
                         : "split " + std::to_string(n.feature) + " " + exact_number(n.threshold) + " " +
                               std::to_string(n.left) + " " + std::to_string(n.right) + "\n";
  }
  return s;
}

bool parse_site_trees(std::string_view text, const std::string& path, SiteTrees& t, std::string* why) {
  t = SiteTrees{};
  ModelLines in(text, path, why);
  const std::vector<std::string_view>& w = in.w;
  int version = 0;
  if (!in.header(site_trees_format, site_trees_version, "not a model of call trees", "call trees", 1, &version))
    return false;
  in.comments(t.comments);
  long nf = 0;
  if (!in.next("features", 2, "features N")) return false;
  if (!parse_count(w[1], nf, 100000) || nf == 0) return in.fail(in.at, "the number of features is not a count above 0");
  for (long j = 0; j < nf; ++j) {
    if (!in.next("feature", 2, "feature NAME")) return false;
    t.features.emplace_back(w[1]);
  }
  for (auto [name, rule] : {std::pair{"with_template", &t.with_template}, {"without_template", &t.without_template}}) {
    const bool with_mcc = version >= 2;
    const std::string form =
        std::string("rule ") + name + " THETA COUNT MIN_SHARE RELATIVE" + (with_mcc ? " MCC_SCALE" : "");
    if (!in.next("rule", with_mcc ? 7 : 6, form.c_str())) return false;
    if (w[1] != name) return in.fail(in.at, "expected '" + form + "'");
    if (!in.real(w[2], rule->theta, "the threshold") || !in.real(w[3], rule->count, "the count") ||
        !in.real(w[4], rule->min_share, "the least share") || !in.real(w[5], rule->relative, "the relative threshold") ||
        (with_mcc && !in.real(w[6], rule->mcc_scale, "the scale of the expected MCC")))
      return false;
    if (rule->count < 0 || rule->min_share < 0 || rule->min_share > 1 || rule->relative < 0 || rule->mcc_scale < 0)
      return in.fail(in.at, "a count, share, relative threshold or scale out of range");
  }
  if (!in.next("best_tm_at_most", 2, "best_tm_at_most TM") || !in.real(w[1], t.max_best_tm, "the best TM-score"))
    return false;
  if (t.max_best_tm < 0 || t.max_best_tm > 1) return in.fail(in.at, "the best TM-score is not between 0 and 1");
  if (!in.next("base", 2, "base MARGIN") || !in.real(w[1], t.model.base, "the base margin")) return false;
  long ntrees = 0;
  if (!in.next("trees", 2, "trees N")) return false;
  if (!parse_count(w[1], ntrees, 100000)) return in.fail(in.at, "the number of trees is not a count");
  for (long k = 0; k < ntrees; ++k) {
    long nnodes = 0;
    if (!in.next("tree", 2, "tree NODES")) return false;
    if (!parse_count(w[1], nnodes, 1 << 20) || nnodes == 0)
      return in.fail(in.at, "the number of nodes is not a count above 0");
    std::vector<TreeNode> tree(static_cast<size_t>(nnodes));
    for (long j = 0; j < nnodes; ++j) {
      if (in.at == in.lines.size()) return in.fail(in.at + 1, "the file ends inside a tree");
      in.w = split_words(in.lines[in.at++]);
      TreeNode& n = tree[static_cast<size_t>(j)];
      if (w.size() == 2 && w[0] == "leaf") {
        if (!in.real(w[1], n.value, "a leaf's value")) return false;
        continue;
      }
      if (w.size() != 5 || w[0] != "split")
        return in.fail(in.at, "expected 'leaf VALUE' or 'split FEATURE THRESHOLD LEFT RIGHT'");
      long f = 0, l = 0, r = 0;
      if (!parse_count(w[1], f, nf - 1))
        return in.fail(in.at, "the feature is no feature of the model: " + std::string(w[1]));
      if (!in.real(w[2], n.threshold, "the threshold")) return false;
      // Children after their node and inside the tree: no loops, no node outside.
      if (!parse_count(w[3], l, nnodes - 1) || !parse_count(w[4], r, nnodes - 1) || l <= j || r <= j)
        return in.fail(in.at, "a child that is not a later node of the tree");
      n.feature = static_cast<int>(f), n.left = static_cast<int>(l), n.right = static_cast<int>(r);
    }
    t.model.trees.push_back(std::move(tree));
  }
  if (in.at != in.lines.size()) return in.fail(in.at + 1, "more lines after the last tree");
  return true;
}

bool read_site_trees(const std::string& path, SiteTrees& t, std::string* why) {
  std::string text;
  return read_whole_file(path, "call trees", text, why) && parse_site_trees(text, path, t, why);
}
