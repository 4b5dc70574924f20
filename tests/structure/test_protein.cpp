// The structure record: reading ATOM lines, lookups, writing, capacities.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "structure/protein.h"
#include "testutil.h"
#include "types/restype.h"

namespace {

// The record reads the bundled type library (DATADIR is set for every test).
struct Record {
  std::unique_ptr<Protein> p;
  std::string err;
};

Record read(const std::string& pdb) {
  Record r;
  FILE* f = text_stream(pdb);
  testing::internal::CaptureStderr();
  r.p = std::make_unique<Protein>(f);
  r.err = testing::internal::GetCapturedStderr();
  fclose(f);
  return r;
}

std::string written(Protein& p) {
  FILE* f = tmpfile();
  p.wrpdb(f);
  rewind(f);
  std::string s;
  char buf[256];
  while (fgets(buf, sizeof buf, f)) s += buf;
  fclose(f);
  return s;
}

// Atom lines in the layout of the PDB format.
std::string atom(const char* name, const char* res, char chain, int num, double x, double y, double z,
                 char icode = ' ', char altloc = ' ') {
  AtomRecord a(name, res, chain, num, x, y, z);
  a.icode = icode;
  a.altloc = altloc;
  return pdb_line(a);
}

}  // namespace

TEST(Protein, ReadsResiduesSlotsAndKinds) {
  // An ALA with its N and CB, a G with renamed phosphate oxygens.
  const std::string pdb = "HEADER    TEST\n" + atom(" N", "ALA", 'A', 1, 1, 2, 3) + atom(" CB", "ALA", 'A', 1, 4, 5, 6) +
                          "HETATM    3  O   HOH A 101       0.000   0.000   0.000\n" +
                          atom(" OP1", "  G", 'B', 7, 7, 8, 9) + atom(" OP2", "  G", 'B', 7, -1, -2, -3) +
                          atom(" OP3", "  G", 'B', 7, 0, 0, 0) + "TER\n";
  Record r = read(pdb);
  EXPECT_EQ(r.err, "");
  Protein& p = *r.p;
  ASSERT_EQ(p.nres, 2);
  EXPECT_EQ(p.rnam[0], "ALA");
  EXPECT_EQ(p.rnam[1], "G");
  EXPECT_EQ(p.resid[0], "ALA A   1");
  EXPECT_EQ(p.resid[1], "  G B   7");
  EXPECT_EQ(p.chain.substr(0, 2), "AB");
  EXPECT_EQ(p.rtype[1], resDefine_all("G"));
  EXPECT_EQ(p.natm[0], 5);
  EXPECT_EQ(p.atnam[0][4], "CB");
  EXPECT_EQ(p.ikind[0][4], atomDefine_all("ALA", "CB"));
  EXPECT_EQ(p.isxyz[0][0], 1);
  EXPECT_EQ(p.isxyz[0][1], 0);  // CA not given: still carries its kind
  EXPECT_EQ(p.ikind[0][1], atomDefine_all("ALA", "CA"));
  EXPECT_EQ(p.isxyz[0][4], 1);
  EXPECT_DOUBLE_EQ(p.xyz[0][4][2], 6.0);
  const int o1p = p.findatom(1, "O1P"), o2p = p.findatom(1, "O2P");
  EXPECT_EQ(p.isxyz[1][o1p], 1);
  EXPECT_DOUBLE_EQ(p.xyz[1][o1p][0], 7.0);
  EXPECT_DOUBLE_EQ(p.xyz[1][o2p][2], -3.0);
  EXPECT_EQ(p.isxyz[1][0], 0);  // P absent, OP3 skipped
}

TEST(Protein, AtomNameRules) {
  struct Case { const char* res; const char* name; const char* slot; int filled; const char* err; };
  const Case cases[] = {
      {"ALA", " H  ", "", 0, ""},
      {"ALA", " HA ", "", 0, ""},
      {"ALA", " OXT", "", 0, ""},
      {"ALA", "1HB ", "", 0, "no atom: ALA 1HB\n"},  // old-style hydrogen name is not a hydrogen
      {"ALA", " CG ", "", 0, "no atom: ALA CG\n"},
      {"  U", " OP3", "", 0, ""},
      {"  U", " C7 ", "", 0, "no atom: U C7\n"},     // C7 becomes C5M only in T
      {"  U", " OP1", "O1P", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.res) + "/" + c.name);
    AtomRecord a(c.name, c.res, 'A', 1, 1, 2, 3);
    a.occupancy = std::nullopt;  // the line ends after the coordinates
    Record r = read(pdb_line(a));
    EXPECT_EQ(r.err, c.err);
    ASSERT_EQ(r.p->nres, 1);
    int flagged = 0;
    for (int ia = 0; ia < r.p->natm[0]; ++ia) flagged += r.p->isxyz[0][ia];
    EXPECT_EQ(flagged, c.filled);
    if (c.filled) {
      EXPECT_EQ(r.p->isxyz[0][r.p->findatom(0, c.slot)], 1);
    }
  }
}

TEST(Protein, ResidueBoundaries) {
  // 12 and 12A are two residues with one label; an altloc of the same atom
  // overwrites; a change in column 21 alone starts a residue.
  std::string pdb = atom(" N", "GLY", 'A', 12, 1, 1, 1) + atom(" N", "GLY", 'A', 12, 2, 2, 2, ' ', 'B') +
                    atom(" N", "GLY", 'A', 12, 3, 3, 3, 'A');
  pdb += "ATOM      4  N   GLYxA  12A      4.000   4.000   4.000\n";
  pdb += "ATOM      5  H   GLY A  13       4.000   4.000   4.000\n";  // residue of hydrogens only
  pdb += "ATOM      6  N   XYZ A  14       4.000   4.000   4.000\n";  // unknown residue skipped
  pdb += "ATOM      7  CA  XYZ A  14       4.000   4.000   4.000\n";
  Record r = read(pdb);
  EXPECT_EQ(r.err, "not found res: XYZ\n");
  Protein& p = *r.p;
  ASSERT_EQ(p.nres, 4);
  EXPECT_EQ(p.resid[0], "GLY A  12");
  EXPECT_EQ(p.resid[1], "GLY A  12");
  EXPECT_DOUBLE_EQ(p.xyz[0][0][0], 2.0);  // altloc B overwrote A
  EXPECT_DOUBLE_EQ(p.xyz[1][0][0], 3.0);
  EXPECT_EQ(p.resid[2], "GLYxA  12");
  for (int ia = 0; ia < p.natm[3]; ++ia) EXPECT_EQ(p.isxyz[3][ia], 0);
}

TEST(Protein, ShortLinesAndTouchingCoordinates) {
  // Only an atom with all three coordinates is placed; the others are not left
  // at the origin, and the file says once how many there were.
  struct Case { const char* line; int n; double x, y, z; };
  const Case cases[] = {
      {"ATOM      1  CA  GLY A   1     -11.104-116.134-106.504", 3, -11.104, -116.134, -106.504},
      {"ATOM      1  CA  GLY A   1      11.104   6.134", 2, 0, 0, 0},
      {"ATOM      1  CA  GLY A   1      11.104   abc   1.0", 1, 0, 0, 0},
      {"ATOM      1  CA  GLY A   1      nan   1.0   1.0", 0, 0, 0, 0},
      {"ATOM      1  CA  GLY A   1       1.0   inf   1.0", 1, 0, 0, 0},
      {"ATOM      1  CA  GLY A   1       1.0   1.0 1e999", 2, 0, 0, 0},
      {"ATOM      1  CA  GLY A   1", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Record r = read(std::string(c.line) + "\n");
    ASSERT_EQ(r.p->nres, 1);
    EXPECT_EQ(r.p->isxyz[0][1], c.n == 3 ? 1 : 0);
    EXPECT_EQ(r.err, c.n == 3 ? "" : "1 atom without three readable coordinates left out\n");
    EXPECT_DOUBLE_EQ(r.p->xyz[0][1][0], c.x);
    EXPECT_DOUBLE_EQ(r.p->xyz[0][1][1], c.y);
    EXPECT_DOUBLE_EQ(r.p->xyz[0][1][2], c.z);
  }
  // One message per read, through the sink; an earlier record of the slot
  // (an alternate location) keeps its atom; an untyped atom is not counted.
  const std::string several = atom(" N", "GLY", 'A', 1, 1, 2, 3) + "ATOM      2  N   GLY A   1      nan\n" +
                              "ATOM      3  CA  GLY A   1\n" + "ATOM      4  CA  XYZ A   2\n" +
                              "ATOM      5  C   GLY A   3       1.0   1.0\n";
  const Record plain = read(several);
  EXPECT_EQ(plain.err, "not found res: XYZ\n3 atoms without three readable coordinates left out\n");
  EXPECT_EQ(plain.p->isxyz[0][0], 1);
  EXPECT_DOUBLE_EQ(plain.p->xyz[0][0][0], 1.0);
  EXPECT_EQ(written(*plain.p), "ATOM      1  N   GLY A   1       1.000   2.000   3.000\n");
  Protein sunk;
  std::string messages;
  ReadOptions opts;
  opts.messages = [&messages](std::string_view m) { messages += m; };
  testing::internal::CaptureStderr();
  sunk.rdpdb(several, opts);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(messages, plain.err);
  // A line that ends inside the residue name still names a residue of blanks.
  Record r = read("ATOM      1  CA  GL\n");
  EXPECT_EQ(r.err, "not found res: GL\n");
  EXPECT_EQ(r.p->nres, 0);
}

TEST(Protein, LongLinesAreReadInPiecesOf119) {
  // The rest of an over-long line comes back as a line of its own, so an
  // ATOM record beginning at character 120 is read; a NUL ends a line.
  const std::string remark = "REMARK" + std::string(113, 'x');
  std::string pdb = remark + atom(" CA", "GLY", 'A', 1, 1, 2, 3);
  pdb += std::string("ATOM      2  N   GLY A   1       4.000\0  5.000   6.000\n", 55);
  Record r = read(pdb);
  ASSERT_EQ(r.p->nres, 1);
  EXPECT_EQ(r.p->isxyz[0][1], 1);
  EXPECT_DOUBLE_EQ(r.p->xyz[0][1][2], 3.0);
  // The NUL ends the N record after its x: it has no place.
  EXPECT_EQ(r.p->isxyz[0][0], 0);
  EXPECT_EQ(r.err, "1 atom without three readable coordinates left out\n");
}

TEST(Protein, HetatmOnlyFileHoldsNothing) {
  Record r = read("HETATM    1  N   ALA A   1       1.000   2.000   3.000\nEND\n");
  EXPECT_EQ(r.p->nres, 0);
  EXPECT_EQ(written(*r.p), "");
}

TEST(Protein, SecondReadAppendsAndStartsNewResidue) {
  const std::string a = atom(" N", "GLY", 'A', 1, 1, 1, 1);
  Record r = read(a);
  FILE* f = text_stream(a);
  r.p->rdpdb(f);
  fclose(f);
  EXPECT_EQ(r.p->nres, 2);  // same key, but a new call begins a new residue
}

TEST(Protein, WriteRenumbersAndRoundTrips) {
  const std::string pdb = atom(" CA", "GLY", 'A', 5, 1.25, -2.5, 3.125) + atom(" N", "GLY", 'A', 5, 0, 0, 0) +
                          atom(" C4'", "  A", 'R', 900, -10.5, 20.25, -30.75);
  Record r = read(pdb);
  const std::string out = written(*r.p);
  EXPECT_EQ(out,
            "ATOM      1  N   GLY A   1       0.000   0.000   0.000\n"
            "ATOM      2  CA  GLY A   1       1.250  -2.500   3.125\n"
            "ATOM      3  C4'   A R   2     -10.500  20.250 -30.750\n");
  Record again = read(out);
  EXPECT_EQ(written(*again.p), out);
}

TEST(Protein, Lookups) {
  Record r = read(atom(" CA", "GLY", 'A', 12, 1, 2, 3) + atom(" CA", "GLY", 'B', 7, 4, 5, 6));
  Protein& p = *r.p;
  EXPECT_EQ(p.getResnum("A  12"), 0);
  EXPECT_EQ(p.getResnum("B   7"), 1);
  double d[3];
  p.xdiff(0, 1, 1, 1, d);
  EXPECT_DOUBLE_EQ(d[0], 3.0);
  EXPECT_DOUBLE_EQ(d[2], 3.0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(p.findatom(0, "CB"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "no atom: GLY CB\n");
  EXPECT_EQ(p.setRes(0, "ALA"), 1);
  EXPECT_EQ(p.rnam[0], "ALA");
  EXPECT_EQ(p.natm[0], 5);
  EXPECT_EQ(p.atnam[0][4], "CB");
  EXPECT_EQ(p.resid[0], "GLY A  12");  // the label is not touched
  EXPECT_EQ(p.isxyz[0][1], 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(p.setRes(0, "XYZ"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "not found res: XYZ\n");
  EXPECT_EQ(p.rnam[0], "ALA");
}

TEST(ProteinDeath, LookupFailuresAreFatal) {
  Record r = read(atom(" CA", "GLY", 'A', 12, 1, 2, 3));
  EXPECT_EXIT(r.p->getResnum("A12"), testing::ExitedWithCode(1), "^fail to find res: A12\\(A  12\\)\n$");
  Record empty = read("");
  EXPECT_EXIT(empty.p->getResnum("A  12"), testing::ExitedWithCode(1), "^fail to find res: A  12\\(\\)\n$");
}

TEST(ProteinDeath, FifteenThousandthResidueIsFatalBeforeItsAtoms) {
  std::string pdb;
  for (int i = 0; i < 14999; ++i) pdb += atom(" CA", "GLY", 'A', i % 9999, 1, 2, 3, 'A' + i / 9999);
  Record r = read(pdb);
  EXPECT_EQ(r.p->nres, 14999);
  EXPECT_EXIT(
      {
        FILE* f = text_stream(atom(" CA", "GLY", 'Z', 1, 1, 2, 3));
        r.p->rdpdb(f);
        exit(0);
      },
      testing::ExitedWithCode(1), "^increase mres: 15000\n$");
}

TEST(ProteinDeath, ReadErrorIsFatal) {
  const std::string dir = temp_dir();
  EXPECT_EXIT(
      {
        FILE* f = fopen(dir.c_str(), "r");  // opens, but every read fails
        if (!f) exit(3);
        Protein p(f);
        exit(0);
      },
      testing::ExitedWithCode(1), "^Error: cannot read a PDB file: Is a directory\n$");
}

TEST(Protein, InitEmptiesForReuse) {
  Record r = read(atom(" CA", "GLY", 'A', 1, 1, 2, 3));
  r.p->init();
  EXPECT_EQ(r.p->nres, 0);
  EXPECT_TRUE(r.p->chain.empty());
  EXPECT_EQ(r.p->isxyz[0][1], 0);
  FILE* f = text_stream(atom(" N", "GLY", 'B', 2, 4, 5, 6));
  r.p->rdpdb(f);
  fclose(f);
  EXPECT_EQ(written(*r.p), "ATOM      1  N   GLY B   1       4.000   5.000   6.000\n");
}

TEST(Protein, WideRecordsWriteFiveDigitNumbers) {
  std::string pdb;
  for (int i = 0; i < 10000; ++i) pdb += atom(" CA", "GLY", 'A', i % 9999, 1, 2, 3, 'A' + i / 9999);
  Record r = read(pdb);
  const std::string out = written(*r.p);
  const std::string last = out.substr(out.rfind("ATOM"));
  EXPECT_EQ(last, "ATOM  10000  CA  GLY A10000       1.000   2.000   3.000\n");
}

// Every complex of the shared set reads without a fault, and the record holds
// exactly the ATOM residues with library names, counted here independently.
TEST(ProteinRealData, ResidueCountsMatchIndependentCount) {
  if (!have_prdb()) GTEST_SKIP() << "shared complexes not present: " << RNA_PRDB_DIR;
  load_prtypes();
  std::set<std::string> known;
  for (const Restype& t : PRtype) known.insert(t.name);
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(RNA_PRDB_DIR)) {
    if (entry.path().extension() != ".pdb") continue;
    ++files;
    std::ifstream in(entry.path());
    std::string line, prev;
    int expected = 0;
    bool first = true;
    while (std::getline(in, line)) {
      if (line.compare(0, 4, "ATOM") != 0) continue;
      line.resize(std::max<size_t>(line.size(), 27), ' ');
      const std::string key = line.substr(17, 10);
      if (first || key != prev) {
        std::string name = line.substr(17, 3);
        name.erase(0, name.find_first_not_of(' '));
        name.erase(name.find_last_not_of(' ') + 1);
        if (known.count(name)) ++expected;
        prev = key;
        first = false;
      }
    }
    FILE* f = fopen(entry.path().c_str(), "r");
    ASSERT_NE(f, nullptr);
    testing::internal::CaptureStderr();
    Protein p(f);
    testing::internal::GetCapturedStderr();
    fclose(f);
    EXPECT_EQ(p.nres, expected) << entry.path();
  }
  EXPECT_EQ(files, 288);
}

namespace {

// A record read with options, with what went to standard error and to the sink.
struct Optioned {
  std::unique_ptr<Protein> p = std::make_unique<Protein>();
  ReadOutcome out;
  std::string err, sunk;
};

Optioned read_with(const std::string& pdb, ReadOptions opts, bool sink = true) {
  Optioned r;
  if (sink) opts.messages = [&r](std::string_view m) { r.sunk += m; };
  FILE* f = text_stream(pdb);
  testing::internal::CaptureStderr();
  r.out = r.p->rdpdb(f, opts);
  r.err = testing::internal::GetCapturedStderr();
  fclose(f);
  return r;
}

const std::string hetatm = "HETATM    9 MG    MG B 101       1.000   1.000   1.000  1.00  0.00\n";

}  // namespace

TEST(ProteinOptions, SinkReceivesExactlyWhatStandardErrorGets) {
  const std::string cases[] = {
      "",
      atom(" CA", "GLY", 'A', 1, 1, 2, 3) + hetatm,                                       // no message
      atom(" N", "MSE", 'A', 1, 0, 0, 0) + atom(" SE", "MSE", 'A', 1, 0, 0, 0),           // one residue, one message
      atom(" XX", "ALA", 'A', 1, 0, 0, 0) + atom(" XX", "ALA", 'A', 1, 0, 0, 0),          // each atom says so
      atom(" OP1", "  U", 'B', 2, 0, 0, 0) + atom(" S4", "  U", 'B', 2, 0, 0, 0) + atom(" O", "HOH", 'C', 3, 0, 0, 0) +
          atom(" C7", "  T", 'B', 4, 0, 0, 0) + atom(" H1", "GLY", 'A', 5, 0, 0, 0) + atom(" OXT", "GLY", 'A', 5, 0, 0, 0),
  };
  for (const std::string& pdb : cases) {
    const Record plain = read(pdb);
    const Optioned sunk = read_with(pdb, ReadOptions{});
    EXPECT_EQ(sunk.err, "") << pdb;
    EXPECT_EQ(sunk.sunk, plain.err) << pdb;
    EXPECT_EQ(written(*sunk.p), written(*plain.p)) << pdb;
  }
  EXPECT_EQ(read_with(cases[4], ReadOptions{}).sunk, "no atom: U S4\nnot found res: HOH\nnot found res: T\n");
  // Residue types are looked up silently; resDefine_all still speaks for its other callers.
  testing::internal::CaptureStderr();
  EXPECT_EQ(resDefine_all("MSE"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "not found res: MSE\n");
}

TEST(ProteinOptions, FirstModelOnlyStopsAtEndmdlOrASecondModel) {
  const std::string a = atom(" CA", "GLY", 'A', 1, 1, 2, 3), b = atom(" CA", "GLY", 'A', 2, 1, 2, 3);
  struct Case {
    std::string pdb;
    int nres_first, nres_all;
    bool later;
  } cases[] = {
      {"MODEL        1\n" + a + "ENDMDL\nMODEL        2\n" + b + "ENDMDL\n", 1, 2, true},
      {"MODEL        1\n" + a + "MODEL        2\n" + b, 1, 2, true},  // no ENDMDL
      {a + "ENDMDL\nTER\nEND\n", 1, 1, false},                       // nothing after it
      {a + "ENDMDL\n" + hetatm, 1, 1, true},                         // a later model of HETATM records only
      {"MODEL        1\n" + a + b, 2, 2, false},
      {a + b, 2, 2, false},
  };
  ReadOptions first;
  first.first_model_only = true;
  for (const Case& c : cases) {
    const Optioned r = read_with(c.pdb, first);
    EXPECT_EQ(r.p->nres, c.nres_first) << c.pdb;
    EXPECT_EQ(r.out.later_models, c.later) << c.pdb;
    const Optioned all = read_with(c.pdb, ReadOptions{});
    EXPECT_EQ(all.p->nres, c.nres_all) << c.pdb;
    EXPECT_FALSE(all.out.later_models);
  }
}

TEST(ProteinOptions, HookSeesTheLinesTheRecordDoesNotType) {
  const std::string pdb = atom(" CA", "GLY", 'A', 1, 1, 2, 3) + hetatm + atom(" N", "MSE", 'A', 2, 0, 0, 0) +
                          atom(" SE", "MSE", 'A', 2, 0, 0, 0) + atom(" XX", "ALA", 'A', 3, 0, 0, 0) +
                          atom(" H", "ALA", 'A', 3, 0, 0, 0) + atom(" OXT", "ALA", 'A', 3, 0, 0, 0) +
                          atom(" OP1", "  G", 'B', 4, 0, 0, 0) + atom(" OP9", "  G", 'B', 4, 0, 0, 0) +
                          atom(" N", "MSE", 'A', 5, 0, 0, 0) + "TER\nREMARK\n";
  std::vector<std::string> seen;
  ReadOptions opts;
  opts.untyped = [&](const UntypedLine& u) {
    const char* kind[] = {"hetatm ", "residue ", "atom "};
    std::ostringstream s;
    s << kind[u.kind] << u.line.cols(13, 26) << (u.new_residue ? " new" : "");
    if (u.kind == UntypedLine::unknown_atom) s << ' ' << u.res << ' ' << u.atom;
    seen.push_back(s.str());
  };
  const Optioned r = read_with(pdb, opts);
  const std::vector<std::string> expected = {
      "hetatm MG    MG B 101",        "residue  N   MSE A   2 new", "residue  SE  MSE A   2",
      "atom  XX  ALA A   3 1 XX",     "atom  OP9   G B   4 2 OP9",  "residue  N   MSE A   5 new",
  };
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(r.p->nres, 3);
  EXPECT_EQ(r.sunk, "not found res: MSE\nno atom: ALA XX\nno atom: G OP9\nnot found res: MSE\n");
}

TEST(ProteinOptions, KeepsInsertionCodeAndTwoCharacterChain) {
  std::string pdb = atom(" CA", "GLY", 'A', 7, 1, 2, 3) + atom(" CA", "GLY", 'A', 7, 1, 2, 3, 'B');
  std::string two = atom(" CA", "GLY", 'C', 8, 1, 2, 3);
  two[20] = 'X';  // chain "XC" in columns 21-22
  const Record r = read(pdb + two);
  ASSERT_EQ(r.p->nres, 3);
  EXPECT_EQ(r.p->resid[0], r.p->resid[1]);  // columns 18-26 alike: the insertion code makes them two
  EXPECT_EQ(r.p->reskey[0], "GLY A   7 ");
  EXPECT_EQ(r.p->reskey[1], "GLY A   7B");
  EXPECT_EQ(r.p->reskey[2], "GLYXC   8 ");
  EXPECT_EQ(r.p->chain[2], 'C');
  EXPECT_EQ(r.p->resid[2], "GLYXC   8");
}

// The text route hands out the pieces the stream would: long lines, NUL
// bytes, carriage returns and a missing last line end read alike.
TEST(ProteinOptions, TextGivesTheRecordOfTheStream) {
  const std::string a = atom(" CA", "GLY", 'A', 1, 1, 2, 3);
  std::string long_line = a.substr(0, a.size() - 1) + std::string(200, ' ') + "ATOM  " + a.substr(6);
  std::string nul = atom(" N", "GLY", 'A', 2, 4, 5, 6);
  nul[40] = '\0';
  const std::string cases[] = {
      "",
      a + atom(" XX", "GLY", 'A', 1, 0, 0, 0) + atom(" N", "MSE", 'B', 2, 0, 0, 0),
      long_line + "\n",
      nul + a,
      a.substr(0, a.size() - 1),
      a.substr(0, a.size() - 1) + "\r\n" + atom(" CA", "  U", 'B', 3, 7, 8, 9),
  };
  for (const std::string& pdb : cases) {
    const Optioned stream = read_with(pdb, ReadOptions{});
    Optioned text;
    ReadOptions opts;
    opts.messages = [&text](std::string_view m) { text.sunk += m; };
    text.out = text.p->rdpdb(std::string_view(pdb), opts);
    ASSERT_EQ(text.p->nres, stream.p->nres) << pdb;
    EXPECT_EQ(written(*text.p), written(*stream.p)) << pdb;
    EXPECT_EQ(text.sunk, stream.sunk) << pdb;
    for (int ir = 0; ir < text.p->nres; ++ir) EXPECT_EQ(text.p->reskey[ir].view(), stream.p->reskey[ir].view());
  }
}

TEST(ProteinOptions, ErrorsReturnedInsteadOfFatal) {
  ReadOptions opts;
  opts.errors_returned = true;
  const std::string dir = temp_dir();
  FILE* f = fopen(dir.c_str(), "r");
  ASSERT_TRUE(f);
  Protein p;
  EXPECT_EQ(p.rdpdb(f, opts).error, "cannot be read: Is a directory");
  fclose(f);
  std::string pdb;
  for (int i = 0; i < 15000; ++i) pdb += atom(" CA", "GLY", 'A', i % 9999, 1, 2, 3, 'A' + i / 9999);
  Protein q;
  EXPECT_EQ(q.rdpdb(std::string_view(pdb), opts).error, "more than 14999 residues");
}
