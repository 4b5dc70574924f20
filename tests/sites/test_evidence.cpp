// The evidence of template hits about binding residues: TMalign's residue
// alignment mapped onto the chains' residues, the clash-tolerant energies
// against hand-placed atoms, the consensus weights, the structure lift of
// the combined ranking, the rule that a model touching nothing predicts
// nothing; and the leave-out potentials and the terms of a transfer the
// evaluation scores with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "training/leave_out.h"
#include "training/rankings.h"
#include "training/transfer_terms.h"
#include "predict/relief.h"
#include "scoring/potential.h"
#include "molecule_fixture.h"
#include "testutil.h"
#include "library/library.h"
#include "library/index.h"
#include "predict/predict.h"
#include "sites/evidence.h"
#include "app/spawn.h"
#include "types/restype.h"

namespace {

std::string atom(const char* name, const char* res, char chain, const char* number, double x, char altloc = ' ',
                 const char* record = "ATOM  ") {
  AtomRecord a(name, res, chain, 0, x, 0, 0);
  a.record = record;
  a.altloc = altloc;
  a.number_text = number;
  a.bfactor = 20;
  return pdb_line(a);
}

// Residues with and without CA, an insertion code, a name the type library
// lacks, an alternate location and a HETATM record; TMalign stops at TER.
const std::string query_text =
    atom(" N  ", "MET", 'A', "   1 ", 0) + atom(" CA ", "MET", 'A', "   1 ", 1) + atom(" C  ", "MET", 'A', "   1 ", 2) +
    atom(" N  ", "LYS", 'A', "   2 ", 3) + atom(" C  ", "LYS", 'A', "   2 ", 4) +   // no CA
    atom(" CA ", "ARG", 'A', "  52 ", 5) + atom(" CA ", "SER", 'A', "  52A", 6) +
    atom(" CA ", "UNK", 'A', "  53 ", 7) +
    atom(" CA ", "GLY", 'A', "  54 ", 8, 'A') + atom(" CA ", "GLY", 'A', "  54 ", 8.5, 'B') +
    atom(" CA ", "MSE", 'A', "  55 ", 9, ' ', "HETATM") + "TER\n" + atom(" CA ", "ALA", 'B', "   1 ", 10);

TEST(AlignmentPositions, AreTheResiduesTMalignReads) {
  load_prtypes();
  const AlignmentPositions p = alignment_positions(query_text);
  EXPECT_EQ(p.seq, "MRSXG");
  ASSERT_EQ(p.keys.size(), 5u);
  const std::string path = temp_file(query_text, ".pdb");
  EXPECT_EQ(tmalign_length(path).lower, p.keys.size());

  Protein record;
  ReadOptions quiet;
  quiet.messages = [](std::string_view) {};
  record.rdpdb(std::string_view(query_text), quiet);
  std::vector<std::string> names;
  for (int ir = 0; ir < record.nres; ++ir) names.push_back(record.rnam[ir].str());
  ASSERT_EQ(names, (std::vector<std::string>{"MET", "LYS", "ARG", "SER", "GLY", "ALA"}));
  // LYS has no CA and so no position; UNK is no residue of the record.
  EXPECT_EQ(position_residues(p, record), (std::vector<int>{0, 2, 3, -1, 4}));

  const struct {
    std::string key, label;
  } labels[] = {{"ARG A  52 ", "R52"}, {"SER A  52A", "S52A"}, {"UNK A  53 ", "X53"}, {"LYS A1002 ", "K1002"}};
  for (const auto& c : labels) EXPECT_EQ(position_label(c.key), c.label) << c.key;
}

// Query positions M R S X G against template positions K A R S G G:
//   col  0 1 2 3 4 5 6
//   q    M - R S X - G
//   t    K A R - S G G
const std::string lines[3] = {"M-RSX-G", ": : : .", "KAR-SGG"};

TEST(AlignmentPositions, AlignedPairsSkipGapsOnEitherSide) {
  std::string why;
  const std::vector<AlignedPair> pairs = aligned_pairs(lines, "MRSXG", "KARSGG", &why);
  EXPECT_EQ(why, "");
  struct Want {
    int q, t;
    bool close;
  };
  const Want want[] = {{0, 0, true}, {1, 2, true}, {3, 3, true}, {4, 5, false}};
  ASSERT_EQ(pairs.size(), std::size(want));
  for (size_t k = 0; k < pairs.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(pairs[k].query, want[k].q);
    EXPECT_EQ(pairs[k].templ, want[k].t);
    EXPECT_EQ(pairs[k].close, want[k].close);
  }
  // Unchecked when the sequences are not given.
  EXPECT_EQ(aligned_pairs(lines, "", "", nullptr).size(), pairs.size());

  const struct {
    std::string q, marks, t, qseq, tseq, why;
  } bad[] = {
      {"M-RSX-G", ": : : .", "KAR-SGG", "ARSXG", "KARSGG", "the query line is not the query's sequence at residue 1"},
      {"M-RSX-G", ": : : .", "KAR-SGG", "MRSXGW", "KARSGG", "the query line has 5 residues, the query 6"},
      {"M-RSX-G", ": : : .", "KAR-SGG", "MRSXG", "KARS", "the template line is not the template's sequence at residue 5"},
      {"M-RSX-G", ": : :", "KAR-SGG", "MRSXG", "KARSGG", "the alignment lines differ in length"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.why);
    const std::string l[3] = {c.q, c.marks, c.t};
    why.clear();
    EXPECT_TRUE(aligned_pairs(l, c.qseq, c.tseq, &why).empty());
    EXPECT_EQ(why, c.why);
  }
}

TEST(AlignmentPositions, TransferMapsBoundTemplateResiduesOntoTheQuerysRecord) {
  const std::vector<AlignedPair> pairs = aligned_pairs(lines, "MRSXG", "KARSGG", nullptr);
  const std::vector<int> residues = {0, 2, 3, -1, 4};  // query positions -> residues, as above
  // K and A bound (A faces a gap), R not, S bound (faces X, no residue of the
  // record), the first G not, the second G bound (a '.' pair).
  const std::vector<char> bound = {1, 1, 0, 1, 0, 1};
  EXPECT_EQ(transfer_binding(pairs, residues, bound, false), (std::vector<int>{0, 4}));
  EXPECT_EQ(transfer_binding(pairs, residues, bound, true), (std::vector<int>{0}));
  EXPECT_TRUE(transfer_binding(pairs, residues, std::vector<char>(6, 0), false).empty());
}

TEST(AlignmentPositions, TransferBetweenChainFilesByTheIndexsLabels) {
  load_prtypes();
  Protein record;
  ReadOptions quiet;
  quiet.messages = [](std::string_view) {};
  record.rdpdb(std::string_view(query_text), quiet);
  const TransferChain query = query_chain(query_text, record);
  const TransferChain templ = template_chain(query_text, {"S52A", "G54", "K2"});  // K2 has no CA
  EXPECT_EQ(templ.bound, (std::vector<char>{0, 0, 1, 0, 1}));
  const std::string same[3] = {"MRSXG", ":::::", "MRSXG"};
  std::string why;
  EXPECT_EQ(hit_transfer(query, templ, same, false, &why), (std::vector<int>{3, 4}));
  EXPECT_EQ(why, "");
  // Each query residue faces the template's next: S52A gives R52, G54 gives the UNK.
  const std::string shifted[3] = {"-MRSXG", "      ", "MRSXG-"};
  EXPECT_EQ(hit_transfer(query, templ, shifted, false, &why), (std::vector<int>{2}));
  const std::string wrong[3] = {"MRSXGA", "::::::", "MRSXGA"};
  EXPECT_TRUE(hit_transfer(query, templ, wrong, false, &why).empty());
  EXPECT_EQ(why, "the query line is not the query's sequence at residue 6");
}

// TMalign itself reads a chain the way alignment_positions does: a real
// chain against a copy that lost one CA, renumbered a residue with an
// insertion code and gained an alternate location.
TEST(AlignmentPositions, FitTMalignsOwnAlignment) {
  if (!have_prdb()) GTEST_SKIP() << "the shared complexes (prdb288) are not present";
  if (find_in_path("TMalign").empty()) GTEST_SKIP() << "TMalign (Debian package tm-align) is not installed";
  std::string original, changed;
  int nres = 0;
  std::string last;
  for (const std::string& line : lines_of(read_file(prdb_path("1DI2.pdb")))) {
    if (line.rfind("ATOM  ", 0) != 0 || line.size() < 54 || line[21] != 'A') continue;
    original += line + "\n";
    if (line.substr(22, 5) != last) last = line.substr(22, 5), ++nres;
    std::string l = line;
    if (nres == 10 && l.compare(12, 4, " CA ") == 0) continue;
    if (nres == 20) {
      char number[16];
      snprintf(number, sizeof number, "%4dA", std::stoi(last) - 1);  // e.g. "  20 " -> "  19A"
      l.replace(22, 5, number);
    }
    changed += l + "\n";
    if (nres == 30 && l.compare(12, 4, " CA ") == 0) changed += l.substr(0, 16) + "B" + l.substr(17) + "\n";
  }
  ASSERT_GT(nres, 40);
  const std::string a = temp_file(changed, ".pdb"), b = temp_file(original, ".pdb");
  TMalignResult r;
  std::string why;
  ASSERT_TRUE(run_tmalign(a, b, temp_dir() + "m.txt", r, &why)) << why;
  const AlignmentPositions pa = alignment_positions(changed), pb = alignment_positions(original);
  EXPECT_EQ(pa.keys.size() + 1, pb.keys.size());
  const std::vector<AlignedPair> pairs = aligned_pairs(r.alignment, pa.seq, pb.seq, &why);
  ASSERT_FALSE(pairs.empty()) << why;
  // The copy is superposed on itself: every aligned residue faces its own.
  int same = 0;
  for (const AlignedPair& p : pairs) same += pa.keys[p.query] == pb.keys[p.templ];
  EXPECT_GE(same, static_cast<int>(pa.keys.size()) - 2);
}


constexpr int kp = 3, kn = 200;

class Energies : public testing::Test {
 protected:
  void SetUp() override {
    load_prtypes();
    memset(Edis, 0, sizeof Edis);
    for (int b = 0; b < nbin; ++b) Edis[kn][kp][b] = Edis[kp][kn][b] = -(b + 1);
  }
  void TearDown() override { memset(Edis, 0, sizeof Edis); }

  // Query residue 0 at the origin, 2, 3 and 4 A from the nucleotide's atoms
  // (bins 4, 6, 8: energies -5, -7, -9); residue 1 more than 10 A from all
  // of them (bins 20, 20, 21: -21, -21, -22). Score -85.
  std::unique_ptr<Molecule> model() {
    auto m = std::make_unique<Molecule>();
    add_residue(*m, "ALA", {{0, 0, 0, kp}});
    add_residue(*m, "GLY", {{0, 10, 0, kp}});
    add_residue(*m, "G", {{2, 0, 0, kn}, {3, 0, 0, kn}, {4, 0, 0, kn}});
    m->determineRNA();
    return m;
  }
};

TEST_F(Energies, PairsCloserThanTheCutoffAreLeftOut) {
  auto m = model();
  const double score = m->score();
  ASSERT_EQ(score, -85);
  const std::vector<ClosePair> pairs = close_pairs(*m, 2, 4.5);
  ASSERT_EQ(pairs.size(), 3u);
  const struct {
    double cutoff, energy;
    std::vector<int> clashing;
  } cases[] = {
      {1.0, -85, {}}, {2.0, -85, {}},  // a pair at the cutoff is kept
      {2.5, -80, {0}}, {3.0, -80, {0}}, {3.5, -73, {0}}, {4.5, -64, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cutoff);
    EXPECT_EQ(energy_without_close_pairs(score, pairs, c.cutoff), c.energy);
    EXPECT_EQ(clashing_residues(pairs, c.cutoff), c.clashing);
  }
}

TEST_F(Energies, ClashingResiduesTakenOutAndPutBack) {
  auto m = model();
  EXPECT_EQ(energy_without_residues(*m, {0}), -64);
  EXPECT_EQ(energy_without_residues(*m, {0, 1}), 0);
  EXPECT_EQ(m->score(), -85);  // the model as it was

  const HitEvidence h = model_evidence(*m, 2, 0.7, 3.0);
  EXPECT_EQ(h.energy, -85);
  EXPECT_EQ(h.contact, std::vector<int>{0});
  EXPECT_EQ(h.contact_pairs, 3);
  EXPECT_EQ(h.tolerant_energy, -80);
  EXPECT_EQ(h.nclashing, 1);
  EXPECT_EQ(h.clash_pairs, 0);  // the pair at 2.0 A is not closer than it
  EXPECT_EQ(h.trimmed_energy, 0);  // the evaluation's alone: rnapredict scores each model once
  EXPECT_EQ(h.nearest, (std::vector<std::pair<int, double>>{{0, 2.0}}));  // residue 1 is 10 A off
  EXPECT_EQ(m->score(), -85);

  m->xyz[0][0][0] = 0.6;  // 1.4, 2.4 and 3.4 A from the nucleotide's atoms
  const HitEvidence closer = model_evidence(*m, 2, 0.7, 3.0);
  EXPECT_EQ(closer.clash_pairs, 1);
  EXPECT_EQ(closer.contact_pairs, 3);
}

TEST_F(Energies, AModelThatTouchesNothingPredictsNothingAndRanksLast) {
  auto m = std::make_unique<Molecule>();
  add_residue(*m, "ALA", {{0, 0, 0, kp}});
  add_residue(*m, "G", {{6, 0, 0, kn}});  // within the potential's reach, beyond contact
  HitEvidence far = model_evidence(*m, 1, 0.95);
  EXPECT_EQ(far.energy, -13);
  EXPECT_TRUE(far.contact.empty());
  far.transfer = {0};
  HitEvidence near;
  near.tm = 0.5, near.energy = -1, near.contact = {0};
  for (Source s : {Source::contact, Source::transfer, Source::both, Source::agreed})
    EXPECT_TRUE(predicted_residues(far, s).empty());
  for (Ranking r : {Ranking::tm, Ranking::energy, Ranking::tolerant})
    EXPECT_EQ(rank_hits({far, near}, r, 1), (std::vector<int>{1, 0}));
  EXPECT_EQ(consensus({far, near}, {0, 1}, Ranking::tm, 1, Source::transfer, 0, 1.0), std::vector<double>{0.0});
  EXPECT_EQ(consensus({far}, {0}, Ranking::tm, 1, Source::transfer, 0, 1.0), std::vector<double>{0.0});
}

// The lift is the mean log-odds over the touched residues less the chain's:
// logit(0.8) = -logit(0.2) = log 4, logit(0.5) = 0.
TEST(Rank, StructureLiftFavoursModelsOnLikelyResidues) {
  const std::vector<double> prob = {0.8, 0.5, 0.2, 0.5};
  const double l4 = std::log(4.0);
  EXPECT_NEAR(structure_lift({0}, prob), l4, 1e-12);
  EXPECT_NEAR(structure_lift({2}, prob), -l4, 1e-12);
  EXPECT_NEAR(structure_lift({0, 1}, prob), l4 / 2, 1e-12);
  EXPECT_EQ(structure_lift({}, prob), 0.0);
  EXPECT_EQ(structure_lift({0}, {}), 0.0);
  EXPECT_NEAR(structure_lift({0, 9, -1}, prob), l4, 1e-12);  // residues outside the chain count for nothing
  EXPECT_TRUE(std::isfinite(structure_lift({0}, {1.0, 0.0})));
  // Equal in all but the lift: the combined ranking puts the model on the
  // likely residues first when the lift weighs.
  HitEvidence a, b;
  a.tm = b.tm = 0.7, a.energy = b.energy = -10, a.contact = {2}, b.contact = {0};
  a.structure_lift = structure_lift(a.contact, prob), b.structure_lift = structure_lift(b.contact, prob);
  const auto* const names_end = rank_term_names + nrank_terms;
  const auto* const lift = std::find(rank_term_names, names_end, std::string("structure_lift"));
  ASSERT_NE(lift, names_end);
  RankWeights w;
  w.w[lift - rank_term_names] = 1.0;
  EXPECT_EQ(rank_terms(b, 4)[lift - rank_term_names], b.structure_lift);
  EXPECT_EQ(rank_hits({a, b}, Ranking::combined, 4, w), (std::vector<int>{1, 0}));
}

TEST(Consensus, WeightsAreRankScoresOverTheBest) {
  auto hit = [](double tm, double energy, std::vector<int> contact, std::vector<int> transfer) {
    HitEvidence h;
    h.tm = tm, h.energy = energy, h.contact = std::move(contact), h.transfer = std::move(transfer);
    return h;
  };
  const std::vector<HitEvidence> hits = {
      hit(0.8, -10, {0, 1}, {0}),
      hit(0.6, -20, {1, 2}, {3}),
      hit(0.4, -5, {2}, {}),
      hit(0.9, -40, {}, {0}),  // touches nothing
  };
  const std::vector<int> by_tm = rank_hits(hits, Ranking::tm, 4);
  const std::vector<int> by_energy = rank_hits(hits, Ranking::energy, 4);
  EXPECT_EQ(by_tm, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(by_energy, (std::vector<int>{1, 0, 2, 3}));
  const struct {
    const char* what;
    Ranking rank;
    Source source;
    int k;
    double power;
    std::vector<double> want;
  } cases[] = {
      {"equal weights", Ranking::tm, Source::contact, 0, 0, {1 / 3.0, 2 / 3.0, 2 / 3.0, 0}},
      // weights 1, 0.75, 0.5
      {"by TM-score", Ranking::tm, Source::contact, 0, 1, {1 / 2.25, 1.75 / 2.25, 1.25 / 2.25, 0}},
      {"first two", Ranking::tm, Source::contact, 2, 1, {1 / 1.75, 1, 0.75 / 1.75, 0}},
      {"squared", Ranking::tm, Source::contact, 2, 2, {1 / 1.5625, 1, 0.5625 / 1.5625, 0}},
      {"top one", Ranking::tm, Source::contact, 1, 4, {1, 1, 0, 0}},
      // weights 1, 0.5, 0.25 in the order 1, 0, 2
      {"by energy", Ranking::energy, Source::contact, 0, 1, {0.5 / 1.75, 1.5 / 1.75, 1.25 / 1.75, 0}},
      {"transfer", Ranking::energy, Source::transfer, 0, 1, {0.5 / 1.75, 0, 0, 1 / 1.75}},
      {"both", Ranking::energy, Source::both, 2, 1, {0.5 / 1.5, 1, 1 / 1.5, 1 / 1.5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<double> got =
        consensus(hits, c.rank == Ranking::tm ? by_tm : by_energy, c.rank, 4, c.source, c.k, c.power);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t r = 0; r < got.size(); ++r) EXPECT_NEAR(got[r], c.want[r], 1e-12) << "residue " << r;
  }
}

TEST(TemplateFeatures, OfTwoHits) {
  HitEvidence a, b;
  a.tm = 0.8, a.contact = {0}, a.transfer = {1}, a.nearest = {{0, 3.0}, {1, 5.0}, {2, 7.0}};
  b.tm = 0.6, b.contact = {0, 2}, b.nearest = {{0, 2.0}, {2, 4.0}};
  const SiteMethod m{Ranking::tm, Source::contact, 0, 0.0, {}};
  const std::vector<TemplateFeatures> f = template_features({b, a}, m, 4);
  const double near = 1 / (near_distance - contact_distance);
  const TemplateFeatures want[4] = {
      // has, consensus, contact, transfer, wide, top contact, top transfer, top proximity, best TM, c*TM, TM max
      {1, 1, 1, 0, 1, 1, 0, 1, 0.8, 0.8, 0.8},
      {1, 0, 0, 0.5, 0.5, 0, 1, 3 * near, 0.8, 0, 0},
      {1, 0.5, 0.5, 0, 0.5, 0, 0, 1 * near, 0.8, 0.4, 0.6},
      {1, 0, 0, 0, 0, 0, 0, 0, 0.8, 0, 0},
  };
  ASSERT_EQ(f.size(), 4u);
  for (int r = 0; r < 4; ++r)
    for (int k = 0; k < ntemplate_features; ++k)
      EXPECT_NEAR(f[r][k], want[r][k], 1e-12) << "residue " << r << ", " << template_feature_names[k];
  for (const TemplateFeatures& x : template_features({}, m, 2))
    for (double v : x) EXPECT_EQ(v, 0.0);
}

TEST(Neighbours, ByCAOrTheFirstAtomPlaced) {
  load_prtypes();
  const std::string text = atom(" CA ", "ALA", 'A', "   1 ", 0) + atom(" N  ", "SER", 'A', "   2 ", 100) +
                           atom(" CA ", "SER", 'A', "   2 ", 6) + atom(" N  ", "GLY", 'A', "   3 ", 15) +  // no CA
                           atom(" CA ", "LYS", 'A', "   4 ", 30);
  Protein record;
  record.rdpdb(std::string_view(text));
  ASSERT_EQ(record.nres, 4);
  const std::vector<std::vector<int>> n = residue_neighbours(record);
  EXPECT_EQ(n, (std::vector<std::vector<int>>{{1}, {0, 2}, {1}, {}}));
  EXPECT_EQ(neighbour_mean(n, {1, 2, 3, 4}), (std::vector<double>{2, 2, 2, 0}));
}

TEST(CallFeatures, StructureAndNeighbours) {
  TemplateFeatures a{}, b{};
  a[0] = b[0] = 1;                // has_template
  a[1] = 0.25, b[1] = 0.75;       // the method's own consensus
  a[2] = 0.2, b[2] = 0.6;         // consensus_contact
  a[4] = 0.4, b[4] = 0.8;         // consensus_wide
  a[8] = b[8] = 0.5;              // best_tm
  const std::vector<double> structure = {0.5, 1 / (1 + std::exp(-2.0))};  // logits 0 and 2
  const std::vector<std::vector<int>> neighbours = {{1}, {0}};
  const int fs = 1 + ntemplate_features;
  for (Source source : {Source::contact, Source::both}) {
    const SiteMethod m{Ranking::tm, source, 3, 1.0, {}};
    const std::vector<CallFeatures> x = call_features({a, b}, m, &structure, neighbours);
    ASSERT_EQ(x.size(), 2u);
    EXPECT_EQ(x[0][0], 1.0);
    EXPECT_EQ(x[1][2], source == Source::both ? 0.75 : 0.0);  // contact's own column holds it
    const double want[2][7] = {{0, 0, 0.6, 0.8, -1, 2, 0}, {2, 2, 0.2, 0.4, 1, 0, 1}};
    for (int r = 0; r < 2; ++r)
      for (int k = 0; k < 7; ++k) EXPECT_NEAR(x[r][fs + k], want[r][k], 1e-9) << call_feature_names[fs + k];
  }
  const std::vector<CallFeatures> bare = call_features({a, b}, {}, nullptr, neighbours);
  EXPECT_EQ(bare[0][fs + 2], 0.6);  // neighbours' template terms need no structure
  for (int k : {0, 1, 4, 5, 6}) EXPECT_EQ(bare[1][fs + k], 0.0) << call_feature_names[fs + k];
}

TEST(CallResidues, ByThresholdOrExpectedCountAndAtLeastOne) {
  const std::vector<double> prob = {0.9, 0.1, 0.5, 0.5, 0.05};
  const struct {
    CallRule rule;
    std::vector<char> want;
  } cases[] = {
      {{0.5, 0, 0}, {1, 0, 1, 1, 0}},
      {{0.95, 0, 0}, {1, 0, 0, 0, 0}},    // none passes: the most probable
      {{0.95, 0, 0.4}, {1, 0, 1, 0, 0}},  // two of five; of the tie, the earlier
      {{0.5, 1.0, 0}, {1, 0, 1, 0, 0}},   // the sum is 2.05: two
      {{0.5, 2.0, 0}, {1, 1, 1, 1, 0}},   // four
      {{0, 0, 0, 0.5}, {1, 0, 1, 1, 0}},    // 0.45 and above
      {{0, 0, 0, 0.6}, {1, 0, 0, 0, 0}},    // 0.54 and above
      {{0, 0, 0.4, 0.6}, {1, 0, 1, 0, 0}},  // the least share still holds
      {{0, 0, 0, 1.0}, {1, 0, 0, 0, 0}},    // the highest alone
      {{0, 1.0, 0, 0.1}, {1, 0, 1, 0, 0}},  // the expected count comes first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rule.theta << " " << c.rule.count << " " << c.rule.min_share << " "
                                    << c.rule.relative);
    EXPECT_EQ(call_residues(prob, c.rule), c.want);
  }
  // The count that gives the best MCC the probabilities expect: of 0.9, 0.6,
  // 0.3, two (0.60, against 0.52 for one and 0.53 for three); doubled, three
  // (0.71 against 0.70).
  const std::vector<double> expect = {0.9, 0.1, 0.6, 0.3, 0.05};
  EXPECT_EQ(call_residues(expect, CallRule{0, 0, 0, 0, 1.0}), (std::vector<char>{1, 0, 1, 0, 0}));
  EXPECT_EQ(call_residues(expect, CallRule{0, 0, 0, 0, 2.0}), (std::vector<char>{1, 0, 1, 1, 0}));
  EXPECT_EQ(call_residues(expect, CallRule{0, 0, 0.8, 0, 1.0}), (std::vector<char>{1, 1, 1, 1, 0}));  // the least share
  EXPECT_TRUE(call_residues({}, CallRule{}).empty());
  EXPECT_TRUE(call_residues({}, CallRule{0, 0, 0, 0.5}).empty());
  // Relative to a highest of 0: the one residue every chain gets, no more.
  EXPECT_EQ(call_residues({0, 0, 0}, CallRule{0, 0, 0, 0.5}), (std::vector<char>{1, 0, 0}));
}

// Templates between weak_tm and the threshold: each transfer weighs its
// TM-score; those outside the window count for nothing.
TEST(WeakFeatures, SharesOfTheTemplatesBelowTheThreshold) {
  const std::vector<WeakEvidence> weak = {
      {0.35, 0.70, {0, 1}}, {0.32, 0.40, {1}}, {0.45, 0.90, {2}}, {0.29, 0.95, {2}}, {0.30, 0.20, {}}};
  const double total = 0.35 + 0.32 + 0.30;
  // weak_transfer, weak_tm_max, weak_tm_template_max, weak_transfer*no_template
  const double want[3][4] = {{0.35 / total, 0.35, 0.70, 0}, {0.67 / total, 0.35, 0.70, 0}, {0, 0, 0, 0}};
  for (bool has_template : {false, true}) {
    SCOPED_TRACE(has_template);
    const std::vector<WeakFeatures> f = weak_features(weak, 3, has_template);
    ASSERT_EQ(f.size(), 3u);
    for (int r = 0; r < 3; ++r) {
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(f[r][k], want[r][k], 1e-12) << "residue " << r << ", term " << k;
      EXPECT_NEAR(f[r][3], has_template ? 0.0 : want[r][0], 1e-12) << "residue " << r;
    }
  }
  for (const WeakFeatures& x : weak_features({{0.45, 0.9, {0}}}, 2, false))
    for (double v : x) EXPECT_EQ(v, 0.0);

  // As terms of a residue's probability, with the neighbours' mean share.
  const std::vector<WeakFeatures> f = weak_features(weak, 3, false);
  const std::vector<std::vector<int>> neighbours = {{1}, {0, 2}, {1}};
  const std::vector<CallFeatures> x = call_features(std::vector<TemplateFeatures>(3), {}, nullptr, neighbours, f);
  const int fw = 1 + ntemplate_features + nstructure_features;
  const double nweak[3] = {0.67 / total, 0.35 / total / 2, 0.67 / total};
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 4; ++k) EXPECT_EQ(x[r][fw + k], f[r][k]) << call_feature_names[fw + k];
    EXPECT_NEAR(x[r][fw + 4], nweak[r], 1e-12) << r;
  }
  for (const CallFeatures& c : call_features(std::vector<TemplateFeatures>(3), {}, nullptr, neighbours))
    for (int k = fw; k < ncall_features; ++k) EXPECT_EQ(c[k], 0.0) << call_feature_names[k];
}

// rnapredict's side: the weak templates among its own alignments, their
// binding residues from the library's index carried over by TMalign's lines.
TEST(WeakFeatures, RnapredictTransfersFromItsOwnAlignments) {
  load_prtypes();
  const std::string lib = temp_dir();
  std::filesystem::create_directories(lib + "/protein");
  std::ofstream(lib + "/protein/t.pdb") << query_text;
  std::ofstream(lib + "/protein/d.pdb") << query_text;
  std::ofstream(lib + "/index.tsv") << "#template\tsource\tchain\tprotein_residues\tnucleotides\tbinding_residues\n"
                                       "t\tt.pdb\tA\t6\t3\tS52A G54\nd\td.pdb\tA\t6\t3\tS52A G54\n";
  Query q;
  ASSERT_EQ(load_query(temp_file(query_text, ".pdb"), q), "");
  auto hit = [](const char* name, double tm, const char* from) {
    Hit h;
    h.name = name;
    h.aln.tm = tm;
    h.aln.tmscore2 = "0.61234";
    h.aln.alignment[0] = "-MRSXG", h.aln.alignment[1] = "      ", h.aln.alignment[2] = "MRSXG-";
    h.derived_from = from;
    return h;
  };
  // Below weak_tm, at the threshold and a derived record are left out.
  const std::vector<WeakEvidence> w = weak_evidence(
      q, lib, {hit("t", 0.35, ""), hit("t", 0.29, ""), hit("t", 0.401, ""), hit("d", 0.35, "t")});
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].tm, 0.35);
  EXPECT_EQ(w[0].tm_template, 0.61234);
  EXPECT_EQ(w[0].transfer, (std::vector<int>{2}));  // S52A onto R52, as the shifted lines above
}

// The potential of all complexes but some is the file rnapot --exclude writes.
TEST(LeaveOut, IsWhatRnapotExcludeWrites) {
  if (!have_prdb()) GTEST_SKIP() << "the shared complexes (prdb288) are not present";
  const std::vector<std::string> paths = {prdb_path("1DI2.pdb"), prdb_path("1C9S.pdb"), prdb_path("1HQ1.pdb")};
  const LeaveOutPotential pot(paths, 2);
  EXPECT_EQ(pot.ncomplexes(), 3);
  for (const std::string id : {"1C9S", "1HQ1"}) {
    SCOPED_TRACE(id);
    auto counts = std::make_unique<PotentialCounts>();
    pot.counts_without({id}, *counts);
    const std::string mine = temp_file("", ".txt");
    FILE* f = fopen(mine.c_str(), "w");
    ASSERT_TRUE(f && write_potential(f, *counts));
    fclose(f);
    std::string want;
    ASSERT_EQ(run(q(std::string(RNA_BIN_DIR) + "tools/rnapot") + " -j 2 --exclude " + id + " " + q(paths[0]) + " " +
                      q(paths[1]) + " " + q(paths[2]),
                  &want),
              0);
    EXPECT_TRUE(read_file(mine) == want);
  }
}

TEST(TransferTerms, AlikeResidues) {
  const struct {
    char a, b;
    bool alike;
  } cases[] = {{'K', 'R', true},  {'R', 'G', false}, {'F', 'H', true},  {'W', 'Y', true}, {'D', 'E', true},
               {'K', 'D', false}, {'N', 'T', true},  {'S', 'Q', true},  {'A', 'C', true}, {'I', 'M', true},
               {'G', 'G', true},  {'P', 'P', true},  {'G', 'P', false}, {'G', 'A', false}, {'X', 'X', false},
               {'X', 'K', false}, {'F', 'L', false}};
  for (const auto& c : cases) {
    EXPECT_EQ(alike_residues(c.a, c.b), c.alike) << c.a << " " << c.b;
    EXPECT_EQ(alike_residues(c.b, c.a), c.alike) << c.b << " " << c.a;
  }
}

// A residue's atoms are the records of its key (an insertion code apart),
// hydrogens of either chain do not count, and only the CA makes a position.
TEST(TransferTerms, PositionContactsAndCA) {
  const std::string protein = atom(" N  ", "LYS", 'A', "   7 ", 0) + atom(" CA ", "LYS", 'A', "   7 ", 1) +
                              atom(" NZ ", "LYS", 'A', "   7 ", 6.5) + atom(" HZ1", "LYS", 'A', "   7 ", 9.5) +
                              atom(" CA ", "ARG", 'A', "   7A", 4) + atom(" CA ", "GLY", 'A', "   8 ", -30);
  // Nucleotide atoms at 10 and 12 A on the axis, a hydrogen at 9.8 A.
  const std::string rna = atom(" P  ", "  G", 'B', "   1 ", 10) + atom(" OP1", "  G", 'B', "   1 ", 12) +
                          atom(" H1 ", "  G", 'B', "   1 ", 9.8);
  const AlignmentPositions p = alignment_positions(protein);
  ASSERT_EQ(p.keys.size(), 3u);
  const std::vector<PositionContact> c = position_contacts(p, protein, rna, 12.0);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_DOUBLE_EQ(c[0].distance, 3.5);  // NZ to P; not the hydrogen
  EXPECT_EQ(c[0].contact_pairs, 1);
  EXPECT_DOUBLE_EQ(c[1].distance, 6.0);
  EXPECT_EQ(c[1].contact_pairs, 0);
  EXPECT_EQ(c[2].distance, HUGE_VAL);  // 40 A off
  const std::vector<std::array<double, 3>> ca = position_ca(protein);
  ASSERT_EQ(ca.size(), 3u);
  EXPECT_EQ(ca[0][0], 1.0);
  EXPECT_EQ(ca[1][0], 4.0);
  EXPECT_EQ(ca[2][0], -30.0);
}

// Within 4.5 A of its own RNA is what makes a library's binding residue.
TEST(TransferTerms, PositionContactsAreTheLibrarysBindingResidues) {
  if (!have_prdb()) GTEST_SKIP() << "the shared complexes (prdb288) are not present";
  load_prtypes();
  LibraryOptions o;
  o.outdir = temp_dir() + "lib";
  o.inputs = {prdb_path("1DI2.pdb"), prdb_path("1AV6.pdb")};
  ASSERT_EQ(build_library(o), 0);
  const std::vector<IndexRow> rows = read_library_index(o.outdir);
  ASSERT_FALSE(rows.empty());
  for (const IndexRow& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string protein = read_file(o.outdir + "/protein/" + r.name + ".pdb");
    const TransferChain t = template_chain(protein, r.binding);
    const std::vector<PositionContact> c =
        position_contacts(t.pos, protein, read_file(o.outdir + "/rna/" + r.name + ".pdb"), 12.0);
    int nbound = 0;
    for (size_t k = 0; k < c.size(); ++k) {
      EXPECT_EQ(c[k].distance < contact_distance, t.bound[k] != 0) << t.pos.keys[k];
      EXPECT_EQ(c[k].contact_pairs > 0, t.bound[k] != 0) << t.pos.keys[k];
      nbound += t.bound[k];
    }
    EXPECT_GT(nbound, 3);
  }
}

}  // namespace

// One order for every list of hits: score, then TM-score, then energy, then
// name, then the order given; NaN lowest. The evidence's lists have no names
// and put a model that touches nothing last.
TEST(Rank, OneOrderWithOneTieRule) {
  const std::vector<RankKey> keys = {{1, 0.5, -3, "b"}, {1, 0.5, -3, "a"}, {1, 0.5, -4, "c"}, {1, 0.6, 0, "d"},
                                     {2, 0.1, 0, "e"},  {NAN, 0.9, 0, "f"}, {1, 0.5, -3, "a"}};
  EXPECT_EQ(rank_order(keys), (std::vector<int>{4, 3, 2, 1, 6, 0, 5}));
  HitEvidence a, b, c, none;
  a.tm = 0.5, a.energy = -3, a.contact = {0};
  b = a, b.energy = -4;
  c = a;
  none.tm = 0.9, none.contact = {};
  EXPECT_EQ(rank_hits({a, none, b, c}, std::vector<double>{1, 5, 1, 1}), (std::vector<int>{2, 0, 3, 1}));
}

// The relief moves a clashing query off the RNA to where the potential
// favours it, within its limits, and says how; the model is left as it was.
TEST_F(Energies, ReliefFreesAClashWithinItsLimits) {
  memset(Edis, 0, sizeof Edis);
  for (int b : {7, 8}) Edis[kn][kp][b] = Edis[kp][kn][b] = -2;  // 3.5-4.5 A
  auto model = [] {
    auto m = std::make_unique<Molecule>();
    add_residue(*m, "ALA", {{0, 0, 0, kp}});
    add_residue(*m, "GLY", {{0, 8, 0, kp}});
    add_residue(*m, "G", {{1.5, 0, 0, kn}, {-5.5, 0, 0, kn}});
    m->determineRNA();
    return m;
  };
  const struct {
    const char* name;
    ReliefLimits limits;
    bool moved;
  } cases[] = {
      {"free", {}, true},
      {"held", {0.25, 0.0, 5.0, 0.5}, false},  // 1.75 A from the RNA is a clash still
      {"interface kept", {3.0, 10.0, 5.0, 3.0}, false},  // three times its one contact: no pose keeps that
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = model();
    const Relief r = relieve(*m, 2, c.limits);
    EXPECT_EQ(m->xyz[0][0][0], 0.0);  // the model as it was
    EXPECT_EQ(r.moved, c.moved);
    EXPECT_EQ(r.clash_pairs_before, 1);
    EXPECT_EQ(r.clash_pairs_after, c.moved ? 0 : 1);
    if (!c.moved) continue;
    EXPECT_GE(r.shift, 0.5);  // 2.0 A from the RNA at least
    EXPECT_LE(r.shift, 3.0);
    EXPECT_LE(r.turn, 10.0);
    // The motion composed after an alignment's transform moves the query
    // where the alignment and then the relief take it.
    TMalignResult aln;
    const double t[3][4] = {{1, 0, -1, 0}, {2, 1, 0, 0}, {3, 0, 0, 1}};  // a quarter turn about z, then (1, 2, 3)
    memcpy(aln.m, t, sizeof t);
    compose_relief(aln, r);
    const double x[3] = {0.5, -1, 2};
    const double y[3] = {1 - x[1], 2 + x[0], 3 + x[2]};
    for (int i = 0; i < 3; ++i) {
      const double direct = r.motion[i][0] + r.motion[i][1] * y[0] + r.motion[i][2] * y[1] + r.motion[i][3] * y[2];
      EXPECT_NEAR(aln.m[i][0] + aln.m[i][1] * x[0] + aln.m[i][2] * x[1] + aln.m[i][3] * x[2], direct, 1e-12);
    }
  }
  auto m = model();
  m->xyz[2][0][0] = 3.0;  // 3 A off: no clash, nothing to relieve
  EXPECT_FALSE(relieve(*m, 2).moved);
}
