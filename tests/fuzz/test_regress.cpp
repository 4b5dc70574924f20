// Inputs the fuzzers of fuzz/ found to crash, overrun, hang or leak, reduced
// to what shows the fault, with the behaviour that replaced it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "scoring/scan.h"
#include "structure/protein.h"
#include "testutil.h"
#include "types/restype.h"
#include "types/torve.h"

namespace {

using testing::ExitedWithCode;

// A type library of one residue type with n atoms named A1, A2, ...
std::string type_file(const char* res, int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += std::to_string(i) + " " + res + " A" + std::to_string(i) + " C x 0\n";
  return s;
}

std::string atom_lines(const char* res, int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) {
    std::string name("A");
    name += std::to_string(i);
    AtomRecord a(name, res, 'A', 1, 1.0 * i, 2.0, 3.0);
    a.serial = i;
    a.occupancy = std::nullopt;  // the line ends after the coordinates
    s += pdb_line(a);
  }
  return s;
}

struct Library {
  explicit Library(const std::string& text) {
    PRtype.clear();
    EXPECT_TRUE(initPRtypes(temp_file(text)));
  }
  ~Library() {
    PRtype.clear();
    load_prtypes();
  }
};

}  // namespace

// A residue type of more atoms than a residue has slots wrote its atom names
// and kinds past the residue's slots, and every later scan of the residue
// read them back from there.
TEST(Regress, ResidueTypeOfMoreAtomsThanSlots) {
  const Library lib(type_file("FUL", Protein::mratm) + type_file("BIG", Protein::mratm + 1));
  Protein record;
  FILE* full = text_stream(atom_lines("FUL", Protein::mratm));
  record.rdpdb(full);
  fclose(full);
  ASSERT_EQ(record.nres, 1);
  EXPECT_EQ(record.natm[0], Protein::mratm);
  EXPECT_EQ(record.isxyz[0][Protein::mratm - 1], 1);
  EXPECT_EQ(record.xyz[0][Protein::mratm - 1][0], 30.0);

  FILE* big = text_stream(atom_lines("BIG", 1));
  EXPECT_EXIT(record.rdpdb(big), ExitedWithCode(1),
              "^Error: residue type BIG has 31 atoms; a residue of the structure record holds at most 30\n$");
  EXPECT_EXIT(record.setRes(0, "BIG"), ExitedWithCode(1), "^Error: residue type BIG has 31 atoms");
  fclose(big);
}

// A residue count of eleven digits kept the loader summing Gaussian terms for
// hours. Counts beyond what a structure holds are reported and their line is
// skipped; the largest count a structure can have still counts.
TEST(Regress, MoleculeListCountBeyondAStructure) {
  unsetenv("TORVE_GAMMA");
  initpobs1(temp_file("ok 2 0.5\n"));
  double alone[3][nbin];
  memcpy(alone, pobs1, sizeof alone);

  const std::string list = temp_file("big 24444444444 0.50\nok 2 0.5\nmax 15000 1.0\n");
  testing::internal::CaptureStderr();
  initpobs1(list);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            list + ":1: residue count 24444444444 is beyond the 14999 residues a structure holds; line skipped\n" +
                list + ":3: residue count 15000 is beyond the 14999 residues a structure holds; line skipped\n");
  EXPECT_EQ(memcmp(alone, pobs1, sizeof alone), 0);

  testing::internal::CaptureStderr();
  initpobs1(temp_file("max 14999 1.0\n"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_GT(pobs1[2][0], 0.0);
}

// A radius that is not a number reaches no bin, rather than making every
// entry of rows 1 and 2 NaN.
TEST(Regress, MoleculeListRadiusNotANumber) {
  unsetenv("TORVE_GAMMA");
  initpobs1(temp_file("ok 2 0.5\n"));
  double alone[3][nbin];
  memcpy(alone, pobs1, sizeof alone);
  initpobs1(temp_file("bad 5 nan\nok 2 0.5\n"));
  EXPECT_EQ(memcmp(alone, pobs1, sizeof alone), 0);
}

// A TYPE line with a name too long for the table or too many names, and an
// atom of a kind beyond the table, were fatal with the mol2 file still open.
TEST(Regress, Mol2FatalLinesCloseTheFile) {
  load_prtypes();
  const std::string long_name = temp_file("TYPE C.3 aminorna.dat.\n");
  EXPECT_EXIT((expect_files_closed_at_exit(), initMol2(long_name)), ExitedWithCode(1),
              "^" + long_name + ":1: type name aminorna.dat. is longer than 7 characters\n$");
  std::string many = "TYPE";
  for (int i = 0; i <= mtype_mol2; ++i) many += std::string(" ") + static_cast<char>(i < 26 ? 'A' + i : 'a' + i - 26);
  const std::string too_many = temp_file(many + "\n");
  EXPECT_EXIT((expect_files_closed_at_exit(), initMol2(too_many)), ExitedWithCode(1),
              "^" + too_many + ":1: a TYPE line holds at most 50 type names, this one has 51\n$");

  const Library lib(type_file("BIG", mkind_mol2 + 1));
  const std::string beyond = temp_file("TYPE C.3\nBIG A254 C.3\n");
  EXPECT_EXIT((expect_files_closed_at_exit(), initMol2(beyond)), ExitedWithCode(1),
              "^" + beyond + ":2: atom kind 253 of BIG A254 is beyond the 253 kinds of the mol2 table\n$");
}
