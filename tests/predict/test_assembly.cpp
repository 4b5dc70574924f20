// The mapping of a query's chains onto a template complex's, the check that
// the complex's arrangement agrees, and the one superposition of them all.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "formats/structure_file.h"
#include "predict/assembly.h"
#include "testutil.h"

namespace {

// A motion: a turn of deg degrees about z, then a shift.
RigidMotion turn_z(double deg, Point shift) {
  const double c = std::cos(deg * M_PI / 180), s = std::sin(deg * M_PI / 180);
  RigidMotion m;
  const double rows[3][4] = {{shift[0], c, -s, 0}, {shift[1], s, c, 0}, {shift[2], 0, 0, 1}};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 4; ++j) m.m[i][j] = rows[i][j];
  return m;
}

// A chain of n Cα atoms on a helix-like coil about an axis through `at`.
std::vector<Point> coil(int n, Point at) {
  std::vector<Point> v;
  for (int i = 0; i < n; ++i) {
    const double a = 100.0 * i * M_PI / 180;
    v.push_back({at[0] + 2.3 * std::cos(a), at[1] + 2.3 * std::sin(a) + 0.4 * i, at[2] + 1.5 * i});
  }
  return v;
}

// A query chain aligned onto a template chain that sits where `placed` puts
// it: the template's atoms are the query's moved by `placed`, and TMalign's
// own motion is that one.
ChainAlignment aligned(int chain, const std::string& templ, const std::vector<Point>& query, const RigidMotion& placed,
                       double tm) {
  ChainAlignment a;
  a.chain = chain;
  a.templ = templ;
  a.entry = templ.substr(0, templ.rfind('_'));
  a.tm = tm;
  a.length = static_cast<int>(query.size());
  a.motion = placed;
  a.query = query;
  for (const Point& p : query) a.templ_ca.push_back(placed.apply(p));
  a.close.assign(query.size(), 1);
  return a;
}

double distance(const Point& a, const Point& b) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

AssemblyRules rules() {
  AssemblyRules r;
  r.min_anchor_tm = 0.401;
  r.min_partner_tm = 0.30;
  return r;
}

}  // namespace

TEST(Assembly, PairsTmScoresEachPairByItsDistanceOverD0) {
  // TMalign's d0 at 100 residues: 1.24 * 85^(1/3) - 1.8.
  EXPECT_NEAR(tm_d0(100), 1.24 * std::cbrt(85.0) - 1.8, 1e-12);
  EXPECT_EQ(tm_d0(10), 0.5);
  const std::vector<Point> q = coil(50, {0, 0, 0});
  std::vector<Point> t = q;
  // Every pair in place: the aligned share of the chain.
  EXPECT_NEAR(pairs_tm(q, t, RigidMotion{}, 100), 0.5, 1e-12);
  // Every pair d0 apart scores half.
  const double d0 = tm_d0(100);
  for (Point& p : t) p[0] += d0;
  EXPECT_NEAR(pairs_tm(q, t, RigidMotion{}, 100), 0.25, 1e-12);
  // The motion is applied to the query's side.
  const RigidMotion shift = turn_z(0, {d0, 0, 0});
  EXPECT_NEAR(pairs_tm(q, t, shift, 100), 0.5, 1e-12);
}

TEST(Assembly, OneSuperpositionOfAllChainsRecoversTheirCommonMotion) {
  const RigidMotion placed = turn_z(37, {5, -12, 40});
  const ChainAlignment a = aligned(0, "X_A", coil(60, {0, 0, 0}), placed, 0.9);
  ChainAlignment b = aligned(1, "X_B", coil(30, {25, 0, 0}), placed, 0.8);
  // B's own alignment marks only some pairs close; the joint fit still uses
  // them, and a few pairs that lie off do not move it.
  for (size_t i = 0; i < b.close.size(); i += 2) b.close[i] = 0;
  b.templ_ca[3][2] += 9.0;
  b.close[3] = 1;
  const RigidMotion joint = joint_superposition({&a, &b, nullptr});
  for (const Point& p : {Point{0, 0, 0}, Point{30, -7, 12}})
    EXPECT_LT(distance(joint.apply(p), placed.apply(p)), 1e-6);
}

TEST(Assembly, ChainsMapOntoAComplexOnlyWhereItsArrangementAgrees) {
  const std::vector<Point> qa = coil(60, {0, 0, 0}), qb = coil(60, {22, 0, 0}), qc = coil(40, {0, 30, 0});
  const RigidMotion placed = turn_z(25, {10, 3, -4});
  // The template complex's second chain 15 A from where the query's
  // arrangement puts it: its own alignment still superposes it.
  const RigidMotion elsewhere = turn_z(25, {10, 18, -4});
  struct Case {
    const char* what;
    std::vector<ChainAlignment> alignments;
    std::vector<std::string> expect;  // the template chain of each query chain mapped, in order; empty: none
  };
  const Case cases[] = {
      {"both chains as in the complex", {aligned(0, "X_A", qa, placed, 0.8), aligned(1, "X_B", qb, placed, 0.7)},
       {"X_A", "X_B"}},
      {"the partner displaced", {aligned(0, "X_A", qa, placed, 0.8), aligned(1, "X_B", qb, elsewhere, 0.7)}, {}},
      {"no chain at the threshold", {aligned(0, "X_A", qa, placed, 0.39), aligned(1, "X_B", qb, placed, 0.39)}, {}},
      {"a partner below the weak cut", {aligned(0, "X_A", qa, placed, 0.8), aligned(1, "X_B", qb, placed, 0.29)}, {}},
      {"chains of two complexes", {aligned(0, "X_A", qa, placed, 0.8), aligned(1, "Y_B", qb, placed, 0.7)}, {}},
      // Both chains' best alignments are onto X_A, as a homodimer's chains
      // each are alone; the second's next best is the chain that agrees.
      {"two chains on one template chain",
       {aligned(0, "X_A", qa, placed, 0.8), aligned(1, "X_A", qb, elsewhere, 0.75), aligned(1, "X_B", qb, placed, 0.7)},
       {"X_A", "X_B"}},
      // Of three chains the one that does not agree is left out.
      {"three chains, one elsewhere",
       {aligned(0, "X_A", qa, placed, 0.8), aligned(1, "X_B", qb, placed, 0.7), aligned(2, "X_C", qc, elsewhere, 0.6)},
       {"X_A", "X_B"}},
      {"three chains, all agree",
       {aligned(0, "X_A", qa, placed, 0.8), aligned(1, "X_B", qb, placed, 0.7), aligned(2, "X_C", qc, placed, 0.6)},
       {"X_A", "X_B", "X_C"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<Assembly> found = map_assemblies(c.alignments, rules());
    if (c.expect.empty()) {
      EXPECT_TRUE(found.empty()) << found.size();
      continue;
    }
    ASSERT_EQ(found.size(), 1u);
    const Assembly& a = found[0];
    EXPECT_EQ(a.entry, "X");
    std::vector<std::string> templ;
    for (const AssemblyChain& m : a.chains) {
      templ.push_back(m.templ);
      EXPECT_NEAR(m.kept(), 1.0, 1e-6);
      EXPECT_EQ(m.chain, static_cast<int>(templ.size()) - 1);
    }
    EXPECT_EQ(templ, c.expect);
    EXPECT_LT(distance(a.motion.apply({3, 4, 5}), placed.apply({3, 4, 5})), 1e-6);
  }
}

TEST(Assembly, TheMappingOfMoreChainsLeadsThenTheBetterFit) {
  const std::vector<Point> qa = coil(60, {0, 0, 0}), qb = coil(60, {22, 0, 0}), qc = coil(40, {0, 30, 0});
  const RigidMotion p = turn_z(10, {0, 0, 0});
  // Y maps three chains, X two at higher TM-scores, Z two at lower.
  const std::vector<ChainAlignment> all = {
      aligned(0, "X_A", qa, p, 0.9), aligned(1, "X_B", qb, p, 0.9), aligned(0, "Y_A", qa, p, 0.5),
      aligned(1, "Y_B", qb, p, 0.5), aligned(2, "Y_C", qc, p, 0.5), aligned(0, "Z_A", qa, p, 0.6),
      aligned(1, "Z_B", qb, p, 0.6)};
  const std::vector<Assembly> found = map_assemblies(all, rules());
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].entry, "Y");
  EXPECT_EQ(found[1].entry, "X");
  EXPECT_EQ(found[2].entry, "Z");
}

// The complex's RNA: one file when its chains' files are the same text, else
// every atom of them once.
TEST(Assembly, TheComplexsRnaIsEachAtomOnce) {
  const std::string lib = temp_dir();
  std::filesystem::create_directories(lib + "rna");
  const std::string p1 = "ATOM      1  P     G R   1       1.000   2.000   3.000  1.00  0.00           P\n",
                    p2 = "ATOM      2  P     U R   2       4.000   2.000   3.000  1.00  0.00           P\n",
                    p3 = "ATOM      1  P     A S   1       9.000   2.000   3.000  1.00  0.00           P\n";
  std::ofstream(lib + "rna/X_A.pdb") << p1 + p2;
  std::ofstream(lib + "rna/X_B.pdb") << p1 + p2;
  std::ofstream(lib + "rna/X_C.pdb") << p2 + p3;
  Assembly a;
  a.entry = "X";
  a.chains = {{0, 0, "X_A", 1, 1}, {1, 0, "X_B", 1, 1}};
  TempPdbFile copy;
  std::string why;
  EXPECT_EQ(assembly_rna(lib, a, copy, &why), lib + "rna/X_A.pdb") << why;
  a.chains.push_back({2, 0, "X_C", 1, 1});
  const std::string merged = assembly_rna(lib, a, copy, &why);
  ASSERT_EQ(merged, copy.path()) << why;
  EXPECT_EQ(read_file(merged), p1 + p2 + p3 + "END\n");
  a.chains.push_back({3, 0, "X_D", 1, 1});
  EXPECT_EQ(assembly_rna(lib, a, copy, &why), "");
  EXPECT_NE(why.find("X_D.pdb"), std::string::npos) << why;
}
