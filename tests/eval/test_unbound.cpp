// The unbound evaluation's scores against hand-counted toy queries, and its
// readers of rnapredict's tables and of the set's files, bad lines included.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "eval/lib/unbound_set.h"
#include "testutil.h"

namespace {

using Points = std::vector<std::pair<double, bool>>;

const std::string residues_header =
    "#chain\tnumber\tinsertion\tname\tprobability\tpredicted\ttemplate_consensus\tstructure_score\tweak_templates\n";

}  // namespace

TEST(UnboundScores, AQueryIsCountedOverItsChainsByChainNumberAndInsertion) {
  // A12 and A12A are two residues; B3 binds but the query file lacks it.
  const std::vector<ResidueCall> calls = {
      {"A\t12", 0.9, true}, {"A\t12A", 0.8, true}, {"A\t13", 0.2, false}, {"\t7", 0.6, true}, {"B\t1", 0.1, false}};
  const QueryScore s = score_query(calls, {"A\t12", "\t7", "B\t1", "B\t3"});
  EXPECT_EQ(s.counts.tp, 2);
  EXPECT_EQ(s.counts.fp, 1);
  EXPECT_EQ(s.counts.fn, 2);  // B1 called false, B3 absent
  EXPECT_EQ(s.counts.tn, 1);
  EXPECT_EQ(s.unmatched, 1u);
  EXPECT_NEAR(s.mcc, (2.0 * 1 - 1 * 2) / std::sqrt(3.0 * 4 * 2 * 3), 1e-12);
  // True 0.9 0.6 0.1 0.0 (the absent one) against false 0.8 0.2: 0.9 beats
  // both, 0.6 beats 0.2, the others none; 3 of 8 pairs.
  EXPECT_NEAR(s.auc, 3.0 / 8.0, 1e-12);
  EXPECT_EQ(s.points.size(), 6u);
}

TEST(UnboundScores, MccAndAucAtTheirEdges) {
  EXPECT_DOUBLE_EQ(mcc({5, 0, 0, 5}), 1.0);
  EXPECT_DOUBLE_EQ(mcc({0, 5, 5, 0}), -1.0);
  EXPECT_DOUBLE_EQ(mcc({0, 0, 3, 7}), 0.0);  // nothing predicted: an empty margin
  struct Case {
    Points points;
    double auc;
  };
  const Case cases[] = {
      {{{0.9, true}, {0.1, false}}, 1.0},
      {{{0.1, true}, {0.9, false}}, 0.0},
      {{{0.5, true}, {0.5, false}, {0.5, false}}, 0.5},          // ties count half
      {{{0.5, true}, {0.7, true}, {0.5, false}, {0.2, false}}, 0.875},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(roc_auc(c.points), c.auc);
  EXPECT_TRUE(std::isnan(roc_auc({{0.3, false}})));
  EXPECT_TRUE(std::isnan(roc_auc({{0.3, true}})));
}

TEST(UnboundScores, CalibrationErrorByEqualWidthBins) {
  // Bin [0, 0.1): 0.05 and 0.05, neither true: |0.05 - 0| weighs 2/5.
  // Bin [0.1, 0.2): 0.1, true: |0.1 - 1|, 1/5. The last bin holds 1.0: two,
  // one true: |0.95 - 0.5|, 2/5.
  const Points p = {{0.05, false}, {0.05, false}, {0.1, true}, {1.0, true}, {0.9, false}};
  EXPECT_NEAR(expected_calibration_error(p, 10), (2 * 0.05 + 0.9 + 2 * 0.45) / 5.0, 1e-12);
  EXPECT_NEAR(expected_calibration_error({{0.25, false}, {0.25, true}, {0.75, true}, {0.75, false}}, 2), 0.25, 1e-12);
  EXPECT_TRUE(std::isnan(expected_calibration_error({}, 10)));
}

TEST(UnboundScores, MeansMediansAndSpread) {
  EXPECT_DOUBLE_EQ(median({3, 1, 2}), 2.0);
  EXPECT_DOUBLE_EQ(median({4, 1, 2, 3}), 2.5);
  EXPECT_DOUBLE_EQ(mean({1, 2, 6}), 3.0);
  EXPECT_DOUBLE_EQ(sd_of({1, 3}), std::sqrt(2.0));
  EXPECT_TRUE(std::isnan(mean({})) && std::isnan(median({})) && std::isnan(sd_of({1})));
}

TEST(UnboundReaders, RnapredictTablesByTheirColumnNames) {
  std::vector<ResidueCall> calls;
  std::string why;
  ASSERT_TRUE(read_residue_calls(temp_file(residues_header + "A\t12\tA\tLYS\t0.812\t1\t0.5\t0.2\tNA\n"
                                                             "\t7\t\tARG\t0.100\t0\tNA\t0.3\tNA\n"),
                                 calls, &why))
      << why;
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].key, "A\t12A");
  EXPECT_DOUBLE_EQ(calls[0].probability, 0.812);
  EXPECT_TRUE(calls[0].predicted);
  EXPECT_EQ(calls[1].key, "\t7");
  EXPECT_FALSE(calls[1].predicted);

  double best = -1;
  ASSERT_TRUE(best_tm_score(temp_file("#chain\trank\ttemplate\ttm_score\n"
                                      "A\t1\t1ABC_A\t0.52\nB\t1\t2XYZ_B\t0.61\n"
                                      "# chain C: no template reaches TM-score 0.401\n"),
                            &best, &why))
      << why;
  EXPECT_DOUBLE_EQ(best, 0.61);
  ASSERT_TRUE(best_tm_score(temp_file("#chain\trank\ttemplate\ttm_score\n"), &best, &why)) << why;
  EXPECT_DOUBLE_EQ(best, 0.0);  // no template scored
}

TEST(UnboundReaders, BadLinesAreRefusedWithTheirPlace) {
  struct Case {
    const char* text;
    const char* why;  // after the file's path
  };
  const Case residue_cases[] = {
      {"A\t1\t\tALA\t0.1\t0\n", ":1: expected a header line starting with #"},
      {"#chain\tnumber\tinsertion\tname\tpredicted\n", ":1: no column probability in the header"},
      {"#chain\tnumber\tinsertion\tname\tprobability\tpredicted\nA\t1\t\tALA\t1.2\t1\n",
       ":2: expected a probability from 0 to 1 and predicted 0 or 1"},
      {"#chain\tnumber\tinsertion\tname\tprobability\tpredicted\nA\t1\t\tALA\t0.2\tyes\n",
       ":2: expected a probability from 0 to 1 and predicted 0 or 1"},
      {"#chain\tnumber\tinsertion\tname\tprobability\tpredicted\nA\t1\t\tALA\n", ":2: 4 columns, expected 6 or more"},
      {"", ": no header line"},
  };
  for (const Case& c : residue_cases) {
    SCOPED_TRACE(c.text);
    const std::string path = temp_file(c.text);
    std::vector<ResidueCall> calls;
    std::string why;
    EXPECT_FALSE(read_residue_calls(path, calls, &why));
    EXPECT_EQ(why, path + c.why);
  }
  std::set<std::string> truth;
  std::string why;
  const std::string bad_truth = temp_file("A\t12\nA 13\n");
  EXPECT_FALSE(read_truth(bad_truth, truth, &why));
  EXPECT_EQ(why, bad_truth + ":2: expected 'chain<TAB>number', for example 'A\t12' or 'A\t12B'");

  std::vector<UnboundCase> cases;
  const std::string bad_pair = temp_file("bound\tunbound\tchain_pairs\n1ABC\t2XYZ\tA>B,C\n");
  EXPECT_FALSE(read_cases(bad_pair, cases, &why));
  EXPECT_EQ(why, bad_pair + ":2: chain pair \"C\" is not BOUND>QUERY, for example A>B");
}

TEST(UnboundReaders, TheSetsCasesAndTruth) {
  const std::string set = std::string(RNA_PRDB_DIR) + "../prdbv3-unbound/";
  if (!have_prdb()) GTEST_SKIP() << "the shared data are not present at " RNA_PRDB_DIR "..";
  std::vector<UnboundCase> cases;
  std::string why;
  ASSERT_TRUE(read_cases(set + "cases.tsv", cases, &why)) << why;
  ASSERT_EQ(cases.size(), 54u);
  EXPECT_EQ(cases[0].bound, "1J1U");
  EXPECT_EQ(cases[0].unbound, "1U7D");
  EXPECT_EQ(cases[0].chain_pairs, (std::vector<std::pair<std::string, std::string>>{{"A", "A"}, {"C", "B"}}));
  for (const UnboundCase& c : cases) {
    std::set<std::string> truth;
    EXPECT_TRUE(read_truth(set + "truth/" + c.bound + ".tsv", truth, &why)) << why;
    EXPECT_FALSE(truth.empty()) << c.bound;
  }
}

namespace {

PairRow pair_row(const std::string& query, const std::string& templ, double seq_id, bool failed = false) {
  PairRow r;
  r.query = query;
  r.templ = templ;
  r.failed = failed;
  r.aln.seq_id = seq_id;
  return r;
}

}  // namespace

TEST(UnboundPlan, HomologsEitherWayRoundAboveThirtyPercent) {
  PairTable pairs;
  for (const PairRow& r : {pair_row("1AAA_A", "2BBB_A", 0.31), pair_row("3CCC_A", "1AAA_A", 0.45),
                           pair_row("1AAA_A", "4DDD_A", 0.30), pair_row("5EEE_A", "1AAA_A", 0.9, true),
                           pair_row("2BBB_A", "3CCC_A", 0.8)})
    pairs[{r.query, r.templ}] = r;
  // 0.30 is not above the limit, a failed alignment no evidence, and
  // homologs of homologs are not the chain's.
  EXPECT_EQ(table_homologs("1AAA_A", pairs), (std::set<std::string>{"2BBB_A", "3CCC_A"}));
}

TEST(UnboundPlan, FoldsKeepRelatedCasesTogetherAndLeaveTheirHomologsOut) {
  // 1AAA and 7GGG share the homolog 2BBB_A; 3CCC and 6FFF share their
  // unbound protein; 4DDD and 5EEE are alone, 5EEE not in the library.
  const std::vector<UnboundCase> cases = {
      {"1AAA", "9U01", {{"A", "A"}}}, {"3CCC", "9U02", {{"A", "A"}, {"B", "C"}}}, {"4DDD", "9U03", {{"A", "A"}}},
      {"5EEE", "9U04", {{"A", "A"}}}, {"6FFF", "9U02", {{"A", "A"}}},            {"7GGG", "9U05", {{"B", "A"}}}};
  const std::vector<std::set<std::string>> homologs = {
      {"2BBB_A", "1AAA_B"}, {"3CCC_B"}, {}, {"8HHH_A"}, {}, {"2BBB_A"}};
  const std::set<std::string> library = {"1AAA", "2BBB", "3CCC", "4DDD", "6FFF", "7GGG", "8HHH"};
  const FoldPlan plan = plan_folds(cases, homologs, library, 3);
  ASSERT_EQ(plan.cases.size(), cases.size());
  struct Expect {
    int fold;
    size_t group;
    std::set<std::string> exclude;
  };
  // Groups of two first (1AAA's, then 3CCC's), then the single cases by name.
  const Expect expect[] = {
      {0, 0, {"1AAA_", "2BBB_A"}}, {1, 1, {"3CCC_"}}, {2, 2, {"4DDD_"}},
      {2, 3, {"5EEE_", "8HHH_A"}}, {1, 1, {"6FFF_"}}, {0, 0, {"7GGG_", "2BBB_A"}}};
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(cases[c].bound);
    EXPECT_EQ(plan.cases[c].fold, expect[c].fold);
    EXPECT_EQ(plan.cases[c].group, expect[c].group);
    EXPECT_EQ(plan.cases[c].template_exclude, expect[c].exclude);
  }
  // The bound entries the library holds and every homolog's entry.
  EXPECT_EQ(plan.entries, (std::vector<std::set<std::string>>{
                              {"1AAA", "2BBB", "7GGG"}, {"3CCC", "6FFF"}, {"4DDD", "8HHH"}}));
}
