// Nucleotide mutation and rebuilding: references from the type library, the
// rebuilt base against an independently moved template, the glycosidic
// torsion kept across mutations, and every failure.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <sstream>

#include "structure/protein.h"
#include "structure/protpl.h"
#include "structure/xyzatm.h"
#include "testutil.h"
#include "types/restype.h"

namespace {

const std::string data_dir = RNA_DATA_DIR;

void shipped_library() {
  if (PRtype.size() == 24) return;
  PRtype.clear();
  ASSERT_TRUE(initPRtypes(data_dir + "aminorna.dat"));
}

struct Vec {
  double x[3];
};

Vec sub(const double* a, const double* b) { return {{a[0] - b[0], a[1] - b[1], a[2] - b[2]}}; }

// Rotates p by theta degrees about the axis through o along u (Rodrigues).
Vec rotate(const double* p, const double* o, const double* axis, double theta) {
  const double n = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
  const double u[3] = {axis[0] / n, axis[1] / n, axis[2] / n};
  const Vec v = sub(p, o);
  const double c = std::cos(theta * PI / 180), s = std::sin(theta * PI / 180);
  const double dot = u[0] * v.x[0] + u[1] * v.x[1] + u[2] * v.x[2];
  const double cr[3] = {u[1] * v.x[2] - u[2] * v.x[1], u[2] * v.x[0] - u[0] * v.x[2], u[0] * v.x[1] - u[1] * v.x[0]};
  Vec r;
  for (int k = 0; k < 3; ++k) r.x[k] = o[k] + v.x[k] * c + cr[k] * s + u[k] * dot * (1 - c);
  return r;
}

// The template residue `res` as PDB lines (chain B, number 7), turned as a
// whole about an oblique axis and shifted, with its base turned by base_turn
// degrees about C1'-N: a residue whose base has template geometry but a
// glycosidic torsion of its own. The expected coordinates go to `expect`.
std::string moved_template(const std::string& res, double base_turn, std::map<std::string, Vec>* expect) {
  Protpl tpl(data_dir + "template.pdb");
  const int first = tpl.findatom_tpl(res, "P");
  int r = 0;
  while (tpl.istart[r] != first) ++r;
  const char* gly = res == "A" || res == "G" ? "N9" : "N1";
  const double* c1 = tpl.xyz[tpl.findatom_tpl(res, "C1'")];
  const double* n = tpl.xyz[tpl.findatom_tpl(res, gly)];
  const double axis[3] = {n[0] - c1[0], n[1] - c1[1], n[2] - c1[2]};
  const double origin[3] = {0, 0, 0}, oblique[3] = {1, -2, 0.5};
  std::string text;
  bool base = false;
  for (int a = tpl.istart[r]; a < tpl.istart[r + 1]; ++a) {
    Vec p{{tpl.xyz[a][0], tpl.xyz[a][1], tpl.xyz[a][2]}};
    if (base) p = rotate(p.x, c1, axis, base_turn);
    if (tpl.atnam[a] == gly) base = true;
    p = rotate(p.x, origin, oblique, 73);
    for (int k = 0; k < 3; ++k) p.x[k] += 10.0 * (k + 1);
    (*expect)[tpl.atnam[a]] = p;
    AtomRecord rec(tpl.atnam[a], res, 'B', 7, p.x[0], p.x[1], p.x[2]);
    rec.serial = a + 1;
    text += pdb_line(rec);
  }
  return text;
}

std::unique_ptr<Protein> record(const std::string& text) {
  FILE* f = text_stream(text);
  auto p = std::make_unique<Protein>(f);
  fclose(f);
  return p;
}

// The glycosidic torsion O4'-C1'-N9-C4 (purines) or O4'-C1'-N1-C2.
double chi(Protein& p, int ir) {
  const bool pur = p.rnam[ir] == "A" || p.rnam[ir] == "G";
  const int s[4] = {p.findatom(ir, "O4'"), p.findatom(ir, "C1'"), p.findatom(ir, pur ? "N9" : "N1"),
                    p.findatom(ir, pur ? "C4" : "C2")};
  return torsion(p.xyz[ir][s[0]], p.xyz[ir][s[1]], p.xyz[ir][s[2]], p.xyz[ir][s[3]]);
}

double dist(const double* a, const double* b) { return std::sqrt(distance2(a, b)); }

std::string stderr_of(const std::function<void()>& f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(Mutate, ReferencesFollowTheBondsOfEveryNucleotide) {
  shipped_library();
  for (const char* base : {"A", "C", "G", "U"}) {
    SCOPED_TRACE(base);
    std::map<std::string, Vec> unused;
    auto p = record(moved_template(base, 0, &unused));
    p->initneib1(0);
    p->initAtomint(0);
    auto bonded = [&](int a, int b) {
      for (int k = 0; k < p->nneib[0][a]; ++k)
        if (p->neib[0][a][k] == b) return true;
      return false;
    };
    for (int j = 3; j < p->natm[0]; ++j) {
      SCOPED_TRACE(p->atnam[0][j].str());
      const int* r = p->izcrd[0][j];
      ASSERT_GE(r[2], 0);
      EXPECT_LT(r[0], j);
      EXPECT_LT(r[1], j);
      EXPECT_LT(r[2], j);
      EXPECT_TRUE(bonded(j, r[0]));
      EXPECT_TRUE(bonded(r[0], r[1]));
      EXPECT_TRUE(r[3] == 1 ? bonded(r[0], r[2]) : bonded(r[1], r[2]));
    }
    // The first base atom turns about C1'-N: torsion on (N, C1', O4').
    const int* first = p->izcrd[0][13];
    EXPECT_EQ(p->atnam[0][first[0]], std::string(base) == "A" || std::string(base) == "G" ? "N9" : "N1");
    EXPECT_EQ(p->atnam[0][first[1]], "C1'");
    EXPECT_EQ(p->atnam[0][first[2]], "O4'");
    EXPECT_EQ(first[3], 0);
  }
}

TEST(Mutate, GToGRebuildsTheBaseOnTheKeptSugar) {
  shipped_library();
  std::map<std::string, Vec> expect;
  auto p = record(moved_template("G", 40, &expect));
  ASSERT_EQ(p->nres, 1);
  double before[Protein::mratm][3];
  memcpy(before, p->xyz[0], sizeof before);
  const double chi0 = chi(*p, 0);

  p->mutRes0(0, "G");
  const int g = p->findatom(0, "N9");
  for (int ia = 0; ia <= g; ++ia) {
    SCOPED_TRACE(p->atnam[0][ia].str());
    EXPECT_EQ(memcmp(p->xyz[0][ia], before[ia], sizeof before[ia]), 0);
  }
  for (int ia = g + 1; ia < p->natm[0]; ++ia) {
    SCOPED_TRACE(p->atnam[0][ia].str());
    ASSERT_EQ(p->isxyz[0][ia], 1);
    EXPECT_LT(dist(p->xyz[0][ia], expect[p->atnam[0][ia].str()].x), 0.05);
  }
  EXPECT_NEAR(chi(*p, 0), chi0, 1e-6);
}

TEST(Mutate, AToCToAComesBackAndKeepsTheGlycosidicTorsion) {
  shipped_library();
  std::map<std::string, Vec> unused;
  auto p = record(moved_template("A", -65, &unused));
  const double chi0 = chi(*p, 0);
  p->mutRes0(0, "A");
  EXPECT_NEAR(chi(*p, 0), chi0, 1e-6);
  double rebuilt[Protein::mratm][3];
  memcpy(rebuilt, p->xyz[0], sizeof rebuilt);

  p->mutRes0(0, "C");
  EXPECT_NEAR(chi(*p, 0), chi0, 1e-6);
  p->mutRes0(0, "A");
  EXPECT_NEAR(chi(*p, 0), chi0, 1e-6);
  for (int ia = 0; ia < p->natm[0]; ++ia) {
    SCOPED_TRACE(p->atnam[0][ia].str());
    EXPECT_EQ(p->isxyz[0][ia], 1);
    EXPECT_LT(dist(p->xyz[0][ia], rebuilt[ia]), 0.05);
  }
}

TEST(Mutate, NewTypeNamesAndKinds) {
  shipped_library();
  std::map<std::string, Vec> unused;
  auto p = record(moved_template("G", 0, &unused));
  const std::string label = p->resid[0].str();
  double before[13][3];
  memcpy(before, p->xyz[0], sizeof before);

  p->mutRes("B   7", "C");
  const Restype& c = PRtype[resDefine_all("C")];
  EXPECT_EQ(p->rnam[0], "C");
  EXPECT_EQ(p->rtype[0], resDefine_all("C"));
  ASSERT_EQ(p->natm[0], static_cast<int>(c.atoms.size()));
  for (int ia = 0; ia < p->natm[0]; ++ia) {
    EXPECT_EQ(p->ikind[0][ia], c.atoms[ia].kind);
    EXPECT_EQ(p->atnam[0][ia], c.atoms[ia].name);
    EXPECT_EQ(p->isxyz[0][ia], 1);
  }
  EXPECT_EQ(p->resid[0].str(), label);  // the label keeps the old name
  EXPECT_EQ(memcmp(p->xyz[0], before, sizeof before), 0);
  // Slots the old guanine had beyond the new type's atoms hold nothing now.
  for (int ia = p->natm[0]; ia < Protein::mratm; ++ia) EXPECT_EQ(p->isxyz[0][ia], 0);
  EXPECT_NEAR(dist(p->xyz[0][p->findatom(0, "N1")], p->xyz[0][p->findatom(0, "C2")]), 1.4, 0.05);
}

TEST(Mutate, AtomsWithoutPlacedReferencesAreNotPlaced) {
  shipped_library();
  std::map<std::string, Vec> unused;
  std::string text = moved_template("A", 0, &unused);
  // Without C1' nothing of the new base can be placed, and no stale base
  // atom of the old one stays flagged.
  std::istringstream in(text);
  std::string kept, line;
  while (std::getline(in, line))
    if (line.substr(12, 4) != " C1'") kept += line + "\n";
  auto p = record(kept);
  const int c1 = p->findatom(0, "C1'");
  ASSERT_EQ(p->isxyz[0][c1], 0);
  p->mutRes0(0, "G");
  const int g = p->findatom(0, "N9");
  EXPECT_EQ(p->isxyz[0][g], 1);
  for (int ia = g + 1; ia < Protein::mratm; ++ia) EXPECT_EQ(p->isxyz[0][ia], 0) << ia;
  for (int ia = 0; ia < g; ++ia) EXPECT_EQ(p->isxyz[0][ia], ia != c1) << ia;

  // A slot without references is left alone by makexyz_atm.
  p->isxyz[0][1] = 1;
  const double x1 = p->xyz[0][1][0];
  p->makexyz_atm(0, 1);
  p->izcrd[0][14][2] = -1;
  p->makexyz_atm(0, 14);
  EXPECT_EQ(p->isxyz[0][1], 1);
  EXPECT_EQ(p->xyz[0][1][0], x1);
  EXPECT_EQ(p->isxyz[0][14], 0);
}

TEST(MutateDeath, FatalMessages) {
  shipped_library();
  std::map<std::string, Vec> unused;
  const std::string ala = "ATOM      1  N   ALA A   1       0.000   0.000   0.000\n";
  const std::string text = ala + moved_template("A", 0, &unused);
  struct Case { int ir; const char* to; const char* message; };
  const Case cases[] = {
      {1, "ALA", "^diff kind: ALA A\n$"},
      {0, "GLY", "^DNA base change supported only\n$"},
      {1, "X", "not found res: X\nwrong base: X\n$"},
      {1, "T", "wrong base: T\n$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EXIT(
        {
          auto p = record(text);
          p->mutRes0(c.ir, c.to);
          exit(0);
        },
        testing::ExitedWithCode(1), c.message);
  }
  // An old name that is a nucleotide but none of the four bases.
  EXPECT_EXIT(
      {
        auto p = record(text);
        p->rnam[1] = "T";
        p->mutRes0(1, "A");
        exit(0);
      },
      testing::ExitedWithCode(1), "\nwrong base: T\n$");
  EXPECT_EXIT(
      {
        auto p = record(text);
        p->mutRes("B   8", "G");
        exit(0);
      },
      testing::ExitedWithCode(1), "^fail to find res: B   8\\(A   1\\)\n$");
}

TEST(MutateDeath, TemplateLookups) {
  shipped_library();
  std::map<std::string, Vec> unused;
  const std::string text = moved_template("A", 0, &unused);
  // Templates without cytosine, and with a cytosine lacking N4.
  std::string no_c, no_n4;
  std::istringstream in(read_file(data_dir + "template.pdb"));
  std::string line;
  while (std::getline(in, line)) {
    const bool c = line.rfind("ATOM ", 0) == 0 && line.substr(17, 3) == "  C";
    if (!c) no_c += line + "\n";
    if (!c || line.substr(12, 4) != " N4 ") no_n4 += line + "\n";
  }
  struct Case { std::string tpl; const char* message; };
  const Case cases[] = {
      {no_c, "^Fail to find residue in template: C\n$"},
      {no_n4, "^Fail to find atom in template: C N4\n$"},
  };
  for (const Case& c : cases) {
    const std::string path = temp_file(c.tpl, ".pdb");
    EXPECT_EXIT(
        {
          aatpl = new Protpl(path);
          auto p = record(text);
          p->mutRes0(0, "C");
          exit(0);
        },
        testing::ExitedWithCode(1), c.message);
  }
}

TEST(MutateDeath, CraftedLibraries) {
  // Minimal libraries: residue types A and C (one-letter types below
  // position 24 count as nucleotides) whose bonds break the rebuilding.
  const std::string pdb =
      "ATOM      1  P     A B   1       0.000   0.000   0.000\n"
      "ATOM      2  N9    A B   1       1.000   0.000   0.000\n";
  struct Case { const char* lib; const char* message; };
  const Case cases[] = {
      {"1 A P P p 0\n2 A O1P O p -1 P\n3 A O2P O p -1 P\n4 A N9 N b 0\n", "no atom: A C4\nNo neib: 0 N9\n$"},
      {"1 A P P p 0\n2 A O1P O p -1 P\n3 A O2P O p -1 P\n4 A X C b 0\n5 A N9 N b 1\n",
       "^no atom: A C1'\nno atom: A O4'\nno atom: A C4\nError izcrd: A X -1\n$"},
      {"1 A P P p 0\n2 A O1P O p 1\n3 A O2P O p -1 P\n4 A O5' O p -1 P\n5 A X C p -1 P\n6 A N9 N b -1 P\n",
       "Error: atom P of residue 0 \\(A\\) has more than 4 bonded neighbours\n$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string lib = temp_file(c.lib);
    EXPECT_EXIT(
        {
          PRtype.clear();
          initPRtypes(lib);
          auto p = record(pdb);
          p->mutRes0(0, "A");
          exit(0);
        },
        testing::ExitedWithCode(1), c.message);
  }
}

TEST(Mutate, CraftedLibrariesThatGoOn) {
  const std::string pdb = "ATOM      1  P     A B   1       0.000   0.000   0.000\n";
  // A bond to an atom the residue lacks is reported and left out.
  PRtype.clear();
  ASSERT_TRUE(initPRtypes(temp_file("1 A P P p 0\n2 A N9 N b -2 P ZZ\n")));
  auto p = record(pdb);
  EXPECT_EQ(stderr_of([&] { p->initneib1(0); }), "no atom: A ZZ\n");
  EXPECT_EQ(p->nneib[0][0], 1);
  EXPECT_EQ(p->nneib[0][1], 1);

  // Without a glycosidic nitrogen the residue takes the new type and nothing
  // is rebuilt.
  PRtype.clear();
  ASSERT_TRUE(initPRtypes(temp_file("1 A P P p 0\n2 C P P p 0\n3 C N1 N b 1\n")));
  auto q = record(pdb);
  EXPECT_EQ(stderr_of([&] { q->mutRes0(0, "C"); }),
            "no atom: A C1'\nno atom: A O4'\nno atom: A N9\nno atom: A C4\n"
            "no glycosidic nitrogen in residue 0 (C): base not rebuilt\n");
  EXPECT_EQ(q->rnam[0], "C");
  EXPECT_EQ(q->natm[0], 2);
  EXPECT_EQ(q->isxyz[0][0], 1);
  PRtype.clear();
}

TEST(Mutate, RealComplexBasesRebuildToTemplateGeometry) {
  if (!have_prdb()) GTEST_SKIP() << "shared complexes (../shared/data/prdb288) not present";
  shipped_library();
  FILE* f = fopen(prdb_path("1ASY.pdb").c_str(), "r");
  ASSERT_NE(f, nullptr);
  testing::internal::CaptureStderr();
  auto p = std::make_unique<Protein>(f);
  testing::internal::GetCapturedStderr();
  fclose(f);
  Protpl tpl(data_dir + "template.pdb");
  int checked = 0;
  for (int ir = 0; ir < p->nres; ++ir) {
    const std::string old = p->rnam[ir].str();
    if (old.size() != 1) continue;
    SCOPED_TRACE(p->resid[ir].str());
    const int g = p->findatom(ir, old == "A" || old == "G" ? "N9" : "N1");
    const int c1 = p->findatom(ir, "C1'");
    if (!p->isxyz[ir][g] || !p->isxyz[ir][c1]) continue;
    // Pseudouridines written as U hang on C5, not N1.
    if (dist(p->xyz[ir][g], p->xyz[ir][c1]) > 1.7) continue;
    const double chi0 = chi(*p, ir);
    double sugar[Protein::mratm][3];
    memcpy(sugar, p->xyz[ir], sizeof sugar);
    p->mutRes0(ir, old);
    EXPECT_NEAR(std::remainder(chi(*p, ir) - chi0, 360.0), 0.0, 1e-6);
    EXPECT_EQ(memcmp(p->xyz[ir], sugar, sizeof(sugar[0]) * (g + 1)), 0);
    // Every distance within the rebuilt base, N and C1' included, is the
    // template's.
    for (int a = g - 1; a < p->natm[ir]; ++a)
      for (int b = a + 1; b < p->natm[ir]; ++b) {
        if (a == g - 1 && p->atnam[ir][a] != "C1'") break;
        ASSERT_EQ(p->isxyz[ir][b], 1);
        const double want = dist(tpl.xyz[tpl.findatom_tpl(old, p->atnam[ir][a].str())],
                                 tpl.xyz[tpl.findatom_tpl(old, p->atnam[ir][b].str())]);
        EXPECT_NEAR(dist(p->xyz[ir][a], p->xyz[ir][b]), want, 0.05);
      }
    ++checked;
  }
  EXPECT_GT(checked, 60);
}
