// Residue templates: reading template.pdb, lookups, and internal coordinates
// measured from template geometry.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "structure/protpl.h"
#include "structure/xyzatm.h"
#include "testutil.h"
#include "types/restype.h"

namespace {

const std::string shipped_file = std::string(RNA_DATA_DIR) + "template.pdb";

std::string atom_line(const char* name, const char* res, char chain, int num, char icode, double x, double y,
                      double z, const char* record = "ATOM  ") {
  AtomRecord a(name, res, chain, num, x, y, z);
  a.record = record;
  a.icode = icode;
  a.name_at_column_13 = true;  // these fixtures have always put the name in column 13
  return pdb_line(a);
}

std::unique_ptr<Protpl> load(const std::string& text) {
  return std::make_unique<Protpl>(temp_file(text, ".pdb"));
}

constexpr double deg = 3.14159265358979323846 / 180.0;

}  // namespace

TEST(Protpl, ShippedTemplatesHoldEveryLibraryResidueInLibraryOrder) {
  PRtype.clear();
  ASSERT_TRUE(initPRtypes(std::string(RNA_DATA_DIR) + "aminorna.dat"));
  Protpl tpl(shipped_file);
  ASSERT_EQ(tpl.nres, static_cast<int>(PRtype.size()));
  for (int r = 0; r < tpl.nres; ++r) {
    const Restype& rt = PRtype[r];
    SCOPED_TRACE(rt.name);
    EXPECT_EQ(tpl.rnam[r], rt.name);
    ASSERT_EQ(tpl.istart[r + 1] - tpl.istart[r], static_cast<int>(rt.atoms.size()));
    for (size_t a = 0; a < rt.atoms.size(); ++a) {
      EXPECT_EQ(tpl.atnam[tpl.istart[r] + a], rt.atoms[a].name);
      EXPECT_EQ(tpl.findatom_tpl(rt.name, rt.atoms[a].name), tpl.istart[r] + static_cast<int>(a));
    }
  }
  EXPECT_EQ(tpl.istart[tpl.nres], tpl.natm);
}

TEST(Protpl, ResidueKeysNamesAndRecords) {
  const std::string text = "REMARK templates\n" + atom_line("P", "A", 'A', 1, ' ', 1, 2, 3) +
                           atom_line("C1'", "A", 'A', 1, ' ', 4, 5, 6) +
                           atom_line("P", "A", 'A', 1, 'B', 0, 0, 0) +  // insertion code: a new residue
                           atom_line("P", "ALA", 'A', 1, ' ', 0, 0, 0, "HETATM") +
                           atom_line("N9", " A ", 'B', 2, ' ', -1.5, 2.25, 1e-3) +
                           atom_line("N1", "A", 'B', 2, ' ', 0, 0, 0).substr(0, 17) + "\n" +  // short line
                           "TER\nEND\n";
  auto tpl = load(text);
  ASSERT_EQ(tpl->nres, 4);
  ASSERT_EQ(tpl->natm, 5);
  const int starts[] = {0, 2, 3, 4, 5};
  for (int r = 0; r <= 4; ++r) EXPECT_EQ(tpl->istart[r], starts[r]);
  EXPECT_EQ(tpl->rnam[2], "A");
  EXPECT_EQ(tpl->rnam[3], "");
  EXPECT_EQ(tpl->atnam[3], "N9");
  EXPECT_DOUBLE_EQ(tpl->xyz[3][0], -1.5);
  EXPECT_DOUBLE_EQ(tpl->xyz[3][1], 2.25);
  EXPECT_DOUBLE_EQ(tpl->xyz[3][2], 1e-3);
  EXPECT_EQ(tpl->findatom_tpl("A", "C1'"), 1);  // the first residue named A

  auto empty = load(atom_line("P", "A", 'A', 1, ' ', 0, 0, 0, "HETATM"));
  EXPECT_EQ(empty->nres, 0);
  EXPECT_EQ(empty->natm, 0);
}

TEST(ProtplDeath, LookupFailures) {
  const std::string text = atom_line("P", "G", 'A', 1, ' ', 0, 0, 0) + atom_line("P", "C", 'A', 2, ' ', 0, 0, 0) +
                           atom_line("N2", "G", 'A', 3, ' ', 0, 0, 0);
  auto tpl = load(text);
  ASSERT_EQ(tpl->nres, 3);
  EXPECT_EXIT(tpl->findatom_tpl("G", "N2"), testing::ExitedWithCode(1), "^Fail to find atom in template: G N2\n$");
  EXPECT_EXIT(tpl->findatom_tpl("g", "P"), testing::ExitedWithCode(1), "^Fail to find residue in template: g\n$");

  testing::internal::CaptureStderr();
  Protpl missing("/nonexistent/template.pdb");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning, Fail to open file: /nonexistent/template.pdb\n");
  EXPECT_EQ(missing.nres, 0);
  EXPECT_EQ(missing.istart[0], 0);
  EXPECT_EXIT(missing.findatom_tpl("A", "P"), testing::ExitedWithCode(1), "^Fail to find residue in template: A\n$");
}

TEST(ProtplDeath, Capacities) {
  std::string residues;
  for (int r = 1; r <= 299; ++r) residues += atom_line("P", "A", 'A', r, ' ', 0, 0, 0);
  EXPECT_EQ(load(residues)->nres, 299);
  const std::string over = residues + atom_line("P", "A", 'A', 300, ' ', 0, 0, 0);
  EXPECT_EXIT(load(over), testing::ExitedWithCode(1), "^Increase mres in protpl!\n$");

  std::string atoms;
  for (int a = 0; a < 6000; ++a) atoms += atom_line("P", "A", 'A', 1, ' ', 0, 0, 0);
  EXPECT_EQ(load(atoms)->natm, 6000);
  const std::string more = atoms + atom_line("P", "A", 'A', 1, ' ', 0, 0, 0);
  EXPECT_EXIT(load(more), testing::ExitedWithCode(1), "^Increase matm in protpl!\n$");
}

TEST(Protpl, InternalCoordinatesOfAKnownPlacement) {
  // p0 at 1.5 A from p1, at 110 degrees to p2 (on +z) and at torsion tau
  // against p3 (at azimuth 0): the azimuth of p0 is then -tau.
  for (double tau : {60.0, -60.0}) {
    SCOPED_TRACE(tau);
    const double p0[3] = {1.5 * std::sin(110 * deg) * std::cos(-tau * deg),
                          1.5 * std::sin(110 * deg) * std::sin(-tau * deg), 1.5 * std::cos(110 * deg)};
    const std::string text = atom_line("C4", "X", 'A', 1, ' ', 1, 0, 1) +  // p3
                             atom_line("C3", "X", 'A', 1, ' ', 0, 0, 1) +  // p2
                             atom_line("C2", "X", 'A', 1, ' ', 0, 0, 0) +  // p1
                             atom_line("C1", "X", 'A', 1, ' ', p0[0], p0[1], p0[2]);
    auto tpl = load(text);
    int idx[4] = {3, 2, 1, 0};
    double z[3] = {-1, -1, -1};
    int mode = 0;
    tpl->calint_tpl(idx, mode, z);
    EXPECT_NEAR(z[0], 1.5, 2e-3);
    EXPECT_NEAR(z[1], 110, 0.1);
    EXPECT_NEAR(z[2], tau, 0.1);
    EXPECT_EQ(mode, 0);

    mode = 1;
    tpl->calint_tpl(idx, mode, z);
    EXPECT_EQ(mode, tau > 0 ? -1 : 1);
    const double cos_p0_p3 = (p0[0] * 1 + p0[2] * 1) / (1.5 * std::sqrt(2.0));
    EXPECT_NEAR(z[2], std::acos(cos_p0_p3) / deg, 0.1);

    // Partial references write only what they define and keep the mode.
    int partial[4] = {3, 2, 1, -1};
    double zp[3] = {-1, -1, -7};
    mode = 1;
    tpl->calint_tpl(partial, mode, zp);
    EXPECT_NEAR(zp[0], 1.5, 2e-3);
    EXPECT_NEAR(zp[1], 110, 0.1);
    EXPECT_EQ(zp[2], -7);
    EXPECT_EQ(mode, 1);
    int none[4] = {3, -1, 1, 0};
    double zn[3] = {-1, -2, -3};
    tpl->calint_tpl(none, mode, zn);
    EXPECT_EQ(zn[0], -1);
    EXPECT_EQ(zn[1], -2);
    EXPECT_EQ(zn[2], -3);
  }
}

TEST(Protpl, MeasuredThenPlacedGivesTheTemplateAtomBack) {
  // Every atom of the shipped guanine from its three predecessors, measured
  // both ways and put back by xyzatm.
  Protpl tpl(shipped_file);
  const int g = tpl.findatom_tpl("G", "P");
  const int end = g + 23;
  for (int a = g + 3; a < end; ++a) {
    for (int m : {0, 1}) {
      SCOPED_TRACE(tpl.atnam[a] + (m ? " two angles" : " torsion"));
      int idx[4] = {a, a - 1, a - 2, a - 3};
      int mode = m;
      double z[3];
      tpl.calint_tpl(idx, mode, z);
      double out[3] = {0, 0, 0};
      ASSERT_EQ(xyzatm(out, tpl.xyz[a - 1], tpl.xyz[a - 2], tpl.xyz[a - 3], z, mode), 1);
      // An atom close to the plane of its references loses a little to the
      // clamp of the side term.
      EXPECT_LT(std::sqrt(distance2(out, tpl.xyz[a])), 1e-3);
    }
  }
}

TEST(Protpl, BundledTemplatesWhenDatadirUnset) {
  const char* saved = getenv("DATADIR");
  const std::string keep = saved ? saved : "";
  unsetenv("DATADIR");
  auto tpl = std::make_unique<Protpl>();
  if (saved) setenv("DATADIR", keep.c_str(), 1);
  EXPECT_EQ(tpl->nres, 24);
}
