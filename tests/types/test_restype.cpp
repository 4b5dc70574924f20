// The residue and atom type library: loading, lookups and their messages.
#include <gtest/gtest.h>

#include "testutil.h"
#include "types/restype.h"

namespace {

// Loads a type file into a fresh library and returns what the load wrote to
// standard error.
std::string load(const std::string& text) {
  PRtype.clear();
  const std::string path = temp_file(text);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(initPRtypes(path));
  return testing::internal::GetCapturedStderr();
}

std::string stderr_of(const std::function<void()>& f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

const char* small_types =
    "# two residue types\n"
    "1 ALA N  N bb 0\n"
    "2 ALA CA C bb 1\n"
    "# a comment between atom lines does not break nnb = 1\n"
    "3 ALA C  C bb 1\n"
    "4 ALA O  O bb 1\n"
    "5 ALA CB C sc -1 CA\n"
    "6 G   P  P ph 1\n"          // bonded to CB of the previous type
    "7 G   O1P O ph -2 P CB X Y\n" // two bonds; fields beyond 6+n ignored
    "\n"                          // blank lines are skipped
    "8 G   O2P O ph 0\n"
    "END of types\n"
    "9 U   P  P ph 0\n";

}  // namespace

TEST(Restype, LoadsTypesKindsAndBonds) {
  EXPECT_EQ(load(small_types), "");
  ASSERT_EQ(PRtype.size(), 2u);
  const Restype& ala = PRtype[0];
  const Restype& g = PRtype[1];
  EXPECT_EQ(ala.id, 0);
  EXPECT_EQ(g.id, 1);
  EXPECT_EQ(ala.name, "ALA");
  ASSERT_EQ(ala.atoms.size(), 5u);
  ASSERT_EQ(g.atoms.size(), 3u);
  EXPECT_EQ(g.atoms[0].kind, 5);  // kinds keep counting across types
  EXPECT_EQ(g.atoms[2].kind, 7);
  const std::vector<std::string> b1 = {"CA", "C", "O", "CB"}, b2 = {"N", "CA", "C", "CA"};
  EXPECT_EQ(ala.bond1, b1);
  EXPECT_EQ(ala.bond2, b2);
  const std::vector<std::string> g1 = {"P", "O1P", "O1P"}, g2 = {"CB", "P", "CB"};
  EXPECT_EQ(g.bond1, g1);
  EXPECT_EQ(g.bond2, g2);
}

TEST(Restype, ReturningResidueNameMakesSecondTypeFoundNever) {
  load("1 A P P p 0\n2 C P P p 0\n3 A O5' O p 0\n");
  ASSERT_EQ(PRtype.size(), 3u);
  EXPECT_EQ(resDefine_all("A"), 0);
  EXPECT_EQ(stderr_of([] { EXPECT_EQ(atomDefine_all("A", "O5'"), -1); }), "not found atom: A O5'\n");
}

TEST(Restype, Lookups) {
  load(small_types);
  struct Case { const char* res; const char* atom; int kind; const char* err; };
  const Case cases[] = {
      {"ALA", "CB", 4, ""},
      {"G", "O2P", 7, ""},
      {"ala", "CB", -1, "not found res: ala\n"},
      {"ALA ", "CB", -1, "not found res: ALA \n"},
      {"ALA", "cb", -1, "not found atom: ALA cb\n"},
      {"U", "P", -1, "not found res: U\n"},  // after END
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.res) + "/" + c.atom);
    int kind = 0;
    EXPECT_EQ(stderr_of([&] { kind = atomDefine_all(c.res, c.atom); }), c.err);
    EXPECT_EQ(kind, c.kind);
  }
}

TEST(Restype, GetkindByPositionAndLength) {
  // 20 amino acids, 4 nucleotides, then one more type at position 24.
  std::string text;
  const char* amino[] = {"ALA", "ARG", "ASN", "ASP", "CYS", "GLN", "GLU", "GLY", "HIS", "ILE",
                         "LEU", "LYS", "MET", "PHE", "PRO", "SER", "THR", "TRP", "TYR", "VAL"};
  int n = 0;
  for (const char* a : amino) text += std::to_string(++n) + " " + a + " N N b 0\n";
  for (const char* b : {"A", "C", "G", "U", "T"}) text += std::to_string(++n) + " " + b + " P P p 0\n";
  load(text);
  struct Case { const char* name; int kind; const char* err; };
  const Case cases[] = {
      {"ALA", 0, ""},
      {"VAL", 0, ""},
      {"U", 1, ""},
      {"T", -1, "not recognized kind: T\n"},  // position 24
      {"MSE", 0, "not found res: MSE\n"},     // unknown, classified by length
      {"X", 1, "not found res: X\n"},
      {"DA", -1, "not found res: DA\nnot recognized kind: DA\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int kind = 7;
    EXPECT_EQ(stderr_of([&] { kind = getkind_res(c.name); }), c.err);
    EXPECT_EQ(kind, c.kind);
  }
}

TEST(Restype, EmptyFileAndLeadingEndLeaveLibraryEmpty) {
  for (const char* text : {"", "# only a comment\nEND\n1 ALA N N b 0\n"}) {
    load(text);
    EXPECT_TRUE(PRtype.empty());
    EXPECT_EQ(stderr_of([] { EXPECT_EQ(resDefine_all("ALA"), -1); }), "not found res: ALA\n");
  }
}

TEST(Restype, MissingFileWarnsAndLoadsNothing) {
  PRtype.clear();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(initPRtypes("/nonexistent/aminorna.dat"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning, Fail to open file: /nonexistent/aminorna.dat\n");
  EXPECT_TRUE(PRtype.empty());
}

TEST(RestypeDeath, MalformedFilesAreFatal) {
  struct Case { const char* text; const char* message; };
  const Case cases[] = {
      {"1 ALA N N b 2\n", "^Error nnb: 2\n$"},
      {"1 ALA N N b 7\n", "^Error nnb: 7\n$"},
      {"1 ALA N N b\n", ":1: expected an atom line of 6 to 20 fields"},
      {"# c\n1 ALA NXXXX N b 0\n", ":2: expected an atom line"},
      {"1 A P P p 0 a b c d e f g h i j k l m n o\n", ":1: expected an atom line"},
      {"1 A P P p -3 X Y\n", ":1: neighbour count -3 asks for 3 bonded atom names, the line has 2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = temp_file(c.text);
    EXPECT_EXIT({ PRtype.clear(); initPRtypes(path); exit(0); }, testing::ExitedWithCode(1), c.message);
  }
}

TEST(RestypeDeath, LoadPRtypesWithoutLibraryIsFatal) {
  EXPECT_EXIT(
      {
        PRtype.clear();
        setenv("DATADIR", "/nonexistent/", 1);
        load_prtypes();
        exit(0);
      },
      testing::ExitedWithCode(1), "Warning, Fail to open file: /nonexistent/aminorna.dat\nError: the residue type library");
}

TEST(RestypeDeath, LoadPRtypesRefusesAnEmptyLibrary) {
  for (const char* text : {"", "# only a comment\n", "END\n1 ALA N N b 0\n"}) {
    SCOPED_TRACE(text);
    const std::string dir = temp_dir();
    { FILE* f = fopen((dir + "aminorna.dat").c_str(), "w"); fputs(text, f); fclose(f); }
    EXPECT_EXIT(
        {
          PRtype.clear();
          setenv("DATADIR", dir.c_str(), 1);
          load_prtypes();
          exit(0);
        },
        testing::ExitedWithCode(1),
        "^Error: the residue type library " + dir + "aminorna.dat holds no atom line \\(an empty file, or END before the first\\)\n$");
  }
}

TEST(RestypeDeath, DieFlushesStandardOutput) {
  EXPECT_EXIT(
      {
        printf("partial");
        die("stop %d\n", 3);
      },
      testing::ExitedWithCode(1), "^stop 3\n$");
}
