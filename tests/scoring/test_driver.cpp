// The scoring driver: the alignment-list reader and the per-record flow in
// process, the rnascore command line, and whole runs on a real complex split
// into its protein and its RNA.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "scoring/driver.h"
#include "scoring/molecule.h"
#include "scoring/potential.h"
#include "testutil.h"
#include "types/restype.h"

namespace {

using testing::ExitedWithCode;

struct PdbAtom {
  const char* atom;
  const char* res;
  int resnum;
  double x, y, z;
};

std::string pdb_text(const std::vector<PdbAtom>& atoms) {
  std::string s;
  int serial = 0;
  for (const PdbAtom& a : atoms) {
    AtomRecord r(a.atom, a.res, 'A', a.resnum, a.x, a.y, a.z);
    r.serial = ++serial;
    s += pdb_line(r);
  }
  return s;
}

void write_file(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string escape_regex(const std::string& s) {
  std::string r;
  for (const char c : s) {
    if (strchr(".[]{}()\\*+?^$|", c)) r += '\\';
    r += c;
  }
  return r;
}

// A small complex: a glycine and a guanosine a few angstrom apart, so that
// every pair lies within the cutoff, and a far protein residue that never
// meets the RNA.
const std::vector<PdbAtom> protein_atoms = {
    {"N", "GLY", 1, 1.0, 0.0, 0.0},   {"CA", "GLY", 1, 2.0, 0.5, 0.0},
    {"C", "GLY", 1, 3.0, 0.0, 1.0},   {"O", "GLY", 1, 3.0, -1.0, 2.0},
    {"CA", "ALA", 2, 80.0, 80.0, 80.0},
};
const std::vector<PdbAtom> rna_atoms = {
    {"P", "G", 1, 0.0, 3.0, 0.0},     {"O1P", "G", 1, 1.0, 2.5, 1.5},  {"O2P", "G", 1, 2.5, 2.0, -1.0},
    {"O5'", "G", 1, 4.0, 1.5, 0.5},   {"C5'", "G", 1, -1.0, 1.0, 2.0}, {"C4'", "G", 1, 0.5, -1.5, 2.5},
    {"O4'", "G", 1, 2.0, -2.0, -1.5}, {"C3'", "G", 1, 3.5, 2.5, 3.0},  {"O3'", "G", 1, 5.0, 0.0, -0.5},
    {"C1'", "G", 1, 1.5, 1.5, -2.0},
};

// The energy by hand when every protein-nucleotide energy in bin b is b + 1.
double hand_energy(const std::vector<PdbAtom>& protein, const double m[3][4]) {
  double e = 0;
  for (const PdbAtom& p : protein) {
    const double x = m[0][0] + m[0][1] * p.x + m[0][2] * p.y + m[0][3] * p.z;
    const double y = m[1][0] + m[1][1] * p.x + m[1][2] * p.y + m[1][3] * p.z;
    const double z = m[2][0] + m[2][1] * p.x + m[2][2] * p.y + m[2][3] * p.z;
    for (const PdbAtom& r : rna_atoms) {
      const double d = std::sqrt((x - r.x) * (x - r.x) + (y - r.y) * (y - r.y) + (z - r.z) * (z - r.z));
      if (d < 15) e += std::floor(2 * d) + 1;
    }
  }
  return e;
}

std::string matrix_lines(const double m[3][4]) {
  std::string s;
  char line[200];
  for (int k = 0; k < 3; ++k) {
    snprintf(line, sizeof line, " %.17g %.17g %.17g %.17g\n", m[k][0], m[k][1], m[k][2], m[k][3]);
    s += line;
  }
  return s;
}

const double identity_transform[3][4] = {{0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
const char* identity_lines = " 0 1 0 0\n 0 0 1 0\n 0 0 0 1\n";
// 90 degrees about z, then (1, -2, 0.5): (x, y, z) -> (1 - y, x - 2, z + 0.5).
const double turn_transform[3][4] = {{1, 0, -1, 0}, {-2, 1, 0, 0}, {0.5, 0, 0, 1}};

// Query and template directories with the small complex in them, and the
// driver run in process on a list text.
class Driver : public testing::Test {
 protected:
  void SetUp() override {
    load_prtypes();
    memset(Edis, 0, sizeof Edis);
    for (int p = 0; p < nprotkind; ++p)
      for (int n = nprotkind; n < nkind; ++n)
        for (int b = 0; b < nbin; ++b) Edis[p][n][b] = Edis[n][p][b] = b + 1;
    qdir = temp_dir();
    tdir = temp_dir();
    write_file(qdir + "q.pdb", pdb_text(protein_atoms));
    write_file(qdir + "rna.pdb", pdb_text(rna_atoms));  // a query that holds RNA
    write_file(tdir + "t1.pdb", pdb_text(rna_atoms));
    write_file(tdir + "prot.pdb", pdb_text(protein_atoms));  // a template without RNA
  }
  void TearDown() override { memset(Edis, 0, sizeof Edis); }

  // Runs the list; returns standard output, fills err with standard error.
  std::string run_list(const std::string& list, std::string* err = nullptr) {
    FILE* in = text_stream(list);
    FILE* out = tmpfile();
    testing::internal::CaptureStderr();
    scorelist(in, "list.txt", tdir, qdir, out);
    const std::string e = testing::internal::GetCapturedStderr();
    if (err) *err = e;
    fclose(in);
    rewind(out);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, out)) > 0) s.append(buf, n);
    fclose(out);
    return s;
  }

  // What scorelist does with the list, in a child that must end with status 1.
  void expect_fatal(const std::string& list, const std::string& message) {
    // Built in steps: GCC 12 sees a false overlap in "^" + std::string&&.
    std::string pattern = "^";
    pattern += escape_regex(message);
    pattern += '$';
    EXPECT_EXIT(
        {
          FILE* in = text_stream(list);
          scorelist(in, "list.txt", tdir, qdir, tmpfile());
          exit(0);
        },
        ExitedWithCode(1), pattern);
  }

  std::string qdir, tdir;
};

std::string energy_text(double e) {
  char buf[64];
  snprintf(buf, sizeof buf, "%.1f", e);
  return buf;
}

}  // namespace

TEST_F(Driver, ScoresRecordsThatReachTheThreshold) {
  const std::string list = std::string("q.pdb t1.pdb 10 10 0.400 x\n") + identity_lines +
                           "q.pdb /far/away/t1.pdb 10 10 0.401\n" + identity_lines +
                           "q.pdb dir/t1.pdb 10 10 0.40149 more fields\n" + matrix_lines(turn_transform) +
                           "q.pdb t1.pdb 10 10 nan\n" + identity_lines +
                           "q.pdb t1.pdb 10 10 0.2\n" + identity_lines;
  std::string err;
  const std::string out = run_list(list, &err);
  EXPECT_EQ(err, "");
  const std::string e0 = energy_text(hand_energy(protein_atoms, identity_transform));
  const std::string e1 = energy_text(hand_energy(protein_atoms, turn_transform));
  EXPECT_NE(e0, e1);
  EXPECT_EQ(out, "t1.pdb 0.401 " + e0 + "\nt1.pdb 0.401 " + e1 + "\n");
}

TEST_F(Driver, StrayLinesMissingQueriesAndBlankLines) {
  const std::string h1 = "q.pdb t1.pdb 10 10 0.9\n";
  const std::string list = std::string(" 0 1 0 0\n") +  // before any header
                           h1 + identity_lines + " 0 0 0 1\n" +  // a fourth matrix line
                           "\n\t \n" + "missing.pdb t1.pdb 10 10 0.9\n" + identity_lines +
                           "q.pdb t1.pdb 10 10 0.5\r\n" + " 0 1 0 0\r\n 0 0 1 0\r\n 0 0 0 1\r\n";
  std::string err;
  const std::string out = run_list(list, &err);
  const std::string e = energy_text(hand_energy(protein_atoms, identity_transform));
  EXPECT_EQ(out, "t1.pdb 0.900 " + e + "\nt1.pdb 0.500 " + e + "\n");
  EXPECT_EQ(err, "warning: warning: " + h1 + "Warning, Fail to open file: " + qdir + "missing.pdb\n");
}

// A query without a residue of the type library is reported like one that
// cannot be opened, its record skipped; the records around it are scored.
TEST_F(Driver, QueryWithoutKnownResiduesIsSkipped) {
  const std::string cases[] = {
      "",
      "\n\n",
      "garbage\n\x01\x02\xff\n",
      "HETATM    1  CA  ALA A   1       1.000   2.000   3.000\n",
      "ATOM      1  CA  XYZ A   1       1.000   2.000   3.000\n",
      std::string("\xff\xfe" "A\0T\0O\0M\0", 10),  // UTF-16
  };
  const std::string ok = std::string("q.pdb t1.pdb 10 10 0.9\n") + identity_lines;
  const std::string e = energy_text(hand_energy(protein_atoms, identity_transform));
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    write_file(qdir + "bad.pdb", text);
    std::string err;
    const std::string out = run_list(ok + "bad.pdb t1.pdb 10 10 0.9\n" + identity_lines + ok, &err);
    EXPECT_EQ(out, "t1.pdb 0.900 " + e + "\nt1.pdb 0.900 " + e + "\n");
    const std::string want = "no protein residue in query " + qdir + "bad.pdb\n";
    ASSERT_GE(err.size(), want.size());
    EXPECT_EQ(err.substr(err.size() - want.size()), want);  // after the reader's own messages
  }
}

TEST_F(Driver, LongLinesAndFieldsAreReadWhole) {
  // A query path of 150 characters in a header line of more than 300.
  std::string sub;
  for (int i = 0; i < 10; ++i) sub += "directory" + std::to_string(10 + i) + "/";
  const std::string query = sub + std::string(150 - sub.size() - 4, 'q') + ".pdb";
  ASSERT_EQ(query.size(), 150u);
  write_file(qdir + query, pdb_text(protein_atoms));
  const std::string tpl = std::string(120, 'x') + "/t1.pdb";
  const std::string header = query + " " + tpl + " 10 10 0.75 " + std::string(60, 'z') + "\n";
  ASSERT_GT(header.size(), 300u);
  const std::string matrix = " 0 1 0 0" + std::string(200, ' ') + "\n 0 0 1 0\n 0 0 0 1\n";
  EXPECT_EQ(run_list(header + matrix), "t1.pdb 0.750 " + energy_text(hand_energy(protein_atoms, identity_transform)) + "\n");
}

TEST_F(Driver, MatrixLinesReadAsStreamExtraction) {
  // Signs, exponents and text after the fourth number; all give the turn.
  const std::string list = "q.pdb t1.pdb 10 10 0.9\n"
                           " +1.0 0e0 -1 .0\n"
                           "\t-2 1.0E+00 0 0 12 junk\n"
                           " 5e-1 0 0 1.0x\n";
  EXPECT_EQ(run_list(list), "t1.pdb 0.900 " + energy_text(hand_energy(protein_atoms, turn_transform)) + "\n");
}

TEST_F(Driver, FatalRecords) {
  const std::string ok = std::string("q.pdb t1.pdb 10 10 0.9\n") + identity_lines;
  struct Case {
    std::string list, message;
  };
  const Case cases[] = {
      {ok + "rna.pdb t1.pdb 10 10 0.9\n" + identity_lines, "RNA exists in pdb " + qdir + "rna.pdb\n"},
      {ok + "q.pdb prot.pdb 10 10 0.9\n" + identity_lines, "no RNA in pdb " + tdir + "prot.pdb\n"},
      {ok + "q.pdb nothere.pdb 10 10 0.9\n" + identity_lines,
       "Warning, Fail to open file: " + tdir + "nothere.pdb\nno RNA in pdb " + tdir + "nothere.pdb\n"},
      {ok + "q.pdb t1.pdb 10 10 0.9\n0 1 0 0\n 0 0 1 0\n 0 0 0 1\n", "wrong file: 0 1 0 0\n\n"},
      // A record below the threshold is checked as well.
      {ok + "q.pdb t1.pdb 10 10 0.1\n 0 1 0 0\n 0 0 1\n 0 0 0 1\n",
       "list.txt:7: expected a matrix line of four numbers (translation, then a row of the"
       " rotation):  0 0 1\n"},
      {ok + "q.pdb t1.pdb 10 10 0.9\n 0 1 0 0\n 0 0 1 0\n 0 0 0 x\n",
       "list.txt:8: expected a matrix line of four numbers (translation, then a row of the"
       " rotation):  0 0 0 x\n"},
      {ok + "q.pdb t1.pdb 10 10 0.9\n 0 1 0 0\n 0 0 1 0\n",
       "list.txt:8: the list ends inside the record of line 5: expected three matrix lines after"
       " its header\n"},
      {ok + "q.pdb t1.pdb 10 10\n" + identity_lines,
       "list.txt:5: expected a header line of at least five fields (query, template, two more,"
       " TM-score): q.pdb t1.pdb 10 10\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    expect_fatal(c.list, c.message);
  }
}

// Line ends: CRLF reads as LF; carriage returns alone (old Mac OS text)
// would read as a few long lines and score what little was read: refused.
TEST_F(Driver, CarriageReturnsAloneAreRefused) {
  auto with_ends = [](const std::string& text, const char* end) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string(end) : std::string(1, c);
    return out;
  };
  write_file(qdir + "q_crlf.pdb", with_ends(pdb_text(protein_atoms), "\r\n"));
  write_file(tdir + "t_crlf.pdb", with_ends(pdb_text(rna_atoms), "\r\n"));
  write_file(qdir + "q_cr.pdb", with_ends(pdb_text(protein_atoms), "\r"));
  write_file(tdir + "t_cr.pdb", with_ends(pdb_text(rna_atoms), "\r"));
  const std::string ok = std::string("q.pdb t1.pdb 10 10 0.9\n") + identity_lines;
  const std::string e = energy_text(hand_energy(protein_atoms, identity_transform));
  EXPECT_EQ(run_list(ok + "q_crlf.pdb t_crlf.pdb 10 10 0.9\n" + identity_lines),
            "t1.pdb 0.900 " + e + "\nt_crlf.pdb 0.900 " + e + "\n");
  const std::string why = " has line ends of carriage returns alone (old Mac OS text); convert them to newlines\n";
  expect_fatal(ok + "q_cr.pdb t1.pdb 10 10 0.9\n" + identity_lines, "Error: " + qdir + "q_cr.pdb" + why);
  expect_fatal(ok + "q.pdb t_cr.pdb 10 10 0.9\n" + identity_lines, "Error: " + tdir + "t_cr.pdb" + why);
}

namespace {

// Potential files in the layout of the loader: 30 blocks of a header and 253
// rows of 253 counts, a header and 30 background rows.
template <class Count>
std::string potential_file(Count count) {
  std::string s;
  for (int b = 0; b < nbin; ++b) {
    s += "bin " + std::to_string(b) + ": counts\n";
    for (int r = 0; r < nkind; ++r) {
      for (int c = 0; c < nkind; ++c) {
        s += std::to_string(count(b, r, c));
        s += c + 1 < nkind ? ' ' : '\n';
      }
    }
  }
  s += "background\n";
  for (int b = 0; b < nbin; ++b)
    for (int k = 0; k < nkind; ++k) s += k + 1 < nkind ? "0 " : "0\n";
  return temp_file(s);
}

// Every count 1: every protein-nucleotide pair then has the energy
// 0.01 * 1.81 * ln(m / 14.75) in the bin of midpoint m, whatever its kinds
// (the weights, the pooled distribution and the sum cancel in the shift that
// makes bin 29 zero).
const std::string& uniform_potential() {
  static const std::string path = potential_file([](int, int, int) { return 1; });
  return path;
}

// Counts that differ from kind to kind and bin to bin.
const std::string& varied_potential() {
  static const std::string path =
      potential_file([](int b, int r, int c) { return (b * 7 + r * 13 + c * 29) % 11; });
  return path;
}

std::string rnascore() { return std::string(RNA_BIN_DIR) + "scoring/rnascore"; }

std::string command(const std::string& args) { return "DATADIR=" RNA_DATA_DIR " " + rnascore() + " " + args; }

}  // namespace

class Command : public Driver {
 protected:
  void SetUp() override {
    Driver::SetUp();
    ASSERT_TRUE(std::filesystem::exists(rnascore())) << "build rnascore first";
  }
};

TEST_F(Command, UsageAndStartUpFailures) {
  std::string out, err;
  EXPECT_EQ(run(command("a b c"), &out, &err), 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "Usage: " + rnascore() + " torve_RNA RNA_tpl TMfile Qpdbdir\n");

  const std::string missing = tdir + "no-list.txt";
  EXPECT_EQ(run(command(uniform_potential() + " " + tdir + " " + missing + " " + qdir), &out, &err), 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "Warning, Fail to open file: " + missing + "\n");

  const std::string list = temp_file("");
  const std::string nodata = temp_dir();
  EXPECT_EQ(run("DATADIR=" + nodata + " " + rnascore() + " " + uniform_potential() + " " + tdir + " " +
                    list + " " + qdir,
                &out, &err),
            1);
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("Warning, Fail to open file: " + nodata + "aminorna.dat\n"), std::string::npos) << err;

  // A list that opens but cannot be read is not an empty list.
  EXPECT_EQ(run(command(uniform_potential() + " " + tdir + " " + nodata + " " + qdir), &out, &err), 1);
  EXPECT_EQ(err, "Error: cannot read " + nodata + ": Is a directory\n");

  // An empty list scores nothing and succeeds.
  EXPECT_EQ(run(command(uniform_potential() + " " + tdir + " " + list + " " + qdir), &out, &err), 0);
  EXPECT_EQ(out + err, "");
  // An override that is no number is refused before anything is scored.
  EXPECT_EQ(run("TORVE_ALPHA=abc " + command(uniform_potential() + " " + tdir + " " + list + " " + qdir), &out, &err),
            1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "rnascore: TORVE_ALPHA is \"abc\", which is not a finite number; set it to one or unset it\n");
}

TEST_F(Command, EnergyOfAUniformPotentialByHand) {
  const std::string list =
      temp_file(std::string("q.pdb t1.pdb 10 10 0.8\n") + identity_lines + "q.pdb t1.pdb 10 10 0.7\n" +
                matrix_lines(turn_transform) + "q.pdb prot.pdb 10 10 0.6\n" + identity_lines +
                "q.pdb t1.pdb 10 10 0.5\n" + identity_lines);
  std::string out, err;
  EXPECT_EQ(run(command(uniform_potential() + " " + tdir + " " + list + " " + qdir), &out, &err), 1);
  EXPECT_EQ(err, "no RNA in pdb " + tdir + "prot.pdb\n");

  // The lines printed before the run stopped stay; their energies by hand.
  std::istringstream lines(out);
  const double* transforms[] = {&identity_transform[0][0], &turn_transform[0][0]};
  const char* tms[] = {"0.800", "0.700"};
  for (int r = 0; r < 2; ++r) {
    SCOPED_TRACE(r);
    const auto m = reinterpret_cast<const double(*)[4]>(transforms[r]);
    double expected = 0;
    for (const PdbAtom& p : protein_atoms) {
      const double x = m[0][0] + m[0][1] * p.x + m[0][2] * p.y + m[0][3] * p.z;
      const double y = m[1][0] + m[1][1] * p.x + m[1][2] * p.y + m[1][3] * p.z;
      const double z = m[2][0] + m[2][1] * p.x + m[2][2] * p.y + m[2][3] * p.z;
      for (const PdbAtom& a : rna_atoms) {
        const double d = std::sqrt((x - a.x) * (x - a.x) + (y - a.y) * (y - a.y) + (z - a.z) * (z - a.z));
        if (d < 15) expected += 0.0181 * std::log((std::floor(2 * d) + 0.5) / 29.5);
      }
    }
    std::string name, tm;
    double energy = 1;
    ASSERT_TRUE(lines >> name >> tm >> energy);
    EXPECT_EQ(name, "t1.pdb");
    EXPECT_EQ(tm, tms[r]);
    EXPECT_NEAR(energy, expected, 0.05 + 1e-9);
    EXPECT_LT(expected, -0.5);
  }
  std::string rest;
  EXPECT_FALSE(lines >> rest);
}

TEST_F(Command, FailedWriteIsAnError) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  std::string records;
  for (int i = 0; i < 300; ++i) records += std::string("q.pdb t1.pdb 10 10 0.9\n") + identity_lines;
  const std::string list = temp_file(records);
  std::string err;
  EXPECT_EQ(run("{ " + command(uniform_potential() + " " + tdir + " " + list + " " + qdir) + " >/dev/full; }",
                nullptr, &err),
            1);
  EXPECT_EQ(err, "Error: cannot write to standard output: No space left on device\n");
}

// A real complex split into a query protein and a template RNA: with the
// identity its energy is that of the complex read whole, and a protein turned
// away and brought back by the inverse transform scores the same.
TEST_F(Command, SplitComplexScoresAsTheWhole) {
  if (!have_prdb()) GTEST_SKIP() << "the shared complexes (prdb288) are not present";
  const std::string whole = prdb_path("1ASY.pdb");
  std::ifstream in(whole);
  std::string protein, rna, turned, line;
  // Turn by 40 degrees about (1, 2, 2)/3 and shift by (30, -12, 7.5).
  const double c = std::cos(40 * M_PI / 180), s = std::sin(40 * M_PI / 180), t = 1 - c;
  const double u[3] = {1.0 / 3, 2.0 / 3, 2.0 / 3};
  const double R[3][3] = {
      {t * u[0] * u[0] + c, t * u[0] * u[1] - s * u[2], t * u[0] * u[2] + s * u[1]},
      {t * u[0] * u[1] + s * u[2], t * u[1] * u[1] + c, t * u[1] * u[2] - s * u[0]},
      {t * u[0] * u[2] - s * u[1], t * u[1] * u[2] + s * u[0], t * u[2] * u[2] + c}};
  const double shift[3] = {30, -12, 7.5};
  while (std::getline(in, line)) {
    if (line.compare(0, 4, "ATOM") != 0 || line.size() < 54) continue;
    std::string name = line.substr(17, 3);
    name.erase(0, name.find_first_not_of(' '));
    name.erase(name.find_last_not_of(' ') + 1);
    if (name.size() < 3) {
      rna += line + "\n";
      continue;
    }
    protein += line + "\n";
    const double x[3] = {std::stod(line.substr(30, 8)), std::stod(line.substr(38, 8)),
                         std::stod(line.substr(46, 8))};
    char coords[40];
    double y[3];
    for (int k = 0; k < 3; ++k) y[k] = shift[k] + R[k][0] * x[0] + R[k][1] * x[1] + R[k][2] * x[2];
    snprintf(coords, sizeof coords, "%9.4f %9.4f %9.4f", y[0], y[1], y[2]);
    turned += line.substr(0, 30) + coords + "\n";
  }
  ASSERT_FALSE(protein.empty());
  ASSERT_FALSE(rna.empty());
  write_file(qdir + "1ASY_protein.pdb", protein);
  write_file(qdir + "1ASY_turned.pdb", turned);
  write_file(tdir + "1ASY.pdb", rna);
  double back[3][4];  // the inverse: x = R^T (y - shift)
  for (int k = 0; k < 3; ++k) {
    back[k][0] = -(R[0][k] * shift[0] + R[1][k] * shift[1] + R[2][k] * shift[2]);
    for (int j = 0; j < 3; ++j) back[k][j + 1] = R[j][k];
  }
  const std::string list = temp_file(std::string("1ASY_protein.pdb templates/1ASY.pdb 490 490 0.95\n") +
                                     identity_lines + "1ASY_turned.pdb 1ASY.pdb 490 490 0.875\n" +
                                     matrix_lines(back));

  for (const std::string& potential : {uniform_potential(), varied_potential()}) {
    SCOPED_TRACE(potential);
    std::string out, err;
    EXPECT_EQ(run(command(potential + " " + tdir + " " + list + " " + qdir), &out, &err), 0) << err;

    // The complex read whole, scored in this process the way rnascore does.
#if defined(__SSE__)
    const unsigned csr = _mm_getcsr();
    _mm_setcsr(csr | 0x8000);
#endif
    testing::internal::CaptureStderr();
    initEobs(potential);
    FILE* f = fopen(whole.c_str(), "r");
    auto m = std::make_unique<Molecule>(f);
    fclose(f);
    testing::internal::GetCapturedStderr();
    ASSERT_GT(m->determineRNA(), 0);
    const std::string e = energy_text(m->score());
#if defined(__SSE__)
    _mm_setcsr(csr);
#endif
    EXPECT_EQ(out, "1ASY.pdb 0.950 " + e + "\n1ASY.pdb 0.875 " + e + "\n");
    EXPECT_NE(e, "0.0");
  }
}
