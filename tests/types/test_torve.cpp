// The mol2 atom-type table: the shipped file against the chemistry, and the
// failures of crafted files.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "testutil.h"
#include "types/restype.h"
#include "types/torve.h"

namespace {

const std::string shipped_file = std::string(RNA_DATA_DIR) + "aminorna.mol2";

void shipped_library() {
  if (PRtype.empty() || PRtype.size() != 24) {
    PRtype.clear();
    ASSERT_TRUE(initPRtypes(std::string(RNA_DATA_DIR) + "aminorna.dat"));
  }
}

int class_of(const char* res, const char* atom) { return ikind_mol2[atomDefine_all(res, atom)]; }

// The shipped file with the line of one atom replaced (or removed when
// replacement is empty).
std::string shipped_with(const std::string& res, const std::string& atom, const std::string& replacement) {
  std::istringstream in(read_file(shipped_file));
  std::string out, line;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::string r, a;
    w >> r >> a;
    if (r == res && a == atom) {
      if (!replacement.empty()) out += replacement + "\n";
      continue;
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace

TEST(Mol2, ShippedTableMatchesTheChemistry) {
  shipped_library();
  testing::internal::CaptureStderr();
  initMol2(shipped_file);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(ntype_mol2, 12);

  struct Case { const char* res; const char* atom; const char* type; };
  const Case cases[] = {
      {"ALA", "N", "N.am"},   {"PRO", "N", "N.am"},    {"ASN", "ND2", "N.am"}, {"GLN", "NE2", "N.am"},
      {"ALA", "C", "C.2"},    {"ALA", "O", "O.2"},     {"ALA", "CB", "C.3"},   {"ARG", "CZ", "C.2"},
      {"ARG", "NH1", "N.pl3"}, {"ASP", "OD1", "O.co2"}, {"GLU", "OE2", "O.co2"}, {"LYS", "NZ", "N.4"},
      {"HIS", "NE2", "N.ar"}, {"HIS", "CE1", "C.ar"},  {"PHE", "CZ", "C.ar"},  {"TRP", "NE1", "N.ar"},
      {"TYR", "OH", "O.3"},   {"SER", "OG", "O.3"},    {"CYS", "SG", "S.3"},   {"MET", "SD", "S.3"},
      {"A", "P", "P.3"},      {"A", "O1P", "O.co2"},   {"U", "O2P", "O.co2"},  {"G", "O5'", "O.3"},
      {"C", "O4'", "O.3"},    {"A", "C1'", "C.3"},     {"A", "N9", "N.ar"},    {"A", "C8", "C.ar"},
      {"A", "N6", "N.pl3"},   {"G", "O6", "O.2"},      {"G", "N2", "N.pl3"},   {"C", "N4", "N.pl3"},
      {"U", "O4", "O.2"},     {"U", "N3", "N.ar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.res) + " " + c.atom);
    const int pos = mol2Define(c.type);
    ASSERT_GE(pos, 0);
    EXPECT_EQ(class_of(c.res, c.atom), std::string(c.res).size() == 1 ? pos + 12 : pos);
  }
  // Protein kinds in classes 0-11, nucleotide kinds in 12-23, none unassigned.
  for (const Restype& rt : PRtype)
    for (const Atomtype& a : rt.atoms) {
      SCOPED_TRACE(rt.name + " " + a.name);
      const int lo = a.kind < 167 ? 0 : 12;
      EXPECT_GE(ikind_mol2[a.kind], lo);
      EXPECT_LT(ikind_mol2[a.kind], lo + 12);
    }
}

TEST(Mol2, LineHandling) {
  shipped_library();
  // The third name gives class 2 to a protein kind and 14 to a nucleotide kind.
  initMol2(shipped_file);
  ASSERT_EQ(std::string(type_mol2[2]), "C.ar");
  EXPECT_EQ(class_of("PHE", "CZ"), 2);
  EXPECT_EQ(class_of("A", "C8"), 14);

  // A later line for the same atom overwrites; a short line is reported with
  // its number and skipped; blank lines are skipped quietly.
  const std::string text = read_file(shipped_file) + "\nA C8 C.3\nALA CB\n";
  const int nlines = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  const std::string path = temp_file(text);
  testing::internal::CaptureStderr();
  initMol2(path);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            path + ":" + std::to_string(nlines) + ": expected residue name, atom name and type name; line skipped\n");
  EXPECT_EQ(class_of("A", "C8"), 12);
}

TEST(Mol2Death, CraftedFilesFail) {
  shipped_library();
  const int cys_cb = atomDefine_all("CYS", "CB");
  const int a_c8 = atomDefine_all("A", "C8");
  const int u_c6 = atomDefine_all("U", "C6");
  const int g_n7 = atomDefine_all("G", "N7");
  std::string many = "TYPE";
  for (int i = 0; i < 51; ++i) many += std::string(" ") + "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"[i];
  struct Case { std::string text; std::string message; };
  const Case cases[] = {
      {shipped_with("CYS", "CB", ""), "^not found mol2 type: " + std::to_string(cys_cb) + "\n$"},
      // an unknown type keeps a nucleotide kind unassigned instead of class 11
      {shipped_with("A", "C8", "A C8 X.9"), "^not found mol2: X.9\nnot found mol2 type: " + std::to_string(a_c8) + "\n$"},
      {shipped_with("U", "C6", "U C6 H"), "^not found mol2 type: " + std::to_string(u_c6) + "\n$"},
      {shipped_with("G", "N7", "# G N7 N.ar"), "^not found mol2 type: " + std::to_string(g_n7) + "\n$"},
      {shipped_with("A", "C8", "A C8 HC") , "^not found mol2 type: " + std::to_string(a_c8) + "\n$"},
      {shipped_with("G", "N7", "G N77 N.ar"), "^not found atom: G N77\nnot found mol2 type: " + std::to_string(g_n7) + "\n$"},
      // a second TYPE line replaces the list: C.2 is gone, so ALA CA loses its class
      {read_file(shipped_file) + "TYPE N.am\nALA CA C.2\n", "^not found mol2: C.2\nnot found mol2 type: 1\n$"},
      {many + "\n", ":1: a TYPE line holds at most 50 type names, this one has 51\n$"},
      {"# types\nTYPE C.3 N.verylong\n", ":2: type name N.verylong is longer than 7 characters\n$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string path = temp_file(c.text);
    EXPECT_EXIT(initMol2(path), testing::ExitedWithCode(1), c.message);
  }
  EXPECT_EXIT(initMol2("/nonexistent/aminorna.mol2"), testing::ExitedWithCode(1),
              "^Warning, Fail to open file: /nonexistent/aminorna.mol2\nnot found mol2 type: 0\n$");
}

TEST(Mol2, BundledDataWhenDatadirUnset) {
  shipped_library();
  const char* saved = getenv("DATADIR");
  const std::string keep = saved ? saved : "";
  unsetenv("DATADIR");
  testing::internal::CaptureStderr();
  initMol2();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  if (saved) setenv("DATADIR", keep.c_str(), 1);
  EXPECT_EQ(ntype_mol2, 12);
}
