// The binding-residue extractor: reader, classification, contact search and
// the result line, on small inline structures.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bindres/pred_bres2.h"
#include "testutil.h"

namespace {

// One ATOM record in PDB columns. name is the 4-character atom name field
// (columns 13-16) exactly as it stands; the coordinates fill columns 31-54, so
// coordinates of -100 and below run together without a blank.
std::string atom(const char* name, const char* res, int seq, double x, double y = 0.0, double z = 0.0,
                 char icode = ' ', char chain = 'A', const char* record = "ATOM") {
  static int serial = 0;
  AtomRecord a(name, res, chain, seq, x, y, z);
  a.record = record;
  a.serial = ++serial % 100000;
  a.icode = icode;
  return pdb_line(a);
}

// An RNA of one phosphorus at the given point.
std::string rna_at(double x, double y = 0.0, double z = 0.0) { return atom(" P  ", "G", 1, x, y, z, ' ', 'R'); }

std::string stdout_of_findbres() {
  testing::internal::CaptureStdout();
  findbres();
  return testing::internal::GetCapturedStdout();
}

// Runs the program's pipeline on two texts and returns the result line.
// Every case also checks that the grid marks what the double loop marks.
std::string bindres(const std::string& protein, const std::string& rna) {
  reset_tables();
  rdpdb(temp_file(protein, ".pdb").c_str());
  rdpdb(temp_file(rna, ".pdb").c_str());
  static bool isrna[maxres], byloop[maxres], bygrid[maxres];
  markrna(isrna);
  bindloop(isrna, byloop);
  bindgrid(isrna, bygrid);
  EXPECT_TRUE(std::equal(byloop, byloop + nres, bygrid)) << "grid and double loop disagree";
  return stdout_of_findbres();
}

}  // namespace

TEST(Bindres, CutoffIsStrictAndCoordinatesMayBeNegative) {
  struct Case {
    double px, py, pz;  // protein atom
    double dx, dy, dz;  // RNA atom relative to it
    const char* line;
  };
  const Case cases[] = {
      {1, 2, 3, 4.5, 0, 0, "#nres: 1\n"},
      {1, 2, 3, 4.499, 0, 0, "A1 #nres: 1\n"},
      {1, 2, 3, 0, 0, -4.499, "A1 #nres: 1\n"},
      {1, 2, 3, 1.5, 3, 3, "#nres: 1\n"},  // 1.5^2 + 3^2 + 3^2 = 4.5^2 exactly
      {1, 2, 3, 1.5, 3, 2.999, "A1 #nres: 1\n"},
      {1, 2, 3, 2.598, 2.598, 2.598, "A1 #nres: 1\n"},  // 4.49987 along the diagonal
      {1, 2, 3, 2.599, 2.599, 2.599, "#nres: 1\n"},     // 4.50160
      // Fields written without a blank between them, such as "-100.500-200.250".
      {-100.5, -200.25, -300.125, 0, -4.499, 0, "A1 #nres: 1\n"},
      {-100.5, -200.25, -300.125, 0, -4.5, 0, "#nres: 1\n"},
      {-100.5, -200.25, -300.125, -4.4, -0.95, 0, "#nres: 1\n"},  // 4.5014
  };
  for (const Case& c : cases) {
    const std::string p = atom(" CA ", "ALA", 1, c.px, c.py, c.pz);
    SCOPED_TRACE(p);
    EXPECT_EQ(bindres(p, rna_at(c.px + c.dx, c.py + c.dy, c.pz + c.dz)), c.line);
  }
}

TEST(Bindres, OneLetterCodes) {
  const char* names[] = {"ALA", "CYS", "ASP", "GLU", "PHE", "GLY", "HIS", "ILE", "LYS", "LEU", "MET",
                         "ASN", "PRO", "GLN", "ARG", "SER", "THR", "VAL", "TRP", "TYR", "HSD", "HSE"};
  std::string protein;
  for (int i = 0; i < 22; ++i) protein += atom(" CA ", names[i], i + 1, 10.0 * i);
  std::string rna;
  for (int i = 0; i < 22; ++i) rna += atom(" P  ", "U", i + 1, 10.0 * i, 3.0, 0.0, ' ', 'R');
  EXPECT_EQ(bindres(protein, rna),
            "A1 C2 D3 E4 F5 G6 H7 I8 K9 L10 M11 N12 P13 Q14 R15 S16 T17 V18 W19 Y20 H21 H22 #nres: 22\n");

  for (const char* name : {"MSE", "ala", "His", "HISD", "HS", ""}) EXPECT_EQ(aaindex(name), -1) << name;
  EXPECT_EQ(aaindex("HSD"), 6);
  EXPECT_EQ(aaindex("TYR"), 19);
}

TEST(Bindres, UnknownBindingResidueEndsTheRunAfterThePartialLine) {
  // A selenomethionine written as ATOM, between two binding residues.
  const std::string protein = atom(" CA ", "ALA", 1, 0) + atom(" CA ", "MSE", 2, 10) + atom(" CA ", "GLY", 3, 20);
  const std::string rna = rna_at(0, 3) + rna_at(10, 3) + rna_at(20, 3);
  std::string out, err;
  EXPECT_EQ(run(std::string(RNA_BINDRES) + " " + temp_file(protein) + " " + temp_file(rna), &out, &err), 1);
  EXPECT_EQ(out, "A1 ");
  EXPECT_EQ(err, "Wrong rnam[ir]\n");

  // A four-character name is not in the table either.
  reset_tables();
  rdpdb(temp_file(atom(" CA ", "ALAX", 1, 0)).c_str());
  rdpdb(temp_file(rna_at(0, 3)).c_str());
  EXPECT_EXIT(findbres(), testing::ExitedWithCode(1), "^Wrong rnam\\[ir\\]\n$");

  // Away from the RNA it is only counted.
  EXPECT_EQ(bindres(atom(" CA ", "ALA", 1, 0) + atom(" CA ", "MSE", 2, 10), rna_at(0, 3)), "A1 #nres: 2\n");
}

TEST(Bindres, HydrogenFilterLooksAtColumns13And14) {
  struct Case {
    const char* name;
    const char* line;
  };
  const Case cases[] = {
      {"HG21", "#nres: 1\n"},  // H in column 13
      {" HA ", "#nres: 1\n"},  // H in column 14
      {"1HB ", "#nres: 1\n"},
      {" NH1", "R1 #nres: 2\n"},  // H in column 15: a heavy atom
      {" OH ", "R1 #nres: 2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The hydrogen-named atom is the only one near the RNA; a residue whose
    // every atom is skipped is never opened, so it is not counted either.
    const std::string protein = atom(c.name, "ARG", 1, 0) + atom(" CA ", "GLY", 2, 50);
    EXPECT_EQ(bindres(protein, rna_at(0, 3)), c.line);
  }
  // The nucleotide side is filtered the same way.
  EXPECT_EQ(bindres(atom(" CA ", "GLY", 1, 0), atom(" H5'", "G", 1, 0, 3)), "#nres: 1\n");
}

TEST(Bindres, HetatmIsNeverRead) {
  const std::string mse = atom(" SE ", "MSE", 1, 0, 0, 0, ' ', 'A', "HETATM");
  EXPECT_EQ(bindres(mse + atom(" CA ", "GLY", 2, 30), rna_at(0, 3)), "#nres: 1\n");
  const std::string psu = atom(" P  ", "PSU", 1, 0, 3, 0, ' ', 'R', "HETATM");
  EXPECT_EQ(bindres(atom(" CA ", "GLY", 1, 0), psu), "#nres: 1\n");
}

TEST(Bindres, ResiduesComeFromConsecutiveKeys) {
  struct Case {
    const char* what;
    std::string protein;
    const char* line;
  };
  const Case cases[] = {
      {"12 and 12A fold into one residue with the number of the first",
       atom(" N  ", "LYS", 12, 50) + atom(" CA ", "LYS", 12, 0, 0, 0, 'A'), "K12 #nres: 1\n"},
      {"the insertion code is printed", atom(" CA ", "SER", 52, 0, 0, 0, 'A'), "S52A #nres: 1\n"},
      {"a repeated key after another residue is a new residue",
       atom(" CA ", "LYS", 7, 0) + atom(" CA ", "GLY", 8, 50) + atom(" CB ", "LYS", 7, 60), "K7 #nres: 3\n"},
      {"another chain is another residue",
       atom(" CA ", "LYS", 7, 50) + atom(" CB ", "LYS", 7, 0, 0, 0, ' ', 'B'), "K7 #nres: 2\n"},
      {"four-digit and negative numbers", atom(" CA ", "ARG", -5, 0) + atom(" CA ", "ARG", 1234, 1), "R-5 R1234 #nres: 2\n"},
      {"blank number columns print the code alone",
       atom(" CA ", "TRP", 1, 0).replace(22, 5, 5, ' '), "W #nres: 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(bindres(c.protein, rna_at(0, 3)), c.line);
  }
}

TEST(Bindres, KeysStartAfreshInEachFile) {
  // The same key at the end of the first file and the start of the second
  // makes two residues.
  EXPECT_EQ(bindres(rna_at(0, 3) + atom(" CA ", "GLY", 1, 0), atom(" CB ", "GLY", 1, 50)), "G1 #nres: 2\n");
  EXPECT_EQ(nres, 3);
}

TEST(Bindres, NameLengthNotFileDecidesWhatIsNucleic) {
  // A 3-letter residue in the RNA file is protein; a DNA residue in the
  // protein file is nucleic.
  EXPECT_EQ(bindres(atom(" P  ", "DA", 1, 0) + atom(" CA ", "GLY", 2, 50), atom(" CA ", "TYR", 9, 0, 3)),
            "Y9 #nres: 2\n");
  // A one-letter name written left-justified is still one letter.
  EXPECT_EQ(bindres(atom(" CA ", "GLY", 1, 0), "ATOM      1  P   G   R   1       0.000   3.000   0.000\n"),
            "G1 #nres: 1\n");
}

TEST(Bindres, ReaderKeepsToTheLine) {
  // Columns 1-30 of a record, for lines that end early or carry odd coordinates.
  auto head = [](const char* res, int seq, char chain, size_t columns) {
    return atom(" O  ", res, seq, 0, 0, 0, ' ', chain).substr(0, columns);
  };
  const std::string text =
      atom(" N  ", "ALA", 12, 11.104, 6.134, -6.504) +
      // Ends at column 26: the same key, coordinates 0, nothing taken over
      // from the longer line before it in the buffer.
      head("ALA", 12, 'A', 26) + "\n" +
      // Ends at column 24: the key is padded with blanks, so a new residue.
      head("GLY", 1000, 'B', 24) + "\n" +
      // Ends in the atom name: no residue fields, an empty name.
      head("GLY", 1, 'B', 14) + "\n" +
      head("GLY", 2, 'B', 30) + "   1.5  xyz\n" +
      head("GLY", 3, 'B', 30) + "   abc 2.5 3.5\n" +
      head("GLY", 4, 'B', 30) + "   1.5e1 -2.-3\n" +
      // A line over 119 characters: the rest comes back as a line of its own.
      "REMARK" + std::string(113, ' ') + atom(" O  ", "SER", 5, 7, 8, 9, ' ', 'C');
  reset_tables();
  rdpdb(temp_file(text).c_str());
  ASSERT_EQ(natm, 8);
  ASSERT_EQ(nres, 7);
  const double want[8][3] = {{11.104, 6.134, -6.504}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0},
                             {1.5, 0, 0},             {0, 0, 0}, {15, -2, -3}, {7, 8, 9}};
  const int want_res[8] = {0, 0, 1, 2, 3, 4, 5, 6};
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ires[i], want_res[i]);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(xyz[i][k], want[i][k]);
  }
  const char* names[7] = {"ALA", "GLY", "", "GLY", "GLY", "GLY", "SER"};
  const char* numbers[7] = {"  12 ", "10   ", "     ", "   2 ", "   3 ", "   4 ", "   5 "};
  for (int r = 0; r < 7; ++r) {
    SCOPED_TRACE(r);
    EXPECT_STREQ(rnam[r], names[r]);
    EXPECT_STREQ(rnum[r], numbers[r]);
  }
  // The nameless residue counts as nucleic.
  static bool isrna[maxres];
  EXPECT_EQ(markrna(isrna), 6);
  EXPECT_TRUE(isrna[2]);
}

TEST(Bindres, EmptyAndMissingFiles) {
  EXPECT_EQ(bindres("HEADER    nothing here\nHETATM    1  O   HOH A   1       0.000   0.000   0.000\nEND\n", ""),
            "#nres: 0\n");

  reset_tables();
  rdpdb(temp_file(atom(" CA ", "GLY", 1, 0) + atom(" CA ", "ALA", 2, 1)).c_str());
  const std::string missing = temp_dir() + "absent.pdb";
  testing::internal::CaptureStderr();
  rdpdb(missing.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning, Fail to open file: " + missing + "\n");
  EXPECT_EQ(stdout_of_findbres(), "#nres: 2\n");
}

TEST(BindresDeath, ReadErrorIsFatal) {
  const std::string dir = temp_dir();  // opens, but every read fails
  EXPECT_EXIT({ rdpdb(dir.c_str()); exit(0); }, testing::ExitedWithCode(1),
              "^Error: cannot read " + dir + ": Is a directory\n$");
}

// CRLF reads as LF; carriage returns alone (old Mac OS text) would read as
// a few long lines and give the residues of what little was read: refused.
TEST(BindresDeath, CarriageReturnsAloneAreRefused) {
  auto with_ends = [](const std::string& text, const char* end) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string(end) : std::string(1, c);
    return out;
  };
  const std::string protein = atom(" CA ", "GLY", 1, 0) + atom(" CA ", "ALA", 2, 20) + atom(" CA ", "SER", 3, 2);
  const std::string rna = rna_at(1) + atom(" P  ", "G", 2, 3, 0, 0, ' ', 'R');
  const std::string lf = bindres(protein, rna);
  EXPECT_EQ(bindres(with_ends(protein, "\r\n"), with_ends(rna, "\r\r\n")), lf);
  for (const bool in_protein : {true, false}) {
    SCOPED_TRACE(in_protein);
    const std::string path = temp_file(with_ends(in_protein ? protein : rna, "\r"), ".pdb");
    EXPECT_EXIT(
        {
          reset_tables();
          rdpdb(path.c_str());
          exit(0);
        },
        testing::ExitedWithCode(1),
        "^Error: " + path + " has line ends of carriage returns alone \\(old Mac OS text\\); convert them to newlines\n$");
  }
}

TEST(Bindres, CapacitiesCountBothFiles) {
  auto residues = [](int from, int n) {
    std::string t;
    for (int i = from; i < from + n; ++i) t += atom(" CA ", "GLY", i % 10000, 0);
    return t;
  };
  // Residue keys repeat every 10000 numbers, but never on consecutive lines.
  const std::string first = temp_file(residues(0, 10000));
  const std::string fits = temp_file(residues(10000, 4999));
  const std::string over = temp_file(residues(10000, 5000));
  reset_tables();
  rdpdb(first.c_str());
  rdpdb(fits.c_str());
  EXPECT_EQ(nres, 14999);
  reset_tables();
  rdpdb(first.c_str());
  EXPECT_EXIT(rdpdb(over.c_str()), testing::ExitedWithCode(1),
              "^Residue capacity maxres = 15000 reached in " + over +
                  ": at most 14999 residues are read from both files\n$");

  // 149999 atoms in few residues; one more is over.
  std::string atoms;
  for (int i = 0; i < 149999; ++i) atoms += atom(" CA ", "GLY", i / 20, 0);
  const std::string full = temp_file(atoms);
  const std::string one = temp_file(atom(" CA ", "GLY", 1, 0));
  reset_tables();
  rdpdb(full.c_str());
  EXPECT_EQ(natm, 149999);
  EXPECT_EXIT(rdpdb(one.c_str()), testing::ExitedWithCode(1),
              "^Atom capacity maxatm = 150000 reached in " + one +
                  ": at most 149999 atoms are read from both files\n$");
}

// Fills the tables with a sparse RNA of one-atom nucleotides on a 0.1 A
// lattice, each with three one-atom protein residues at lattice offsets of
// norm 4.4989, 4.5 and 4.5011 A, plus protein residues at random. The computed
// distance of a decimal 4.5 falls on 4.5 or a rounding step either side of
// it, so these pairs are decided by the last bit.
void lattice_complex() {
  reset_tables();
  std::vector<std::array<int, 3>> offsets[3];  // squared norms 2024, 2025, 2026 in lattice units
  for (int a = -45; a <= 45; ++a)
    for (int b = -45; b <= 45; ++b)
      for (int c = -45; c <= 45; ++c) {
        const int n2 = a * a + b * b + c * c;
        if (n2 >= 2024 && n2 <= 2026) offsets[n2 - 2024].push_back({a, b, c});
      }
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> box(-500, 500);
  auto add = [](const char* name, const int p[3]) {
    snprintf(rnam[nres], sizeof rnam[0], "%s", name);
    for (int k = 0; k < 3; ++k) xyz[natm][k] = (p[k] + 1234) / 10.0;
    ires[natm++] = nres++;
  };
  for (int i = 0; i < 200; ++i) {
    const int p[3] = {box(rng), box(rng), box(rng)};
    add("A", p);
    for (const auto& set : offsets) {
      const auto& o = set[std::uniform_int_distribution<size_t>(0, set.size() - 1)(rng)];
      const int q[3] = {p[0] + o[0], p[1] + o[1], p[2] + o[2]};
      add("LYS", q);
    }
  }
  for (int i = 0; i < 300; ++i) {
    const int p[3] = {box(rng), box(rng), box(rng)};
    add("LYS", p);
  }
  // Pairs whose squared distance is one step below 20.25 while the distance
  // rounds to 4.5: they do not bind, but a search comparing squared distances
  // would bind them. About one pair in 30000 is such, so they are searched
  // for, in a slab of their own beside the box.
  std::uniform_int_distribution<int> slab(600, 900);
  std::uniform_int_distribution<size_t> pick(0, offsets[1].size() - 1);
  for (int found = 0; found < 4;) {
    const int p[3] = {slab(rng), box(rng), box(rng)};
    const auto& o = offsets[1][pick(rng)];
    const int q[3] = {p[0] + o[0], p[1] + o[1], p[2] + o[2]};
    double s = 0.0;
    for (int k = 0; k < 3; ++k) {
      const double d = (q[k] + 1234) / 10.0 - (p[k] + 1234) / 10.0;
      s += d * d;
    }
    if (s != std::nextafter(20.25, 0.0)) continue;
    add("A", p);
    add("LYS", q);
    ++found;
  }
}

TEST(BindresGrid, MatchesDoubleLoopAtTheCutoff) {
  struct Atom {
    const char* res;
    double x, y, z;
  };
  struct Extra {
    const char* what;
    std::vector<Atom> atoms;
  };
  const Extra extras[] = {
      {"lattice alone", {}},
      {"a far nucleotide widens the cells", {{"A", 1e6, -3e5, 7e4}, {"ALA", 1e6 + 3, -3e5, 7e4}}},
      {"a box wider than the double range", {{"A", 1.7e308, 0, 0}, {"A", -1.7e308, 0, 0}, {"ALA", 1.7e308, 0, 0}}},
      {"not a number", {{"A", NAN, 0, 0}, {"ALA", NAN, 0, 0}}},
      {"infinite", {{"A", -INFINITY, 0, 0}, {"ALA", -INFINITY, 0, 0}}},
  };
  for (const Extra& e : extras) {
    SCOPED_TRACE(e.what);
    lattice_complex();
    for (const Atom& a : e.atoms) {
      snprintf(rnam[nres], sizeof rnam[0], "%s", a.res);
      xyz[natm][0] = a.x;
      xyz[natm][1] = a.y;
      xyz[natm][2] = a.z;
      ires[natm++] = nres++;
    }
    static bool isrna[maxres], byloop[maxres], bygrid[maxres];
    markrna(isrna);
    bindloop(isrna, byloop);
    bindgrid(isrna, bygrid);
    int nbind = 0;
    for (int r = 0; r < nres; ++r) {
      EXPECT_EQ(byloop[r], bygrid[r]) << "residue " << r;
      nbind += byloop[r];
    }
    EXPECT_GT(nbind, 200);
  }
}

TEST(BindresGrid, TheLatticeReachesTheCutoffFromBothSides) {
  // The premise of the test above, measured with the distance written out.
  lattice_complex();
  int at = 0, below = 0, above = 0, squared_below = 0;
  for (int i = 0; i < natm; ++i)
    for (int j = 0; j < natm; ++j) {
      if (strlen(rnam[ires[i]]) != 3 || strlen(rnam[ires[j]]) != 1) continue;
      double s = 0.0;
      for (int k = 0; k < 3; ++k) s += (xyz[i][k] - xyz[j][k]) * (xyz[i][k] - xyz[j][k]);
      const double d = std::sqrt(s);
      at += d == 4.5;
      below += d < 4.5 && d > 4.5 - 1e-12;
      above += d > 4.5 && d < 4.5 + 1e-12;
      squared_below += d == 4.5 && s < 20.25;  // why the search compares d, not its square
    }
  EXPECT_GT(at, 10);
  EXPECT_GT(below, 10);
  EXPECT_GT(above, 10);
  EXPECT_GE(squared_below, 4);
}

TEST(BindresCli, CommandLine) {
  const std::string bin = RNA_BINDRES;
  std::string out, err;
  EXPECT_EQ(run(bin + " only_one.pdb", &out, &err), 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "Usage profile, RNAfile\n");

  const std::string protein = temp_file(atom(" NZ ", "LYS", 12, 0) + atom(" CA ", "ARG", 15, 40) +
                                        atom(" OG ", "SER", 52, 80, 0, 0, 'A'));
  const std::string rna = temp_file(rna_at(2.5, 1, 1) + rna_at(80, -4.4));
  EXPECT_EQ(run(bin + " " + protein + " " + rna + " ignored", &out, &err), 0);
  EXPECT_EQ(out, "K12 S52A #nres: 3\n");
  EXPECT_EQ(err, "");

  // A full disk is not success.
  EXPECT_EQ(run("(" + bin + " " + protein + " " + rna + " >/dev/full)", nullptr, &err), 1);
  EXPECT_EQ(err, "Error: cannot write to standard output: No space left on device\n");
}
