// The saved evidence of the leave-one-out: what a query's text gives back,
// what is refused, and a saved file read back whole.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "training/call/combination.h"
#include "training/call/saved_hits.h"
#include "testutil.h"

using namespace loo_sites;

namespace {

// One query chain of three residues, K2 and R5 binding (R5 is no residue of
// its record: a false negative).
Setup one_chain() {
  Setup s;
  Chain c;
  c.row.name = "1ABC_A";
  c.row.binding = {"K2", "R5"};
  s.chains.push_back(c);
  s.index_of["1ABC_A"] = 0;
  return s;
}

const std::string head = "Q\t1ABC_A\t3\t5\t1\t0\t0\t2\nR\tK2 A3 R4\nN\t1 0,2 1\n";
const std::string hit =
    "H\t2XYZ_B\t0.61234\t0.50000\t2.10\t0.3000\t80\t-12.5\t7\t1\t-11\t-12\t-12.25\t-10\t-11.5\t-12.5\t1\t0,2\t2\t-\t"
    "0:3.50,2:4.10\nP\t0:1:1:1.20\nL\t0:3.00\n";
const std::string weak = "W\t3DEF_C\t0.35\t0.4\t1\nP\t-\n";

}  // namespace

TEST(LooSitesSavedHits, AQueryReadsBackWithItsTruth) {
  const loo_sites::Setup s = one_chain();
  QueryRow q;
  std::string why;
  ASSERT_TRUE(parse_query(head + hit + weak + "C\t4\t0\n", s, q, &why)) << why;
  EXPECT_EQ(q.chain, 0);
  EXPECT_EQ(q.labels, (std::vector<std::string>{"K2", "A3", "R4"}));
  EXPECT_EQ(q.neighbours, (std::vector<std::vector<int>>{{1}, {0, 2}, {1}}));
  EXPECT_EQ(q.truth, (std::vector<char>{1, 0, 0}));
  EXPECT_EQ(q.unmatched, 1);
  EXPECT_EQ(q.ntemplates, 5u);
  EXPECT_EQ(q.nmissing, 1u);
  EXPECT_EQ(q.nmessages, 2u);
  ASSERT_EQ(q.hits.size(), 1u);
  const HitRow& h = q.hits[0];
  EXPECT_EQ(h.templ, "2XYZ_B");
  EXPECT_DOUBLE_EQ(h.ev.tm, 0.61234);
  EXPECT_DOUBLE_EQ(h.tm_template, 0.5);
  EXPECT_DOUBLE_EQ(h.seq_id, 0.3);
  EXPECT_EQ(h.ev.energy, -12.5);
  EXPECT_EQ(h.ev.contact_pairs, 7);
  EXPECT_EQ(h.ev.nclashing, 1);
  // The middle clash cutoff is the one the product's evidence takes.
  EXPECT_EQ(h.tolerant[0], -11);
  EXPECT_EQ(h.ev.tolerant_energy, -12);
  EXPECT_EQ(h.ev.trimmed_energy, -11.5);
  EXPECT_TRUE(h.aln_ok);
  EXPECT_EQ(h.ev.contact, (std::vector<int>{0, 2}));
  EXPECT_EQ(h.ev.transfer, (std::vector<int>{2}));
  EXPECT_TRUE(h.transfer_close.empty());
  EXPECT_EQ(h.ev.nearest, (std::vector<std::pair<int, double>>{{0, 3.5}, {2, 4.1}}));
  ASSERT_EQ(q.weak.size(), 1u);
  EXPECT_EQ(q.weak_templates, std::vector<std::string>{"3DEF_C"});
  EXPECT_EQ(q.weak[0].transfer, std::vector<int>{1});
  EXPECT_DOUBLE_EQ(q.best_tm, 0.61234);
  EXPECT_EQ(q.nchecked, 4);
}

TEST(LooSitesSavedHits, WhatIsNoWholeQueryIsRefused) {
  const loo_sites::Setup s = one_chain();
  const struct {
    std::string text, why;
  } cases[] = {
      {head + "L\t0:3.00\n", "not a line of the evidence: L\t0:3.00"},   // a local fit before any hit
      {head + "P\t-\n", "not a line of the evidence: P\t-"},             // aligned residues of no hit
      {head + hit + "P\t-\n", "not a line of the evidence: P\t-"},       // a second P line for one hit
      {head + "H\t2XYZ_B\t0.6\n", "not a line of the evidence: H\t2XYZ_B\t0.6"},
      {"Q\t9ZZZ_A\t3\t5\t0\t0\t0\t0\n", "unknown chain 9ZZZ_A"},
      {"Q\t1ABC_A\t3\t5\t0\t0\t0\t0\nR\tK2 A3\nN\t1 0,2 1\n", "an incomplete query"},
      {"X\t1ABC_A\tno protein residue\n", "X\t1ABC_A\tno protein residue"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    QueryRow q;
    std::string why;
    EXPECT_FALSE(parse_query(c.text, s, q, &why));
    EXPECT_EQ(why, c.why);
  }
}

TEST(LooSitesSavedHits, AFileReadsBackAsWrittenAndOnlyForItsLeaveOut) {
  const std::string path = temp_dir() + "/saved.hits";
  const std::vector<std::string> texts = {head + hit + weak, head};
  write_saved_hits(path, false, texts);
  EXPECT_FALSE(std::filesystem::exists(path + ".part"));
  EXPECT_EQ(read_file(path).rfind("#loo_sites-hits 4 leave-out homologs\n#0\nQ\t", 0), 0u);
  EXPECT_EQ(read_saved_hits(path, false), texts);
  EXPECT_EXIT(read_saved_hits(path, true), testing::ExitedWithCode(1),
              "is not evidence of this version and --leave-out \\(#loo_sites-hits 4 leave-out group\\)");
}

// The call rule the fits choose is the first of most summed MCC, each rule
// as call_residues calls it and unmatched truth counted as missed.
TEST(LooSitesCallRule, ChoosesTheFirstRuleOfMostSummedMcc) {
  uint64_t seed = 12345;
  const auto uniform = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(seed >> 11) / 9007199254740992.0;
  };
  std::vector<QueryRow> qs;
  std::vector<std::vector<double>> prob;
  for (int c = 0; c < 40; ++c) {
    QueryRow q;
    q.nres = 5 + static_cast<int>(uniform() * 60);
    const double level = 0.02 + 0.5 * uniform();  // chains of low and of high probabilities
    std::vector<double> p;
    for (int r = 0; r < q.nres; ++r) {
      const bool binds = uniform() < 0.2;
      q.truth.push_back(binds);
      // Rounded to a few levels: ties between residues.
      p.push_back(std::round(std::min(1.0, level * uniform() + (binds ? 0.3 * uniform() : 0.0)) * 40) / 40);
    }
    q.unmatched = c % 5 == 0 ? 1 + c % 3 : 0;
    qs.push_back(q);
    prob.push_back(p);
  }
  for (const bool odd : {false, true}) {
    SCOPED_TRACE(odd ? "the odd chains" : "every chain");
    const auto use = [&](size_t i) { return !odd || i % 2 == 1; };
    CallRule want;
    double best = -1e300;
    for (const CallRule& r : rule_grid()) {
      double sum = 0;
      for (size_t i = 0; i < qs.size(); ++i)
        if (use(i)) sum += confusion(qs[i], call_residues(prob[i], r)).mcc();
      if (sum > best) best = sum, want = r;
    }
    const CallRule got = fit_rule(qs, prob, use);
    EXPECT_EQ(got.theta, want.theta);
    EXPECT_EQ(got.count, want.count);
    EXPECT_EQ(got.min_share, want.min_share);
    EXPECT_EQ(got.relative, want.relative);
    EXPECT_EQ(got.mcc_scale, want.mcc_scale);
  }
}
