// The mutation scan, the single-residue energy and the pobs1 distributions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include <unistd.h>

#include "scoring/molecule.h"
#include "scoring/potential.h"
#include "scoring/scan.h"
#include "structure/protpl.h"
#include "structure/xyzatm.h"
#include "common/text.h"
#include "testutil.h"
#include "types/restype.h"

namespace {

const std::string data_dir = RNA_DATA_DIR;

void shipped_library() {
  if (PRtype.size() == 24) return;
  PRtype.clear();
  ASSERT_TRUE(initPRtypes(data_dir + "aminorna.dat"));
}

void clear_edis() { memset(Edis, 0, sizeof Edis); }

std::string pdb_line(const char* name, const char* res, char chain, int num, double x, double y, double z) {
  const AtomRecord a(name, res, chain, num, x, y, z);
  return pdb_line(a);
}

// The template adenine, shifted, as chain B residue 7: a nucleotide with
// every atom, whatever base it is turned into, within 15 A of its centre.
std::string adenine(double dx) {
  Protpl tpl(data_dir + "template.pdb");
  std::string text;
  const int p = tpl.findatom_tpl("A", "P");
  for (int a = p; a < p + 22; ++a) {
    const std::string name = tpl.atnam[a].size() == 4 ? tpl.atnam[a] : " " + tpl.atnam[a];
    text += pdb_line(name.c_str(), "A", 'B', 7, tpl.xyz[a][0] + dx, tpl.xyz[a][1], tpl.xyz[a][2]);
  }
  return text;
}

std::unique_ptr<Molecule> complex_of(const std::string& text) {
  FILE* f = text_stream(text);
  auto m = std::make_unique<Molecule>(f);
  fclose(f);
  return m;
}

std::string scan_text(Molecule& m) {
  FILE* f = tmpfile();
  m.fout = f;
  m.Mutall();
  m.fout = nullptr;
  rewind(f);
  std::string s;
  char buf[256];
  while (fgets(buf, sizeof buf, f)) s += buf;
  fclose(f);
  return s;
}

double row_sum(int row) {
  double s = 0;
  for (int b = 0; b < nbin; ++b) s += pobs1[row][b];
  return s;
}

}  // namespace

TEST(Scan, LineFormatAndEnergiesCountedByHand) {
  shipped_library();
  // One protein atom near the nucleotide and one beyond reach. Every
  // nucleotide kind against the near atom's kind scores 1 in every bin, so
  // each energy is the number of atoms of the base: A 22, C 20, G 23, U 20.
  const std::string text = pdb_line(" CA ", "ALA", 'A', 1, 0.5, 0.3, -0.2) +
                           pdb_line(" CB ", "ALA", 'A', 1, 60, 0, 0) + adenine(0) +
                           pdb_line(" CA ", "GLY", 'A', 2, 100, 0, 0);
  auto m = complex_of(text);
  ASSERT_EQ(m->nres, 3);
  clear_edis();
  const int ca = atomDefine_all("ALA", "CA"), cb = atomDefine_all("ALA", "CB");
  for (int k = nprotkind; k < 252; ++k)
    for (int b = 0; b < nbin; ++b) {
      Edis[k][ca][b] = 1.0;
      Edis[k][cb][b] = 1000.0;
    }
  EXPECT_EQ(scan_text(*m), "  A B   7   22.000000 20.000000 23.000000 20.000000\n");
  EXPECT_EQ(m->rnam[1], "U");  // the scan leaves every residue as U
  EXPECT_EQ(m->rnam[0], "ALA");

  // Without a stream the scan writes to standard output.
  testing::internal::CaptureStdout();
  m->Mut1(1);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "  A B   7   22.000000 20.000000 23.000000 20.000000\n");
  clear_edis();
}

TEST(Scan, ComplexWithoutNucleotidesWritesNothing) {
  shipped_library();
  auto m = complex_of(pdb_line(" CA ", "ALA", 'A', 1, 0, 0, 0));
  EXPECT_EQ(scan_text(*m), "");
}

TEST(Scan, SingleResidueEnergyBinsAndExclusions) {
  shipped_library();
  // One flagged nucleotide atom at the origin; protein atoms along x.
  struct Case { double x; int bin; };  // bin -1: no contribution
  const Case cases[] = {{15.0, -1}, {14.999, 29}, {0.49, 0}, {0.5, 1}, {7.3, 14}, {15.2, -1}};
  std::string text = pdb_line(" P  ", "A", 'B', 1, 0, 0, 0);
  for (size_t i = 0; i < std::size(cases); ++i)
    text += pdb_line(" CA ", "ALA", 'A', static_cast<int>(i) + 1, cases[i].x, 0, 0);
  // Another nucleotide right next to it never counts.
  text += pdb_line(" P  ", "G", 'B', 2, 0.1, 0, 0);
  auto m = complex_of(text);
  m->determineRNA();
  clear_edis();
  const int kp = atomDefine_all("A", "P"), kca = atomDefine_all("ALA", "CA"), kg = atomDefine_all("G", "P");
  for (int b = 0; b < nbin; ++b) Edis[kp][kca][b] = std::ldexp(1.0, b);  // one bit per bin
  Edis[kp][kg][0] = 1e6;
  const int ir = 0;
  ASSERT_EQ(m->rnam[ir], "A");
  double want = 0;
  for (const Case& c : cases)
    if (c.bin >= 0) want += std::ldexp(1.0, c.bin);
  EXPECT_EQ(m->score1(ir), want);

  // A protein atom of a negative kind contributes nothing.
  const int near = 3;  // the 0.49 A atom
  m->ikind[near][1] = -1;
  EXPECT_EQ(m->score1(ir), want - 1.0);
  // Nor does anything when the residue has no coordinates.
  m->isxyz[ir][0] = 0;
  EXPECT_EQ(m->score1(ir), 0.0);
  clear_edis();
}

TEST(Scan, OwnBaseEnergyEqualsResidueRebuiltAsItselfOnARealComplex) {
  if (!have_prdb()) GTEST_SKIP() << "shared complexes (../shared/data/prdb288) not present";
  shipped_library();
  // A potential with a distinct value in every entry.
  for (int i = 0; i < nkind; ++i)
    for (int j = 0; j < nkind; ++j)
      for (int b = 0; b < nbin; ++b) Edis[i][j][b] = std::sin(0.37 * i + 1.3 * j + 0.11 * b) * 0.1;
  auto read = [] {
    FILE* f = fopen(prdb_path("1ASY.pdb").c_str(), "r");
    testing::internal::CaptureStderr();
    auto m = std::make_unique<Molecule>(f);
    testing::internal::GetCapturedStderr();
    fclose(f);
    return m;
  };
  auto scanned = read();
  std::istringstream lines(scan_text(*scanned));
  auto fresh = read();
  fresh->determineRNA();
  const char* bases = "ACGU";
  int n = 0;
  for (int ir = 0; ir < fresh->nres; ++ir) {
    if (!fresh->isRNA[ir]) continue;
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    SCOPED_TRACE(line);
    ASSERT_EQ(line.substr(0, 12), fresh->resid[ir].str() + "   ");
    double e[4];
    ASSERT_EQ(sscanf(line.c_str() + 12, "%lf %lf %lf %lf", &e[0], &e[1], &e[2], &e[3]), 4);
    const std::string own = fresh->rnam[ir].str();
    fresh->mutRes0(ir, own);
    const double want = fresh->score1(ir);
    EXPECT_NEAR(e[strchr(bases, own[0]) - bases], want, 1e-6);
    ++n;
  }
  EXPECT_EQ(n, 75);
  std::string extra;
  EXPECT_FALSE(std::getline(lines, extra));
  clear_edis();
}

TEST(Pobs1, RowsFromAListByHand) {
  unsetenv("TORVE_GAMMA");
  // s = 3 gives R = 3.873 A: bins with midpoints up to 7.746 A, that is b <= 14.
  const std::string list = temp_file("one 1 3.0\ntwo 2 3.0\n");
  testing::internal::CaptureStderr();
  initpobs1(list);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const double R = 3.0 * 1.2909944487358056;
  double row1[nbin] = {}, row2[nbin] = {}, s1 = 0, s2 = 0;
  for (int b = 0; b < nbin; ++b) {
    const double r = (b + 0.5) * 0.5;
    if (r > 2 * R) continue;
    row1[b] = 2 * 6 * (r + 4 * R) * std::pow((r - 2 * R) * r, 2);
    row2[b] = r * r * std::exp(-3 * r * r / 920.0);  // n = 2: the term k = 1 alone
    s1 += row1[b];
    s2 += row2[b];
  }
  for (int b = 0; b < nbin; ++b) {
    SCOPED_TRACE(b);
    EXPECT_NEAR(pobs1[1][b], row1[b] / s1, 1e-12);
    EXPECT_NEAR(pobs1[2][b], row2[b] / s2, 1e-12);
    if (b > 14) {
      EXPECT_EQ(pobs1[1][b], 0.0);
    }
  }
  for (int row = 0; row < 3; ++row) EXPECT_NEAR(row_sum(row), 1.0, 1e-12);

  // Row 0 is the reference distribution r^ALPHA.
  double ref[nbin], total = 0;
  for (int b = 0; b < nbin; ++b) total += ref[b] = std::pow((b + 0.5) * 0.5, ALPHA);
  for (int b = 0; b < nbin; ++b) EXPECT_NEAR(pobs1[0][b], ref[b] / total, 1e-15);
}

TEST(Pobs1, ListLinesAndGamma) {
  // n = 1 adds to row 1 only, so row 2 stays all 0. Words longer than eight
  // characters are read whole; a line of fewer than three words is reported.
  const std::string list = temp_file("a_rather_long_label 0000000001 3.00000000000\n\nshort 2\n");
  unsetenv("TORVE_GAMMA");
  testing::internal::CaptureStderr();
  initpobs1(list);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            list + ":2: expected label, residue count and radius of gyration; line skipped\n" + list +
                ":3: expected label, residue count and radius of gyration; line skipped\n");
  EXPECT_NEAR(row_sum(1), 1.0, 1e-12);
  EXPECT_EQ(row_sum(2), 0.0);
  const double p7 = pobs1[1][7];

  // A gamma of 2 doubles every radius: the same as s = 6 without gamma.
  setenv("TORVE_GAMMA", "2", 1);
  testing::internal::CaptureStderr();
  initpobs1(temp_file("x 1 3.0\n"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "using gammar 2.000000\n");
  double doubled[nbin];
  memcpy(doubled, pobs1[1], sizeof doubled);
  unsetenv("TORVE_GAMMA");
  initpobs1(temp_file("x 1 6.0\n"));
  for (int b = 0; b < nbin; ++b) EXPECT_NEAR(doubled[b], pobs1[1][b], 1e-15);
  EXPECT_NE(pobs1[1][7], p7);

  // A gamma that is not a number is refused, naming the variable.
  setenv("TORVE_GAMMA", "abc", 1);
  EXPECT_EXIT(initpobs1(temp_file("x 5 3.0\n")), testing::ExitedWithCode(1),
              testing::Eq(std::string(program_invocation_short_name) + ": TORVE_GAMMA is \"abc\", which is not a finite number; set it to one or unset it\n"));
  unsetenv("TORVE_GAMMA");
}

TEST(Pobs1, MissingListLeavesRowsOneAndTwoZero) {
  unsetenv("TORVE_GAMMA");
  testing::internal::CaptureStderr();
  initpobs1("/nonexistent/list");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning, Fail to open file: /nonexistent/list\n");
  for (int b = 0; b < nbin; ++b) {
    EXPECT_EQ(pobs1[1][b], 0.0);
    EXPECT_EQ(pobs1[2][b], 0.0);
  }
  EXPECT_NEAR(row_sum(0), 1.0, 1e-12);
}

// The command: rnamut potential complex.pdb.
namespace {

std::string rnamut() { return std::string(RNA_BIN_DIR) + "tools/rnamut"; }

// A small potential file: every count 1 except a denser protein-nucleotide
// block near 4 A, so that the energies differ from bin to bin.
std::string potential_file() {
  static std::string path;
  if (!path.empty()) return path;
  auto counts = std::make_unique<PotentialCounts>();
  for (int i = 0; i < nkind; ++i)
    for (int j = 0; j < nkind; ++j)
      for (int b = 0; b < nbin; ++b) counts->nobs[i][j][b] = 1 + ((i < nprotkind) != (j < nprotkind) && b == 8 ? (i + j) % 7 : 0);
  for (int k = 0; k < nkind; ++k)
    for (int b = 0; b < nbin; ++b) counts->nobs0[k][b] = 5;
  path = temp_file("", ".pot");
  FILE* f = fopen(path.c_str(), "w");
  EXPECT_TRUE(write_potential(f, *counts));
  fclose(f);
  return path;
}

}  // namespace

TEST(Rnamut, ScansAComplexLikeTheLibrary) {
  shipped_library();
  const std::string text = pdb_line(" CA ", "ALA", 'A', 1, 4.5, 0.3, -0.2) +
                           pdb_line(" N  ", "ALA", 'A', 1, 3.0, 2.0, 1.0) + adenine(0) + adenine(9.0);
  // The second adenine becomes residue 8.
  std::string renumbered;
  std::istringstream in(text);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    if (line.substr(21, 5) == "B   7" && ++count > 22) line.replace(21, 5, "B   8");
    renumbered += line + "\n";
  }
  const std::string pdb = temp_file(renumbered, ".pdb");
  std::string out, err;
  ASSERT_EQ(run(rnamut() + " " + potential_file() + " " + pdb, &out, &err), 0) << err;
  EXPECT_EQ(err, "");

  initEobs(potential_file());
  auto m = complex_of(renumbered);
  EXPECT_EQ(out, scan_text(*m));
  std::istringstream lines(out);
  int n = 0;
  while (std::getline(lines, line)) {
    ++n;
    double e[4];
    EXPECT_EQ(sscanf(line.c_str() + 12, "%lf %lf %lf %lf", &e[0], &e[1], &e[2], &e[3]), 4);
  }
  EXPECT_EQ(n, 2);

  // On a full disk (a file size limit of 0) the table is the old one, whole,
  // and nothing is left beside it.
  const std::string dir = temp_dir(), table = dir + "t.tsv";
  std::ofstream(table) << "old\n";
  // The messages pass through a pipe, which the limit does not reach.
  EXPECT_EQ(run("bash -o pipefail -c " + q("(trap \"\" XFSZ; ulimit -f 0; exec " + rnamut() + " -o " + table + " " +
                                           potential_file() + " " + pdb + ") 2>&1 >/dev/null | cat >&2"),
                &out, &err), 1);
  EXPECT_EQ(err, "rnamut: cannot write " + table + ": File too large\n");
  EXPECT_EQ(read_file(table), "old\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
  ASSERT_EQ(run(rnamut() + " -o " + q(table) + " " + potential_file() + " " + pdb, &out, &err), 0) << err;
  EXPECT_EQ(lines_of(read_file(table)).size(), 3u);
  clear_edis();
}

TEST(Rnamut, UsageAndFailures) {
  std::string out, err;
  EXPECT_EQ(run(rnamut() + " only-one", &out, &err), 2);
  EXPECT_EQ(err, "rnamut: missing operand COMPLEX\nTry 'rnamut --help'.\n");
  EXPECT_EQ(out, "");
  // Files that cannot be read are the tool's fatal errors, not the loaders' warnings.
  EXPECT_EQ(run(rnamut() + " " + potential_file() + " /nonexistent/complex.pdb", &out, &err), 1);
  EXPECT_EQ(err, "rnamut: cannot read the complex /nonexistent/complex.pdb: No such file or directory\n");
  EXPECT_EQ(run(rnamut() + " /nonexistent/potential.txt " + potential_file(), &out, &err), 1);
  EXPECT_EQ(err, "rnamut: cannot read the potential /nonexistent/potential.txt: No such file or directory\n");
  EXPECT_EQ(out, "");
  // A complex without RNA, or without protein, has nothing to scan: an error.
  const std::string protein = temp_file(pdb_line(" CA ", "ALA", 'A', 1, 0, 0, 0), ".pdb");
  EXPECT_EQ(run(rnamut() + " " + potential_file() + " " + protein, &out, &err), 1);
  EXPECT_EQ(err, "rnamut: no nucleotide residue in " + protein + " (ATOM records of A, C, G, U)\n");
  EXPECT_EQ(out, "");
  const std::string rna = temp_file(adenine(0), ".pdb");
  EXPECT_EQ(run(rnamut() + " " + potential_file() + " " + rna, &out, &err), 1);
  EXPECT_EQ(err, "rnamut: no protein residue in " + rna + " (ATOM records of amino acids)\n");
  EXPECT_EQ(out, "");
  // Complexes and potentials with nothing to scan: each says what was wrong.
  const std::string dir = temp_dir();
  auto put = [&dir](const std::string& name, const std::string& text) {
    std::ofstream(dir + name, std::ios::binary) << text;
    return dir + name;
  };
  const std::string one_pair = pdb_line(" CA ", "ALA", 'A', 1, 4.5, 0.3, -0.2) + adenine(0);
  const std::string no_residue = " (no ATOM record of an amino acid or of A, C, G, U)";
  const std::string zero_potential = put("zero.pot", [] {
    auto counts = std::make_unique<PotentialCounts>();
    std::string t;
    FILE* f = tmpfile();
    write_potential(f, *counts);
    rewind(f);
    for (int c; (c = fgetc(f)) != EOF;) t += static_cast<char>(c);
    fclose(f);
    return t;
  }());
  struct Case {
    std::string potential, complex, message;  // after "rnamut: " for a complex; the loader's own for a potential
  };
  const Case cases[] = {
      {"", put("empty.pdb", ""), "cannot read the complex DIRempty.pdb: empty file"},
      {"", put("blank.pdb", "\n  \n"), "cannot read the complex DIRblank.pdb: empty file"},
      {"", put("garbage.pdb", "garbage\n\x01\x02\n"), "no residue of the type library in DIRgarbage.pdb" + no_residue},
      {"", put("utf16.pdb", std::string("\xff\xfe" "A\0T\0O\0M\0", 10)),
       "cannot read the complex DIRutf16.pdb: not a text file (it holds NUL bytes: UTF-16 text or binary data)"},
      {"", put("utf16nobom.pdb", std::string("A\0T\0O\0M\0\n\0A\0T\0O\0M\0\n\0", 20)),
       "cannot read the complex DIRutf16nobom.pdb: not a text file (it holds NUL bytes: UTF-16 text or binary data)"},
      {"", put("nulatom.pdb", std::string("ATOM      1  CA  ALA A   1   ") + '\0' + "   4.500   0.300  -0.200\n" + adenine(0)),
       "cannot read the complex DIRnulatom.pdb: not a text file (it holds NUL bytes: UTF-16 text or binary data)"},
      {"", put("het.pdb", "HETATM    1  CA  ALA A   1       1.000   2.000   3.000\n"),
       "no residue of the type library in DIRhet.pdb" + no_residue},
      {"", put("unknown.pdb", "ATOM      1  CA  XYZ A   1       1.000   2.000   3.000\n"),
       "no residue of the type library in DIRunknown.pdb" + no_residue},
      {"", (std::filesystem::create_directories(dir + "dir.pdb"), dir + "dir.pdb"),
       "cannot read the complex DIRdir.pdb: Is a directory"},
      {zero_potential, put("pair.pdb", one_pair), "DIRzero.pot: holds no protein-nucleotide contact counts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.complex);
    std::string message = c.message;
    for (size_t at; (at = message.find("DIR")) != std::string::npos;) message.replace(at, 3, dir);
    const std::string pot = c.potential.empty() ? potential_file() : c.potential;
    EXPECT_EQ(run(rnamut() + " " + pot + " " + c.complex, &out, &err), 1);
    if (c.potential.empty()) message = "rnamut: " + message;
    EXPECT_EQ(err.substr(err.rfind('\n', err.size() - 2) + 1), message + "\n") << err;
    EXPECT_EQ(out, "");
  }
  // Overrides that are no numbers are refused, naming the variable.
  for (const char* var : {"TORVE_ALPHA", "TORVE_BETA"}) {
    EXPECT_EQ(run(std::string(var) + "=nan " + rnamut() + " " + potential_file() + " " + put("env.pdb", one_pair), &out,
                  &err),
              1);
    EXPECT_EQ(err, "rnamut: " + std::string(var) + " is \"nan\", which is not a finite number; set it to one or unset it\n");
    EXPECT_EQ(out, "");
  }
  // A stray NUL in a record the scan does not read (as the end of a TER
  // record of a file the PDB released) leaves the scan as it is without it.
  {
    std::string want, got;
    ASSERT_EQ(run(rnamut() + " " + potential_file() + " " + put("clean.pdb", one_pair + "TER\n"), &want, &err), 0)
        << err;
    EXPECT_EQ(run(rnamut() + " " + potential_file() + " " + put("nulter.pdb", one_pair + std::string("TER \0\n", 6)),
                  &got, &err),
              0)
        << err;
    EXPECT_EQ(got, want);
    EXPECT_NE(got, "");
  }
  // Of alternate locations the conformer of the highest occupancy is scanned
  // (A at 0.60 listed before B at 0.40), not the last one listed.
  {
    const std::string a = "ATOM      1  CA AALA A   1       4.500   0.300  -0.200  0.60 10.00           C\n";
    const std::string b = "ATOM      2  CA BALA A   1       9.500   5.300  -3.200  0.40 10.00           C\n";
    std::string want, got;
    ASSERT_EQ(run(rnamut() + " " + potential_file() + " " + put("a.pdb", a + adenine(0)), &want, &err), 0) << err;
    EXPECT_EQ(run(rnamut() + " " + potential_file() + " " + put("ab.pdb", a + b + adenine(0)), &got, &err), 0) << err;
    EXPECT_EQ(got, want);
    std::string last;
    ASSERT_EQ(run(rnamut() + " " + potential_file() + " " + put("b.pdb", b + adenine(0)), &last, &err), 0) << err;
    EXPECT_NE(last, want);
  }
  // mmCIF is told by its content, whatever the name says.
  if (run("command -v gemmi >/dev/null") == 0) {
    const std::string pdb = put("cx.pdb", one_pair);
    ASSERT_EQ(run("gemmi convert " + pdb + " " + dir + "cx.cif"), 0);
    std::filesystem::rename(dir + "cx.cif", dir + "cif.pdb");
    std::string want;
    ASSERT_EQ(run(rnamut() + " " + potential_file() + " " + pdb, &want, &err), 0) << err;
    EXPECT_EQ(run(rnamut() + " " + potential_file() + " " + dir + "cif.pdb", &out, &err), 0) << err;
    EXPECT_EQ(out, want);
    EXPECT_NE(out, "");
  }
  // A failed write is an error.
  if (access("/dev/full", W_OK) == 0) {
    const std::string pdb = temp_file(pdb_line(" CA ", "ALA", 'A', 1, 4.5, 0.3, -0.2) + adenine(0), ".pdb");
    EXPECT_EQ(run("(" + rnamut() + " " + potential_file() + " " + pdb + " >/dev/full)", nullptr, &err), 1);
    EXPECT_NE(err.find("cannot write"), std::string::npos) << err;
  }
}

namespace {

// Two protein atoms next to an adenine B7 and to a guanine B9 of which only
// O3' was resolved; an adenine B8 and a protein atom far from everything.
std::string small_complex() {
  std::string text = pdb_line(" CA ", "ALA", 'A', 1, 4.5, 0.3, -0.2) + pdb_line(" N  ", "ALA", 'A', 1, 3.0, 2.0, 1.0) +
                     pdb_line(" CA ", "GLY", 'A', 2, 0, 40, 0) + adenine(0);
  std::istringstream far(adenine(100));
  for (std::string line; std::getline(far, line);) text += line.replace(21, 5, "B   8") + "\n";
  return text + pdb_line(" O3'", "G", 'B', 9, 8, 0, 0);
}

}  // namespace

TEST(Rnamut, TableOfTheScan) {
  shipped_library();
  const std::string pdb = temp_file(small_complex(), ".pdb");
  const std::string dir = temp_dir(), table = dir + "scan.tsv";
  std::string plain, out, err;
  ASSERT_EQ(run(rnamut() + " " + potential_file() + " " + pdb, &plain, &err), 0) << err;
  ASSERT_EQ(run(rnamut() + " -o " + table + " " + potential_file() + " " + pdb, &out, &err), 0) << err;
  EXPECT_EQ(out, plain);  // the scan lines stay what they were
  const std::vector<std::string> scan = lines_of(plain), rows = lines_of(read_file(table));
  ASSERT_EQ(scan.size(), 3u);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0],
            "chain\tnumber\tinsertion\tnative\tE_A\tE_C\tE_G\tE_U\tbest\tbest_minus_native\tprotein_atoms_15A\trebuilt");
  struct Want { const char* chain; const char* number; const char* native; const char* atoms; const char* rebuilt; };
  const Want want[] = {{"B", "7", "A", "2", "yes"}, {"B", "8", "A", "0", "yes"}, {"B", "9", "G", "2", "no:N9,C1',O4'"}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(rows[i + 1]);
    const std::vector<std::string> f = split_at(rows[i + 1], '\t');
    ASSERT_EQ(f.size(), 12u);
    EXPECT_EQ(f[0], want[i].chain);
    EXPECT_EQ(f[1], want[i].number);
    EXPECT_EQ(f[2], "");
    EXPECT_EQ(f[3], want[i].native);
    EXPECT_EQ(f[10], want[i].atoms);
    EXPECT_EQ(f[11], want[i].rebuilt);
    double e[4];
    ASSERT_EQ(sscanf(scan[i].c_str() + 12, "%lf %lf %lf %lf", &e[0], &e[1], &e[2], &e[3]), 4);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(std::stod(f[4 + k]), e[k], 0.0005 + 1e-9);
    if (std::string(want[i].rebuilt) != "yes") {
      EXPECT_EQ(f[8] + f[9], "NANA");  // no base to compare
      continue;
    }
    int best = 0;  // the native A among ties
    for (int k = 1; k < 4; ++k)
      if (e[k] < e[best]) best = k;
    EXPECT_EQ(f[8], std::string(1, "ACGU"[best]));
    EXPECT_NEAR(std::stod(f[9]), e[best] - e[0], 0.0005 + 1e-9);
    EXPECT_LE(std::stod(f[9]), 0.0);
  }

  // --interface: the lines and the rows of nucleotides without a protein
  // atom within the cutoff are left out; the others are as before.
  ASSERT_EQ(run(rnamut() + " --interface -o " + table + " " + potential_file() + " " + pdb, &out, &err), 0) << err;
  EXPECT_EQ(out, scan[0] + "\n" + scan[2] + "\n");
  const std::vector<std::string> near = lines_of(read_file(table));
  EXPECT_EQ(near, (std::vector<std::string>{rows[0], rows[1], rows[3]}));
  ASSERT_EQ(run(rnamut() + " --interface " + potential_file() + " " + pdb, &out, &err), 0) << err;
  EXPECT_EQ(out, scan[0] + "\n" + scan[2] + "\n");

  // A table that cannot be written is an error.
  EXPECT_EQ(run(rnamut() + " -o /nonexistent/dir/t.tsv " + potential_file() + " " + pdb, &out, &err), 1);
  EXPECT_NE(err.find("rnamut: cannot write /nonexistent/dir/t.tsv"), std::string::npos) << err;
  clear_edis();
}

TEST(Rnamut, NativeBaseAndBestOnARealComplex) {
  if (!have_prdb()) GTEST_SKIP() << "shared complexes (../shared/data/prdb288) not present";
  const std::string table = temp_dir() + "1asy.tsv";
  std::string plain, out, err;
  const std::string args = data_dir + "potential.txt " + prdb_path("1ASY.pdb");
  ASSERT_EQ(run(rnamut() + " " + args, &plain, &err), 0) << err;
  ASSERT_EQ(run(rnamut() + " -o " + table + " " + args, &out, &err), 0) << err;
  EXPECT_EQ(out, plain);
  const std::vector<std::string> rows = lines_of(read_file(table));
  ASSERT_EQ(rows.size(), 76u);
  int native_best = 0, interface = 0;
  for (size_t i = 1; i < rows.size(); ++i) {
    const std::vector<std::string> f = split_at(rows[i], '\t');
    ASSERT_EQ(f.size(), 12u);
    EXPECT_EQ(f[0], "R");
    if (i == 1) {
      EXPECT_EQ(f[1], "601");
    }
    native_best += f[8] == f[3];
    if (f[8] == f[3]) {
      EXPECT_EQ(f[9], "0.000") << rows[i];
    } else {
      EXPECT_EQ(f[9][0], '-') << rows[i];  // a near tie may round to -0.000
    }
    interface += f[10] != "0";
  }
  // The figures docs/evaluation.md gives: the native base is the lowest at 21 of the
  // 55 nucleotides with protein atoms near; the 20 others have none.
  EXPECT_EQ(interface, 55);
  EXPECT_EQ(native_best, 21 + 20);
}

TEST(Rnamut, HeatMap) {
  shipped_library();
  const std::string pdb = temp_file(small_complex(), ".pdb");
  const std::string dir = temp_dir();
  // Quotes and a dollar in the name reach gnuplot as an argument, never as script.
  const std::string png = dir + "scan \"it's\" $x.png";
  std::string plain, out, err;
  ASSERT_EQ(run(rnamut() + " " + potential_file() + " " + pdb, &plain, &err), 0) << err;
  // Without gnuplot: the scan as always, a warning, no picture.
  ASSERT_EQ(run("PATH=/nonexistent " + rnamut() + " --plot 'x.png' " + potential_file() + " " + pdb, &out, &err), 0);
  EXPECT_EQ(out, plain);
  EXPECT_EQ(err, "rnamut: gnuplot not found; x.png not drawn (install the Debian package gnuplot-nox)\n");
  if (run("command -v gnuplot") != 0) GTEST_SKIP() << "gnuplot not installed";
  ASSERT_EQ(run(rnamut() + " --plot '" + dir + "scan \"it'\\''s\" $x.png' " + potential_file() + " " + pdb, &out, &err), 0)
      << err;
  EXPECT_EQ(out, plain);
  EXPECT_EQ(err, "");
  const std::string image = read_file(png);
  ASSERT_GT(image.size(), 1000u);
  EXPECT_EQ(image.substr(1, 3), "PNG");
}
