// The call trees: their file, their prediction, and the boosted trees the
// evaluation fits them with.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "common/text.h"
#include "formats/model_text.h"
#include "training/boosted_trees.h"
#include "testutil.h"
#include "sites/call.h"
#include "sites/trees.h"

namespace {

// Two features; the first tree splits x0 at 0.5 then x1 at -1, the second
// is one leaf.
const char* const tiny =
    "rnasite-call-model 3\n"
    "# a comment\n"
    "fitted_with potential 0123456789abcdef potential.txt\n"
    "fitted_with site_model fedcba9876543210 my site.model\n"
    "fitted_with chains 2 00000000000000ff\n"
    "rank_bias -0.25\n"
    "rank_terms 2\n"
    "rank_term tm 0.5\n"
    "rank_term energy -0.125\n"
    "consensus 20 4\n"
    "logistic 2\n"
    "logistic_weight intercept -1.5\n"
    "logistic_weight has_template 0.75\n"
    "logistic_rule with_template 0 0 0.08 0 0.1\n"
    "logistic_rule without_template 0 0 0 0 2.9\n"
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
  EXPECT_EQ(t.potential.checksum, "0123456789abcdef");
  EXPECT_EQ(t.site_model.name, "my site.model");
  EXPECT_EQ(t.nchains, 2);
  EXPECT_EQ(t.rank_terms, (std::vector<std::string>{"tm", "energy"}));
  EXPECT_EQ(t.rank_weights, (std::vector<double>{0.5, -0.125}));
  EXPECT_EQ(t.consensus().weights.bias, -0.25);
  EXPECT_EQ(t.consensus().weights.w[1], -0.125);
  EXPECT_EQ(t.consensus().k, 20);
  EXPECT_EQ(t.consensus().power, 4.0);
  EXPECT_EQ(t.logistic_features, (std::vector<std::string>{"intercept", "has_template"}));
  EXPECT_EQ(t.logistic, (std::vector<double>{-1.5, 0.75}));
  EXPECT_EQ(t.logistic_with_template.min_share, 0.08);
  EXPECT_EQ(t.logistic_without_template.mcc_scale, 2.9);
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
      {"", "t:1: not a call model (its first line should be 'rnasite-call-model 3')"},
      {with(1, "rnasite-call-model 4"),
       "t:1: a call model of another format version (rnasite-call-model 4); this program reads 'rnasite-call-model 3'"},
      // The trees alone, before the rest of the call moved in: fitted again.
      {with(1, "rnasite-call-trees 2"),
       "t:1: a call model of the earlier format (rnasite-call-trees 2) that holds the trees alone; this program reads "
       "'rnasite-call-model 3': fit it again with rnatrain LIBDIR"},
      {with(3, "fitted_with potential 0123 potential.txt"), "t:3: the checksum is not 16 hexadecimal digits: 0123"},
      {with(3, "fitted_with potential 0123456789abcdef"), "t:3: expected 'fitted_with potential CHECKSUM NAME'"},
      {with(4, lines[2]), "t:4: expected 'fitted_with site_model CHECKSUM NAME'"},
      {with(5, "fitted_with chains 0 00000000000000ff"), "t:5: the number of chains is not a count above 0"},
      {with(5, "fitted_with chains 2 00000000000000FF"), "t:5: the checksum is not 16 hexadecimal digits: 00000000000000FF"},
      {with(6, "rank_bias"), "t:6: expected 'rank_bias BIAS'"},
      {with(7, "rank_terms 0"), "t:7: the number of weights is not a count above 0"},
      {with(8, "rank_term tm"), "t:8: expected 'rank_term NAME WEIGHT'"},
      {with(10, "consensus 20 -1"), "t:10: the consensus' power is below 0"},
      {with(10, "consensus -1 4"), "t:10: the consensus' number of hits is not a count"},
      {with(12, "logistic_weight intercept nan"), "t:12: the weight is not a finite number: nan"},
      {with(14, lines[14]),
       "t:14: expected 'logistic_rule with_template THETA COUNT MIN_SHARE RELATIVE MCC_SCALE'"},
      {with(15, "logistic_rule without_template 0 0 2 0 0"),
       "t:15: a count, share, relative threshold or scale out of range"},
      {with(16, "features 0"), "t:16: the number of features is not a count above 0"},
      {with(18, "feature"), "t:18: expected 'feature NAME'"},
      {with(19, "rule without_template 0 0 0 0 0"),
       "t:19: expected 'rule with_template THETA COUNT MIN_SHARE RELATIVE MCC_SCALE'"},
      {with(19, "rule with_template 0 0 0 0"),
       "t:19: expected 'rule with_template THETA COUNT MIN_SHARE RELATIVE MCC_SCALE'"},
      {with(20, "rule without_template 0 -1 0 0 0"),
       "t:20: a count, share, relative threshold or scale out of range"},
      {with(20, "rule without_template 0 0 1.5 0 0"),
       "t:20: a count, share, relative threshold or scale out of range"},
      {with(20, "rule without_template 0 0 0 0 -1"),
       "t:20: a count, share, relative threshold or scale out of range"},
      {with(21, "best_tm_at_most 1.5"), "t:21: the best TM-score is not between 0 and 1"},
      {with(22, "base nan"), "t:22: the base margin is not a finite number: nan"},
      {with(23, "trees -2"), "t:23: the number of trees is not a count"},
      {with(24, "tree 0"), "t:24: the number of nodes is not a count above 0"},
      {with(25, "split 2 0.5 1 2"), "t:25: the feature is no feature of the model: 2"},
      {with(25, "split 0 0.5 0 2"), "t:25: a child that is not a later node of the tree"},
      {with(25, "split 0 0.5 1 5"), "t:25: a child that is not a later node of the tree"},
      {with(27, "split 1 -1 1 4"), "t:27: a child that is not a later node of the tree"},
      {with(26, "leaf inf"), "t:26: a leaf's value is not a finite number: inf"},
      {with(26, "node 1"), "t:26: expected 'leaf VALUE' or 'split FEATURE THRESHOLD LEFT RIGHT'"},
      {first(27), "t:28: the file ends inside a tree"},
      {first(29), "t:30: the file ends; expected 'tree NODES'"},
      {first(4), "t:5: the file ends; expected 'fitted_with chains N CHECKSUM'"},
      {std::string(tiny) + "leaf 1\n", "t:32: more lines after the last tree"},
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
  EXPECT_EQ(why, "cannot read the call model /nonexistent/rnasite-call.model: No such file or directory");
}

// The bundled call model takes the program's names, and goes with the
// bundled potential and structure model and no other files.
TEST(SiteTrees, BundledModelTakesTheProgramsNamesAndItsOwnFiles) {
  SiteTrees t;
  std::string why;
  const std::string path = std::string(RNA_DATA_DIR) + "rnasite-call.model";
  const std::string potential = std::string(RNA_DATA_DIR) + "potential.txt",
                    site_model = std::string(RNA_DATA_DIR) + "rnasite.model";
  ASSERT_TRUE(read_site_trees(path, t, &why)) << why;
  EXPECT_TRUE(check_call_trees(t, path, &why)) << why;
  EXPECT_FALSE(t.empty());
  EXPECT_TRUE(check_fitted_with(t, path, potential, site_model, &why)) << why;
  const std::string other = temp_file("not the bundled potential\n", ".txt");
  EXPECT_FALSE(check_fitted_with(t, path, other, site_model, &why));
  EXPECT_EQ(why, "the call model " + path + " does not go with these files: the potential " + other + " (checksum " +
                     text_checksum("not the bundled potential\n") + ") is not the one it was fitted with, " +
                     "potential.txt (checksum " + t.potential.checksum +
                     "). Its ranking weighs that potential's energies and its call that model's probabilities: fit a "
                     "call model for your files (rnatrain LIBDIR fits all three on a library) and give it with --call-model "
                     "FILE, or pass --allow-mismatch to use this one anyway");
  EXPECT_FALSE(check_fitted_with(t, path, potential, "/nonexistent/m", &why));
  EXPECT_EQ(why, "cannot read the structure model /nonexistent/m: No such file or directory");

  // A model of other names is refused with the first that differs.
  const struct { void (*edit)(SiteTrees&); std::string message; } cases[] = {
      {[](SiteTrees& m) { m.rank_terms.pop_back(); },
       "the call model's ranking terms are not this program's (it has 7 features where this program computes 8)"},
      {[](SiteTrees& m) { m.logistic_features[1] = "b"; },
       "the call model's logistic features are not this program's (feature 2 is b where this program computes "
       "has_template)"},
      {[](SiteTrees& m) { m.features.push_back("b"); },
       "the call model's tree features are not this program's (it has 39 features where this program computes 38)"},
  };
  for (const auto& c : cases) {
    SiteTrees m = t;
    c.edit(m);
    EXPECT_FALSE(check_call_trees(m, "t", &why));
    EXPECT_EQ(why, "t: " + c.message + "; fit it again with rnatrain LIBDIR");
  }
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
