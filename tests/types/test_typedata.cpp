// The shape of the bundled residue type library: what the scorer, the
// potential and base rebuilding rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "testutil.h"
#include "types/restype.h"

TEST(TypeData, BundledLibraryHasTheExpectedShape) {
  PRtype.clear();
  ASSERT_TRUE(initPRtypes(std::string(RNA_DATA_DIR) + "aminorna.dat"));
  const char* names[] = {"ALA", "ARG", "ASN", "ASP", "CYS", "GLN", "GLU", "GLY", "HIS", "ILE", "LEU", "LYS",
                         "MET", "PHE", "PRO", "SER", "THR", "TRP", "TYR", "VAL", "A",   "C",   "G",   "U"};
  ASSERT_EQ(PRtype.size(), 24u);
  int kind = 0;
  for (size_t t = 0; t < PRtype.size(); ++t) {
    const Restype& rt = PRtype[t];
    SCOPED_TRACE(rt.name);
    EXPECT_EQ(rt.name, names[t]);
    EXPECT_EQ(rt.id, static_cast<int>(t));
    EXPECT_LE(rt.atoms.size(), 30u);
    EXPECT_EQ(getkind_res(rt.name), t < 20 ? 0 : 1);
    for (const Atomtype& a : rt.atoms) EXPECT_EQ(a.kind, kind++);
    if (t == 19) {
      EXPECT_EQ(kind, 167);  // protein kinds first, 0-166
    }
    std::set<std::string> atoms;
    for (const Atomtype& a : rt.atoms) {
      EXPECT_TRUE(atoms.insert(a.name).second) << "duplicate atom " << a.name;
      EXPECT_NE(a.name[0], 'H');
      EXPECT_NE(a.name, "OXT");
      EXPECT_NE(a.name, "OP1");
    }
    ASSERT_EQ(rt.bond1.size(), rt.bond2.size());
    for (size_t k = 0; k < rt.bond1.size(); ++k) {
      EXPECT_TRUE(atoms.count(rt.bond1[k])) << rt.bond1[k];
      EXPECT_TRUE(atoms.count(rt.bond2[k])) << rt.bond2[k];
    }
  }
  EXPECT_EQ(kind, 252);

  // Nucleotides: the same sugar-phosphate atoms in the same slots, the
  // glycosidic nitrogen at one slot, and from slot 3 on every atom bonded to
  // an atom before it, so each can be placed from atoms already placed.
  const std::vector<std::string> backbone = {"P",   "O1P", "O2P", "O5'", "C5'", "C4'",
                                             "O4'", "C3'", "O3'", "C2'", "O2'", "C1'"};
  for (size_t t = 20; t < 24; ++t) {
    const Restype& rt = PRtype[t];
    SCOPED_TRACE(rt.name);
    for (size_t i = 0; i < backbone.size(); ++i) EXPECT_EQ(rt.atoms[i].name, backbone[i]);
    EXPECT_EQ(rt.atoms[12].name, (rt.name == "A" || rt.name == "G") ? "N9" : "N1");
    auto slot = [&](const std::string& n) {
      for (size_t i = 0; i < rt.atoms.size(); ++i)
        if (rt.atoms[i].name == n) return static_cast<int>(i);
      return -1;
    };
    for (int j = 3; j < static_cast<int>(rt.atoms.size()); ++j) {
      bool earlier = false;
      for (size_t k = 0; k < rt.bond1.size(); ++k) {
        const int a = slot(rt.bond1[k]), b = slot(rt.bond2[k]);
        if ((a == j && b < j) || (b == j && a < j)) earlier = true;
      }
      EXPECT_TRUE(earlier) << rt.atoms[j].name;
    }
  }
  PRtype.clear();
}
