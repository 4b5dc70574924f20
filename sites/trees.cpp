#include "sites/trees.h"

#include <cmath>
#include <tuple>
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

std::string rule_text(const char* key, const char* name, const CallRule& r) {
  return std::string(key) + " " + name + " " + exact_number(r.theta) + " " + exact_number(r.count) + " " +
         exact_number(r.min_share) + " " + exact_number(r.relative) + " " + exact_number(r.mcc_scale) + "\n";
}

// The rest of a line from word k, its words joined by one blank.
std::string rest_of(const std::vector<std::string_view>& w, size_t k) {
  std::string s;
  for (size_t i = k; i < w.size(); ++i) {
    if (i > k) s += ' ';
    s.append(w[i]);
  }
  return s;
}

bool is_checksum(std::string_view w) {
  if (w.size() != 16) return false;
  for (char c : w)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool read_rule(ModelLines& in, const char* key, const char* name, CallRule& rule) {
  const std::vector<std::string_view>& w = in.w;
  const std::string form = std::string(key) + " " + name + " THETA COUNT MIN_SHARE RELATIVE MCC_SCALE";
  if (!in.next(key, 7, form.c_str())) return false;
  if (w[1] != name) return in.fail(in.at, "expected '" + form + "'");
  if (!in.real(w[2], rule.theta, "the threshold") || !in.real(w[3], rule.count, "the count") ||
      !in.real(w[4], rule.min_share, "the least share") || !in.real(w[5], rule.relative, "the relative threshold") ||
      !in.real(w[6], rule.mcc_scale, "the scale of the expected MCC"))
    return false;
  if (rule.count < 0 || rule.min_share < 0 || rule.min_share > 1 || rule.relative < 0 || rule.mcc_scale < 0)
    return in.fail(in.at, "a count, share, relative threshold or scale out of range");
  return true;
}

// N lines of "KEY NAME VALUE" after "COUNT_KEY N".
bool read_named(ModelLines& in, const char* count_key, const char* key, std::vector<std::string>& names,
                std::vector<double>& values) {
  const std::vector<std::string_view>& w = in.w;
  long n = 0;
  const std::string count_form = std::string(count_key) + " N", form = std::string(key) + " NAME WEIGHT";
  if (!in.next(count_key, 2, count_form.c_str())) return false;
  if (!parse_count(w[1], n, 100000) || n == 0) return in.fail(in.at, "the number of weights is not a count above 0");
  for (long j = 0; j < n; ++j) {
    double v = 0;
    if (!in.next(key, 3, form.c_str()) || !in.real(w[2], v, "the weight")) return false;
    names.emplace_back(w[1]);
    values.push_back(v);
  }
  return true;
}

}  // namespace

TemplateConsensus SiteTrees::consensus() const {
  TemplateConsensus c;
  c.k = consensus_k;
  c.power = consensus_power;
  c.weights.bias = rank_bias;
  for (size_t k = 0; k < rank_weights.size() && k < c.weights.w.size(); ++k) c.weights.w[k] = rank_weights[k];
  return c;
}

std::string format_site_trees(const SiteTrees& t) {
  std::string s = std::string(site_trees_format) + " " + std::to_string(site_trees_version) + "\n";
  for (const std::string& c : t.comments) s += "#" + c + "\n";
  s += "fitted_with potential " + t.potential.checksum + " " + t.potential.name + "\n";
  s += "fitted_with site_model " + t.site_model.checksum + " " + t.site_model.name + "\n";
  s += "fitted_with chains " + std::to_string(t.nchains) + " " + t.chains_checksum + "\n";
  s += "rank_bias " + exact_number(t.rank_bias) + "\n";
  s += "rank_terms " + std::to_string(t.rank_terms.size()) + "\n";
  for (size_t k = 0; k < t.rank_terms.size(); ++k)
    s += "rank_term " + t.rank_terms[k] + " " + exact_number(t.rank_weights[k]) + "\n";
  s += "consensus " + std::to_string(t.consensus_k) + " " + exact_number(t.consensus_power) + "\n";
  s += "logistic " + std::to_string(t.logistic_features.size()) + "\n";
  for (size_t k = 0; k < t.logistic_features.size(); ++k)
    s += "logistic_weight " + t.logistic_features[k] + " " + exact_number(t.logistic[k]) + "\n";
  s += rule_text("logistic_rule", "with_template", t.logistic_with_template) +
       rule_text("logistic_rule", "without_template", t.logistic_without_template);
  s += "features " + std::to_string(t.features.size()) + "\n";
  for (const std::string& f : t.features) s += "feature " + f + "\n";
  s += rule_text("rule", "with_template", t.with_template) + rule_text("rule", "without_template", t.without_template);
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
  // The trees alone, before the ranking and the logistic weights moved in.
  if (!in.lines.empty() && !split_words(in.lines[0]).empty() && split_words(in.lines[0])[0] == "rnasite-call-trees")
    return in.fail(1, "a call model of the earlier format (" + std::string(in.lines[0]) +
                          ") that holds the trees alone; this program reads '" + site_trees_format + " " +
                          std::to_string(site_trees_version) +
                          "': fit it again with rnatrain LIBDIR");
  if (!in.header(site_trees_format, site_trees_version, "not a call model", "a call model")) return false;
  in.comments(t.comments);
  for (auto [name, file] : {std::pair{"potential", &t.potential}, {"site_model", &t.site_model}}) {
    const std::string form = std::string("fitted_with ") + name + " CHECKSUM NAME";
    if (in.at == in.lines.size()) return in.fail(in.at + 1, "the file ends; expected '" + form + "'");
    in.w = split_words(in.lines[in.at++]);
    if (w.size() < 4 || w[0] != "fitted_with" || w[1] != name) return in.fail(in.at, "expected '" + form + "'");
    if (!is_checksum(w[2])) return in.fail(in.at, "the checksum is not 16 hexadecimal digits: " + std::string(w[2]));
    file->checksum = std::string(w[2]);
    file->name = rest_of(w, 3);
  }
  if (!in.next("fitted_with", 4, "fitted_with chains N CHECKSUM")) return false;
  if (w[1] != "chains") return in.fail(in.at, "expected 'fitted_with chains N CHECKSUM'");
  if (!parse_count(w[2], t.nchains) || t.nchains == 0)
    return in.fail(in.at, "the number of chains is not a count above 0");
  if (!is_checksum(w[3])) return in.fail(in.at, "the checksum is not 16 hexadecimal digits: " + std::string(w[3]));
  t.chains_checksum = std::string(w[3]);
  if (!in.next("rank_bias", 2, "rank_bias BIAS") || !in.real(w[1], t.rank_bias, "the ranking's bias")) return false;
  if (!read_named(in, "rank_terms", "rank_term", t.rank_terms, t.rank_weights)) return false;
  long k = 0;
  if (!in.next("consensus", 3, "consensus K POWER")) return false;
  if (!parse_count(w[1], k, 1000000)) return in.fail(in.at, "the consensus' number of hits is not a count");
  t.consensus_k = static_cast<int>(k);
  if (!in.real(w[2], t.consensus_power, "the consensus' power")) return false;
  if (t.consensus_power < 0) return in.fail(in.at, "the consensus' power is below 0");
  if (!read_named(in, "logistic", "logistic_weight", t.logistic_features, t.logistic)) return false;
  if (!read_rule(in, "logistic_rule", "with_template", t.logistic_with_template) ||
      !read_rule(in, "logistic_rule", "without_template", t.logistic_without_template))
    return false;
  long nf = 0;
  if (!in.next("features", 2, "features N")) return false;
  if (!parse_count(w[1], nf, 100000) || nf == 0) return in.fail(in.at, "the number of features is not a count above 0");
  for (long j = 0; j < nf; ++j) {
    if (!in.next("feature", 2, "feature NAME")) return false;
    t.features.emplace_back(w[1]);
  }
  if (!read_rule(in, "rule", "with_template", t.with_template) ||
      !read_rule(in, "rule", "without_template", t.without_template))
    return false;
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
  return read_whole_file(path, "call model", text, why) && parse_site_trees(text, path, t, why);
}

bool check_fitted_with(const SiteTrees& t, const std::string& path, const std::string& potential,
                       const std::string& site_model, std::string* why) {
  std::string differ;
  for (auto [what, given, fitted] : {std::tuple{"potential", &potential, &t.potential},
                                     {"structure model", &site_model, &t.site_model}}) {
    std::string checksum;
    if (!file_checksum(*given, what, checksum, why)) return false;
    if (checksum == fitted->checksum) continue;
    differ += std::string(differ.empty() ? "" : "; ") + "the " + what + " " + *given + " (checksum " + checksum +
              ") is not the one it was fitted with, " + fitted->name + " (checksum " + fitted->checksum + ")";
  }
  if (differ.empty()) return true;
  if (why)
    *why = "the call model " + path + " does not go with these files: " + differ +
           ". Its ranking weighs that potential's energies and its call that model's probabilities: fit a call model "
           "for your files (rnatrain LIBDIR fits all three on a library) and give it with --call-model FILE, or pass "
           "--allow-mismatch to use this one anyway";
  return false;
}
