// The complex model: nucleotide flags, the rigid-body move and the interface
// energy, by hand and against the plain all-pairs sum on real complexes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "scoring/molecule.h"
#include "scoring/potential.h"
#include "molecule_fixture.h"
#include "testutil.h"
#include "types/restype.h"

namespace {


// Every route to the energy, which must agree to the bit.
struct Energies {
  double reference, score, grid, coarse, packed;
};

Energies energies(Molecule& m) {
  return {m.score_allpairs(), m.score(), m.score_grid(7.5, 7.5), m.score_grid(15.0, 15.0),
          m.score_grid(0, 0)};
}

void expect_bit_identical(Molecule& m) {
  const Energies e = energies(m);
  EXPECT_EQ(memcmp(&e.reference, &e.score, sizeof(double)), 0) << e.reference << " " << e.score;
  EXPECT_EQ(memcmp(&e.reference, &e.grid, sizeof(double)), 0) << e.reference << " " << e.grid;
  EXPECT_EQ(memcmp(&e.reference, &e.coarse, sizeof(double)), 0) << e.reference << " " << e.coarse;
  EXPECT_EQ(memcmp(&e.reference, &e.packed, sizeof(double)), 0) << e.reference << " " << e.packed;
  // Cells far too small for the model are widened; runs of single atoms.
  for (const double g : {m.score_grid(1e-9, 2), m.score_grid(1, 0)})
    EXPECT_EQ(memcmp(&e.reference, &g, sizeof(double)), 0) << e.reference << " " << g;
}

// Energies of mixed magnitude, so that a sum taken in another order differs.
void fill_random_edis(unsigned seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (auto& a : Edis)
    for (auto& b : a)
      for (double& e : b) e = std::ldexp(u(gen), static_cast<int>(gen() % 24) - 12);
}

class MoleculeTest : public testing::Test {
 protected:
  void SetUp() override { memset(Edis, 0, sizeof Edis); }
  void TearDown() override { memset(Edis, 0, sizeof Edis); }
};

}  // namespace

TEST(Molecule, NucleotideResiduesAreThoseWithNamesShorterThanThree) {
  struct Case {
    const char* name;
    bool rna;
  };
  const Case cases[] = {{"G", true}, {"U", true}, {"A", true}, {"DA", true},
                        {"ALA", false}, {"GLY", false}, {"PSU", false}};
  Molecule m;
  for (const Case& c : cases) add_residue(m, c.name, {});
  m.isRNA[m.nres] = 1;  // stale flags beyond the residues held are cleared
  m.isRNA[Molecule::mres - 1] = 1;
  EXPECT_EQ(m.determineRNA(), 4);
  for (int ir = 0; ir < m.nres; ++ir) {
    SCOPED_TRACE(cases[ir].name);
    EXPECT_EQ(m.isRNA[ir], cases[ir].rna);
  }
  EXPECT_EQ(m.isRNA[m.nres], 0);
  EXPECT_EQ(m.isRNA[Molecule::mres - 1], 0);
}

TEST(Molecule, RotPDBMovesProteinResiduesOnly) {
  struct Case {
    const char* what;
    double m[3][4];
    double moved[3];  // where the protein atom at (1, 2, 3) goes
  };
  const Case cases[] = {
      {"identity", {{0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}, {1, 2, 3}},
      {"translation", {{1, 1, 0, 0}, {2, 0, 1, 0}, {3, 0, 0, 1}}, {2, 4, 6}},
      // 90 degrees about z, then (10, 0, -1): (x, y, z) -> (10 - y, x, z - 1)
      {"rotation", {{10, 0, -1, 0}, {0, 1, 0, 0}, {-1, 0, 0, 1}}, {8, 1, 2}},
      // The terms add left to right from u1*x: (1e16 + 1) - 1e16 is 0, not 1.
      {"order", {{1, 1e16, -5e15, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}, {0, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Molecule mol;
    add_residue(mol, "G", {{4, 5, 6, 209}});
    add_residue(mol, "GLY", {{1, 2, 3, 56}, {-7.5, 0.25, 8, 57, false}});
    double m[3][4];
    memcpy(m, c.m, sizeof m);
    mol.rotPDB(m);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(mol.xyz[1][0][k], c.moved[k]) << "axis " << k;
    EXPECT_EQ(mol.xyz[0][0][0], 4);
    EXPECT_EQ(mol.xyz[0][0][1], 5);
    EXPECT_EQ(mol.xyz[0][0][2], 6);
  }
}

TEST_F(MoleculeTest, EnergyOfHandPlacedPairs) {
  // One nucleotide atom of kind 200 at the origin and protein atoms along x.
  // Edis holds a distinct power of two for every protein kind, so the sum
  // tells which pairs were counted, and in which bin.
  const int kn = 200;
  for (int kp = 0; kp < nprotkind; ++kp)
    for (int b = 0; b < nbin; ++b) Edis[kn][kp][b] = std::ldexp(1.0, -(kp % 40)) * (b + 1);
  Edis[kn][5][0] = 1000;  // never read: its slot has no coordinates

  Molecule m;
  add_residue(m, "G", {{0, 0, 0, kn}, {40, 40, 40, kn}});
  add_residue(m, "ALA", {
                            {0.49, 0, 0, 1},   // bin 0
                            {0.5, 0, 0, 2},    // bin 1
                            {0, 3, 4, 3},      // 5 A: bin 10
                            {14.99, 0, 0, 4},  // bin 29
                            {0, 15, 0, 5},     // 15 A: nothing
                            {0, 0, 0, 5, false},
                            {0, 0, -20, 6},
                            {1, 0, 0, -1},          // no kind
                            {1, 0, 0, nkind + 3},   // beyond the table
                        });
  add_residue(m, "U", {{0.1, 0.1, 0.1, kn, false}});
  const double expected = std::ldexp(1.0, -1) * 1 + std::ldexp(1.0, -2) * 2 +
                          std::ldexp(1.0, -3) * 11 + std::ldexp(1.0, -4) * 30;
  const Energies e = energies(m);
  EXPECT_EQ(e.reference, expected);
  EXPECT_EQ(e.score, expected);
  EXPECT_EQ(e.grid, expected);
  EXPECT_EQ(e.coarse, expected);
  EXPECT_EQ(e.packed, expected);
}

TEST_F(MoleculeTest, OnlyProteinNucleotidePairsCount) {
  for (auto& a : Edis)
    for (auto& b : a)
      for (double& e : b) e = 1.0;
  Molecule m;
  EXPECT_EQ(m.score(), 0.0);
  add_residue(m, "ALA", {{0, 0, 0, 0}, {1, 0, 0, 1}});
  add_residue(m, "GLY", {{2, 0, 0, 56}});
  EXPECT_EQ(m.score(), 0.0);  // no nucleotide residue
  Molecule r;
  add_residue(r, "G", {{0, 0, 0, 209}, {1, 0, 0, 210}});
  add_residue(r, "C", {{2, 0, 0, 190}});
  EXPECT_EQ(r.score(), 0.0);  // no protein residue
  add_residue(r, "ALA", {{3, 0, 0, 0}});
  EXPECT_EQ(r.score(), 3.0);
  add_residue(m, "U", {{0, 1, 0, 240}});
  EXPECT_EQ(m.score(), 3.0);
}

// Clouds built to hit the grid's edges: atoms on cell boundaries, pairs at
// exactly 15 A, residues of both classes interleaved, atoms far outside, and
// coordinates that are not finite or too large to square.
TEST_F(MoleculeTest, GridMatchesAllPairsOnSyntheticClouds) {
  fill_random_edis(11);
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> u(-30.0, 30.0);
    const auto lattice = [&] { return 7.5 * static_cast<double>(static_cast<int>(gen() % 9) - 4); };
    Molecule m;
    for (int r = 0; r < 400; ++r) {
      const bool rna = gen() % 3 == 0;
      std::vector<Atom> atoms;
      for (int a = 0; a < 8; ++a) {
        Atom at{u(gen), u(gen), u(gen), rna ? 167 + static_cast<int>(gen() % 85)
                                             : static_cast<int>(gen() % 167)};
        if (gen() % 4 == 0) at = {lattice(), lattice(), lattice(), at.kind};
        if (gen() % 50 == 0) at.known = false;
        atoms.push_back(at);
      }
      add_residue(m, rna ? "A" : "LYS", atoms);
    }
    if (seed >= 4) {  // dropped before the grid is built, or far outside it
      add_residue(m, "ARG", {{15, 0, 0, 10}, {0, -15, 0, 11}, {1e5, 0, 0, 12}, {nan, 0, 0, 13},
                             {inf, 0, 0, 14}});
      add_residue(m, "G", {{0, 0, 0, 210}, {1e5, 0, 14.9, 211}, {-inf, 0, 0, 212}});
    }
    if (seed == 5)  // a contact at 1e300, where no grid can go: the plain loop takes over
      add_residue(m, "U", {{1e300, 1e300, 1e-300, 213}, {1e300, 1e300, 0, 213}});
    if (seed == 6) add_residue(m, "VAL", {{1e300, 1e300, 0, 15}});
    expect_bit_identical(m);
    EXPECT_TRUE(std::isfinite(m.score()));
  }
}

TEST_F(MoleculeTest, GridMatchesAllPairsOnRealComplexes) {
  if (!have_prdb()) GTEST_SKIP() << "the shared complexes (prdb288) are not present";
  fill_random_edis(5);
  // The smallest, two medium and the three largest complexes of the set.
  for (const char* name : {"5SZE", "1C9S", "1ASY", "3HL2", "6DTD", "2DU3", "7K98"}) {
    SCOPED_TRACE(name);
    const std::string path = prdb_path(std::string(name) + ".pdb");
    FILE* f = fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr) << path;
    testing::internal::CaptureStderr();  // residues and atoms the library does not know
    auto m = std::make_unique<Molecule>(f);
    testing::internal::GetCapturedStderr();
    fclose(f);
    ASSERT_GT(m->determineRNA(), 0);
    ASSERT_LT(m->determineRNA(), m->nres);
    const double reference = m->score_allpairs();
    const double routes[] = {m->score(), m->score_grid(7.5, 7.5), m->score_grid(15, 15),
                             m->score_grid(3, 0), m->score_grid(10, 12)};
    for (const double e : routes) EXPECT_EQ(memcmp(&reference, &e, sizeof e), 0) << reference << " " << e;
  }
}
