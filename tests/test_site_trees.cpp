// The call trees: their file, their prediction, and the boosted trees the
// evaluation fits them with.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "common/text.h"
#include "eval/lib/boosted_trees.h"
#include "testutil.h"
#include "sites/call.h"
#include "sites/trees.h"

namespace {

// Two features; the first tree splits x0 at 0.5 then x1 at -1, the second
// is one leaf.
const char* const tiny =
    "rnasite-call-trees 2\n"
    "# a comment\n"
    "features 2\n"
    "feature a\n"
    "feature b\n"
    "rule with_template 0 0 0.06 0.3 0\n"
    "rule without_template 0.125 0 0 0 1.5\n"
    "best_tm_at_most 0.9\n"
    "base -1\n"
    "trees 2\n"
    "tree 5\n"
    "split 0 0.5 1 2\n"
    "leaf 0.25\n"
    "split 1 -1 3 4\n"
    "leaf -0.5\n"
    "leaf 2\n"
    "tree 1\n"
    "leaf 0.125\n";

}  // namespace

TEST(SiteTreesFile, TinyTreesPredictByHandAndWriteBackTheSameBytes) {
  SiteTrees t;
  std::string why;
  ASSERT_TRUE(parse_site_trees(tiny, "t", t, &why)) << why;
  EXPECT_EQ(t.features, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(t.with_template.relative, 0.3);
  EXPECT_EQ(t.without_template.theta, 0.125);
  EXPECT_EQ(t.without_template.mcc_scale, 1.5);
  EXPECT_EQ(t.max_best_tm, 0.9);
  const struct {
    double a, b, margin;
  } cases[] = {
      {0.5, 9, -1 + 0.25 + 0.125},   // at the threshold: left
      {0.6, -1, -1 - 0.5 + 0.125},   // right, then left at -1
      {0.6, -0.9, -1 + 2 + 0.125},
      {-1e300, 0, -1 + 0.25 + 0.125},
  };
  for (const auto& c : cases) {
    const double x[2] = {c.a, c.b};
    EXPECT_EQ(t.model.margin(x), c.margin) << c.a << " " << c.b;
    EXPECT_DOUBLE_EQ(t.model.probability(x), 1 / (1 + std::exp(-c.margin)));
  }
  EXPECT_EQ(format_site_trees(t), tiny);
  std::string crlf;
  for_each_line(tiny, [&](std::string_view l) { crlf += std::string(l) + " \r\n"; });
  SiteTrees back;
  ASSERT_TRUE(parse_site_trees(crlf, "t", back, &why)) << why;
  EXPECT_EQ(format_site_trees(back), tiny);
  // A file of the first version, whose rules have no scale, still reads.
  std::string first = tiny;
  for (auto [from, to] : {std::pair<std::string, std::string>{"trees 2\n#", "trees 1\n#"},
                          {"0.3 0\n", "0.3\n"}, {"0 1.5\n", "0\n"}})
    first.replace(first.find(from), from.size(), to);
  ASSERT_TRUE(parse_site_trees(first, "t", back, &why)) << why;
  EXPECT_EQ(back.without_template.mcc_scale, 0.0);
  EXPECT_EQ(back.with_template.relative, 0.3);
  EXPECT_EQ(back.model.trees.size(), t.model.trees.size());
}

TEST(SiteTreesFile, BadFilesAreRefusedWithTheirLine) {
  const std::vector<std::string> lines = lines_of(tiny);
  auto with = [&](size_t line, const std::string& replacement) {
    std::string s;
    for (size_t i = 0; i < lines.size(); ++i) s += (i + 1 == line ? replacement : lines[i]) + "\n";
    return s;
  };
  auto first = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += lines[i] + "\n";
    return s;
  };
  const struct {
    std::string text, message;
  } cases[] = {
      {"", "t:1: not a model of call trees (its first line should be 'rnasite-call-trees 2')"},
      {with(1, "rnasite-call-trees 3"),
       "t:1: call trees of another format version (rnasite-call-trees 3); this program reads 'rnasite-call-trees 2'"},
      {with(1, "rnasite-call-trees 0"),
       "t:1: call trees of another format version (rnasite-call-trees 0); this program reads 'rnasite-call-trees 2'"},
      {with(3, "features 0"), "t:3: the number of features is not a count above 0"},
      {with(5, "feature"), "t:5: expected 'feature NAME'"},
      {with(6, "rule without_template 0 0 0 0 0"),
       "t:6: expected 'rule with_template THETA COUNT MIN_SHARE RELATIVE MCC_SCALE'"},
      {with(6, "rule with_template 0 0 0 0"),
       "t:6: expected 'rule with_template THETA COUNT MIN_SHARE RELATIVE MCC_SCALE'"},
      {with(7, "rule without_template 0 -1 0 0 0"),
       "t:7: a count, share, relative threshold or scale out of range"},
      {with(7, "rule without_template 0 0 1.5 0 0"),
       "t:7: a count, share, relative threshold or scale out of range"},
      {with(7, "rule without_template 0 0 0 0 -1"),
       "t:7: a count, share, relative threshold or scale out of range"},
      {with(8, "best_tm_at_most 1.5"), "t:8: the best TM-score is not between 0 and 1"},
      {with(9, "base nan"), "t:9: the base margin is not a finite number: nan"},
      {with(10, "trees -2"), "t:10: the number of trees is not a count"},
      {with(11, "tree 0"), "t:11: the number of nodes is not a count above 0"},
      {with(12, "split 2 0.5 1 2"), "t:12: the feature is no feature of the model: 2"},
      {with(12, "split 0 0.5 0 2"), "t:12: a child that is not a later node of the tree"},
      {with(12, "split 0 0.5 1 5"), "t:12: a child that is not a later node of the tree"},
      {with(14, "split 1 -1 1 4"), "t:14: a child that is not a later node of the tree"},
      {with(13, "leaf inf"), "t:13: a leaf's value is not a finite number: inf"},
      {with(13, "node 1"), "t:13: expected 'leaf VALUE' or 'split FEATURE THRESHOLD LEFT RIGHT'"},
      {first(14), "t:15: the file ends inside a tree"},
      {first(16), "t:17: the file ends; expected 'tree NODES'"},
      {std::string(tiny) + "leaf 1\n", "t:19: more lines after the last tree"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    SiteTrees t;
    std::string why;
    EXPECT_FALSE(parse_site_trees(c.text, "t", t, &why));
    EXPECT_EQ(why, c.message);
  }
  SiteTrees t;
  std::string why;
  EXPECT_FALSE(read_site_trees("/nonexistent/rnasite-call.model", t, &why));
  EXPECT_EQ(why, "cannot read the call trees /nonexistent/rnasite-call.model: No such file or directory");
}

TEST(SiteTrees, BundledTreesTakeTheProgramsFeatures) {
  SiteTrees t;
  std::string why;
  const std::string path = std::string(RNA_DATA_DIR) + "rnasite-call.model";
  ASSERT_TRUE(read_site_trees(path, t, &why)) << why;
  EXPECT_TRUE(check_call_trees(t, path, &why)) << why;
  EXPECT_FALSE(t.empty());
  ASSERT_TRUE(parse_site_trees(tiny, "t", t, &why)) << why;
  EXPECT_FALSE(check_call_trees(t, "t", &why));
  EXPECT_EQ(why, "t: the call trees' features are not this program's (feature 1 is a where this program computes "
                 "intercept); retrain them with eval/loo_sites --write-trees");
}

TEST(BoostedTrees, FitAnInteractionTheSameWayTwiceAndKeepMonotoneFeaturesMonotone) {
  // Binding where exactly one of two signals holds: no line separates it.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Rows x;
  std::vector<char> y;
  for (int i = 0; i < 4000; ++i) {
    const double a = u(rng), b = u(rng);
    x.push_back({a, b});
    y.push_back((a > 0.5) != (b > 0.5));
  }
  const std::vector<double> w(x.size(), 1.0);
  BoostParams p;
  p.rounds = 60;
  p.min_leaf = 20;
  const BoostedTrees m = fit_boosted_trees(x, y, w, p);
  int right = 0;
  for (size_t i = 0; i < x.size(); ++i) right += (m.probability(x[i].data()) > 0.5) == (y[i] != 0);
  EXPECT_GT(right, 0.95 * x.size());
  SiteTrees a, b;
  a.features = b.features = {"a", "b"};
  a.model = m;
  b.model = fit_boosted_trees(x, y, w, p);
  EXPECT_EQ(format_site_trees(a), format_site_trees(b));

  // Increasing in a: the margin never falls along a, whatever b.
  p.increasing = {1, 0};
  const BoostedTrees up = fit_boosted_trees(x, y, w, p);
  for (double bv : {0.1, 0.4, 0.6, 0.9}) {
    double last = -HUGE_VAL;
    for (int k = 0; k <= 40; ++k) {
      const double v[2] = {k / 40.0 * 1.2 - 0.1, bv};
      EXPECT_GE(up.margin(v), last) << v[0] << " " << bv;
      last = up.margin(v);
    }
  }
}
