// The pair potential: reading the count file, turning counts into energies,
// writing counts back out.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <vector>

#include "common/escape.h"
#include "scoring/potential.h"
#include "testutil.h"

namespace {

using testing::Eq;
using testing::ExitedWithCode;

// One count of a potential file: number col of row row in the block of bin.
struct Cell {
  int bin, row, col;
  int32_t count;
};

constexpr int block_lines = 1 + nkind;
constexpr int background_header = nbin * block_lines;  // 0-based line index

int row_line(int bin, int row) { return bin * block_lines + 1 + row; }  // 0-based
int background_line(int bin) { return background_header + 1 + bin; }

std::string row_text(const std::vector<int32_t>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ' ';
    s += std::to_string(v[i]);
  }
  return s + "\n";
}

// The lines of a potential file (each with its line end) holding zeros except
// for the given counts; background cells use row as the bin and col as the kind.
std::vector<std::string> potential_lines(const std::vector<Cell>& cells,
                                         const std::vector<Cell>& background = {}) {
  std::vector<std::vector<int32_t>> rows(nbin * block_lines + 1 + nbin,
                                         std::vector<int32_t>(nkind, 0));
  for (const Cell& c : cells) rows[row_line(c.bin, c.row)][c.col] = c.count;
  for (const Cell& c : background) rows[background_line(c.row)][c.col] = c.count;
  std::vector<std::string> lines(rows.size());
  const std::string zero = row_text(std::vector<int32_t>(nkind, 0));
  for (size_t i = 0; i < rows.size(); ++i) {
    const bool nonzero = std::any_of(rows[i].begin(), rows[i].end(), [](int32_t x) { return x; });
    lines[i] = nonzero ? row_text(rows[i]) : zero;
  }
  for (int b = 0; b < nbin; ++b) lines[b * block_lines] = "block " + std::to_string(b) + ": counts\n";
  lines[background_header] = "background\n";
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l;
  return s;
}

std::string potential_file(const std::vector<std::string>& lines) { return temp_file(joined(lines)); }

std::string stderr_of(const std::function<void()>& f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

std::unique_ptr<PotentialCounts> read_counts(const std::string& path, std::string* err = nullptr) {
  auto c = std::make_unique<PotentialCounts>();
  const std::string e = stderr_of([&] { read_potential(path, *c); });
  if (err) *err = e;
  return c;
}

class Potential : public testing::Test {
 protected:
  void SetUp() override {
    unsetenv("TORVE_ALPHA");
    unsetenv("TORVE_BETA");
    ALPHA = 1.81;
    BETA = 0.4;
  }
  void TearDown() override { SetUp(); }
};

// A small table whose energies can be worked out by hand. The only contacts
// between the classes are those of protein kind 0 with nucleotide kind 167:
// 4b in row 167 and b in row 0, 5b together, in every bin b but bin 0.
std::vector<Cell> hand_cells() {
  std::vector<Cell> cells;
  for (int b = 1; b < nbin; ++b) {
    cells.push_back({b, 167, 0, 4 * b});
    cells.push_back({b, 0, 167, b});
  }
  cells.push_back({2, 5, 9, 4});      // protein-protein, one order ...
  cells.push_back({2, 9, 5, 6});      // ... and the other
  cells.push_back({10, 170, 200, 7});  // nucleotide-nucleotide
  cells.push_back({4, 0, 0, 3});       // same kind: counts for kind 0, never stored
  cells.push_back({12, 1, 0, 20});     // more protein contacts of kind 0
  return cells;
}
std::vector<Cell> hand_background() {
  std::vector<Cell> bg;
  for (int b = 0; b < nbin; ++b) {
    bg.push_back({0, b, 0, 100});
    bg.push_back({0, b, 167, 50});
  }
  return bg;
}

// The energies of kinds 0 and 167 in every bin, from the definition.
std::vector<double> hand_energies(double alpha, double beta) {
  double H[nbin], sum_h = 0;
  for (int b = 0; b < nbin; ++b) sum_h += H[b] = std::pow(0.25 + 0.5 * b, alpha);
  const double pooled = 5.0 * (29 * 30 / 2);  // all interface contacts
  const double S = pooled + 75;
  std::vector<double> e(nbin);
  for (int b = 0; b < nbin; ++b) {
    if (b == 0) {  // nothing observed, no pseudo-counts: the fixed 0.2
      e[b] = 0.2;
      continue;
    }
    const double c = 5.0 * b;
    const double P0 = (b == 4 ? 3 : 0) + (b == 12 ? 20 : 0);
    const double w0 = std::pow(c / (100 + P0 + c), beta);
    const double w167 = std::pow(c / (50 + c), beta);
    const double E = c + 75 * c / pooled;
    e[b] = std::min(-0.01 * std::log(E / (w0 * S * w167) / (H[b] / sum_h)), 0.1);
  }
  const double last = e[nbin - 1];
  for (double& x : e) x = std::min(0.1, x - last);
  return e;
}

void expect_profile_near(int p, int n, const std::vector<double>& want) {
  for (int b = 0; b < nbin; ++b) {
    SCOPED_TRACE(b);
    EXPECT_NEAR(Edis[p][n][b], want[b], 1e-13);
  }
}

}  // namespace

TEST_F(Potential, EnergiesOfAHandTable) {
  const std::string path = potential_file(potential_lines(hand_cells(), hand_background()));
  EXPECT_EQ(stderr_of([&] { initEobs(path); }), "");
  expect_profile_near(0, 167, hand_energies(1.81, 0.4));

  // Counts of the same class are kept, both orders added up; same-kind entries stay 0.
  EXPECT_EQ(Edis[5][9][2], 10.0);
  EXPECT_EQ(Edis[9][5][2], 10.0);
  EXPECT_EQ(Edis[170][200][10], 7.0);
  EXPECT_EQ(Edis[200][170][10], 7.0);
  EXPECT_EQ(Edis[0][1][12], 20.0);
  EXPECT_EQ(Edis[0][0][4], 0.0);

  // A pair never observed (weights 1, as neither kind meets the other class
  // in any bin) lives on the pseudo-counts alone: -0.01 ln(G/H), shifted.
  {
    double H[nbin], sum_h = 0;
    for (int b = 0; b < nbin; ++b) sum_h += H[b] = std::pow(0.25 + 0.5 * b, 1.81);
    std::vector<double> want(nbin);
    for (int b = 0; b < nbin; ++b)
      want[b] = b == 0 ? 0.2 : std::min(-0.01 * std::log((5.0 * b / 2175) / (H[b] / sum_h)), 0.1);
    const double last = want[nbin - 1];
    for (double& x : want) x = std::min(0.1, x - last);
    expect_profile_near(1, 168, want);
  }

  for (int p = 0; p < nprotkind; ++p)
    for (int n = nprotkind; n < nkind; ++n) {
      ASSERT_EQ(Edis[p][n][nbin - 1], 0.0) << p << " " << n;
      for (int b = 0; b < nbin; ++b) {
        ASSERT_LE(Edis[p][n][b], 0.1) << p << " " << n << " " << b;
        ASSERT_EQ(Edis[p][n][b], Edis[n][p][b]) << p << " " << n << " " << b;
      }
    }
}

TEST_F(Potential, EnvironmentOverrides) {
  const std::string path = potential_file(potential_lines(hand_cells(), hand_background()));
  setenv("TORVE_ALPHA", "2", 1);
  EXPECT_EQ(stderr_of([&] { initEobs(path); }), "using alpha: 2.000000\n");
  EXPECT_EQ(ALPHA, 2.0);
  EXPECT_EQ(BETA, 0.4);
  expect_profile_near(0, 167, hand_energies(2, 0.4));

  setenv("TORVE_BETA", " 0.25 ", 1);
  EXPECT_EQ(stderr_of([&] { initEobs(path); }), "using alpha: 2.000000\nusing beta: 0.250000\n");
  expect_profile_near(0, 167, hand_energies(2, 0.25));
  unsetenv("TORVE_ALPHA");
  unsetenv("TORVE_BETA");
}

// A value that is not one finite number would be read as 0 (or as NaN) and
// turn every energy around: refused, naming the variable.
TEST_F(Potential, EnvironmentValuesThatAreNoNumbersAreFatal) {
  const std::string path = potential_file(potential_lines(hand_cells(), hand_background()));
  for (const char* var : {"TORVE_ALPHA", "TORVE_BETA"})
    for (const char* value : {"abc", "", "0.25 and more", "nan", "inf", "1e999", "2\n3"}) {
      SCOPED_TRACE(std::string(var) + "=" + value);
      setenv(var, value, 1);
      EXPECT_EXIT(initEobs(path), ExitedWithCode(1),
                  Eq(std::string(program_invocation_short_name) + ": " + std::string(var) + " is \"" + escape_name(value) +
                                    "\", which is not a finite number; set it to one or unset it\n"));
      unsetenv(var);
    }
}

// Numbers are read as stream extraction of a double reads them, up to the
// first text that is none, and truncated toward zero.
TEST(ScanCounts, ReadsAsStreamExtraction) {
  struct Case {
    const char* text;
    std::vector<int32_t> want;  // the values read; 0 where a value does not fit
    int bad = -1;               // index of the first value that does not fit
  };
  const Case cases[] = {
      {"3.7 -0.5 -3.7 +12", {3, 0, -3, 12}},
      {"1e3 1E+2 25e-1 .5 5. 007", {1000, 100, 2, 0, 5, 7}},
      {" \t12\r\v\f 13\n", {12, 13}},
      {"", {}},
      {"   \n", {}},
      {"1e 5", {}},   // an exponent without digits: no number
      {"2 1e+", {2}},
      {"- 4", {}},
      {"+", {}},
      {". 4", {}},
      {"8 .e1", {8}},
      {"0x1A 9", {0}},  // "0", then "x1A" is no number
      {"12abc 5", {12}},
      {"12,5", {12}},
      {"1.2.3", {1, 0}},  // 1.2, then .3
      {"4-5+6", {4, -5, 6}},
      {"1e5.5", {100000, 0}},
      {"2e1e1", {20}},
      {"inf 3", {}},
      {"nan 3", {}},
      {"7 1e400 3", {7}},  // overflow fails the extraction
      {"1e-400 2", {0, 2}},  // underflow reads as zero
      {"2147483647 -2147483648 2147483647.9", {2147483647, -2147483647 - 1, 2147483647}},
      {"1 2147483648", {1, 0}, 1},
      {"-2147483649 1", {0, 1}, 0},
      {"3e9", {0}, 0},
      {"2147483647.9999999999", {0}, 0},  // rounds to 2^31
      {"0.99999999999999999999", {1}},     // rounds to 1
      {"1234567890 0000000000123", {1234567890, 123}},
      {"-0 +0 -.9", {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int32_t out[8] = {};
    const char* bad = nullptr;
    const int n = scan_counts(c.text, out, 8, &bad);
    ASSERT_EQ(n, static_cast<int>(c.want.size()));
    EXPECT_EQ(std::vector<int32_t>(out, out + n), c.want);
    if (c.bad < 0) {
      EXPECT_EQ(bad, nullptr);
    } else {
      ASSERT_NE(bad, nullptr);
      EXPECT_EQ(std::string(bad).substr(0, 2), std::string(c.text).substr(bad - c.text, 2));
    }
  }
}

namespace {
// Stream extraction itself, the definition scan_counts must match.
int by_stream(const std::string& text, std::vector<int32_t>& out, bool& bad, int cap) {
  std::istringstream in(text);
  double d;
  int n = 0;
  bad = false;
  out.clear();
  while (in >> d) {
    if (n < cap) {
      const bool fits = d > -2147483649.0 && d < 2147483648.0;
      out.push_back(fits ? static_cast<int32_t>(d) : 0);
      bad = bad || !fits;
    }
    ++n;
  }
  return n;
}
}  // namespace

TEST(ScanCounts, AgreesWithStreamExtractionOnRandomText) {
  std::mt19937 gen(7);
  auto pick = [&](const char* set) { return set[gen() % strlen(set)]; };
  auto digits = [&](int maxn) {
    std::string s;
    for (int i = gen() % (maxn + 1); i > 0; --i) s += pick("0123456789");
    return s;
  };
  for (int it = 0; it < 30000; ++it) {
    std::string text;
    if (it % 3 == 0) {  // arbitrary characters of numbers and their neighbours
      for (int i = gen() % 24; i > 0; --i) text += pick("0123456789.eE+- \t\nx");
    } else {  // number-like tokens
      for (int t = gen() % 6; t > 0; --t) {
        if (gen() % 3 == 0) text += pick("+-");
        text += digits(it % 3 == 1 ? 4 : 12);
        if (gen() % 2) {
          text += '.';
          text += digits(6);
        }
        if (gen() % 3 == 0) {
          text += pick("eE");
          if (gen() % 2) text += pick("+-");
          text += digits(3);
        }
        text += gen() % 8 ? " " : (gen() % 2 ? "x" : "");
      }
    }
    SCOPED_TRACE(text);
    std::vector<int32_t> want;
    bool want_bad;
    const int want_n = by_stream(text, want, want_bad, 8);
    int32_t out[8];
    const char* bad;
    const int n = scan_counts(text.c_str(), out, 8, &bad);
    ASSERT_EQ(n, want_n);
    ASSERT_EQ(std::vector<int32_t>(out, out + std::min(n, 8)), want);
    ASSERT_EQ(bad != nullptr, want_bad);
  }
}

// Rows with a wrong number of values are reported and read as far as they go.
TEST_F(Potential, RowsOfTheWrongLength) {
  auto lines = potential_lines({{3, 7, 0, 11}}, {{0, 4, 2, 9}});
  std::string short_row = row_text(std::vector<int32_t>(nkind - 1, 2));
  std::vector<int32_t> longer(nkind + 1, 3);
  longer[nkind] = 2147483647;  // past the last value that is stored: not even checked
  longer.push_back(-5);
  const std::string long_row = row_text(longer);
  const std::string text_row = "1 2 x 3\n";
  const std::string bg_row = "4 5\n";
  lines[row_line(0, 1)] = short_row;
  lines[row_line(0, 2)] = long_row;
  lines[row_line(3, 7)] = "11 12 end\n";
  lines[background_line(4)] = bg_row;
  std::string err;
  auto c = read_counts(potential_file(lines), &err);
  EXPECT_EQ(err, "Edis:" + short_row + "\n" + "Edis:" + long_row + "\n" + "Edis:11 12 end\n\n" +
                     "Nobs0:" + bg_row + "\n");
  EXPECT_EQ(c->nobs[0][1][0], 2);
  EXPECT_EQ(c->nobs[nkind - 2][1][0], 2);
  EXPECT_EQ(c->nobs[nkind - 1][1][0], 0);  // not supplied
  EXPECT_EQ(c->nobs[nkind - 1][2][0], 3);
  EXPECT_EQ(c->nobs[0][7][3], 11);
  EXPECT_EQ(c->nobs[1][7][3], 12);
  EXPECT_EQ(c->nobs[2][7][3], 0);
  EXPECT_EQ(c->nobs0[0][4], 4);
  EXPECT_EQ(c->nobs0[1][4], 5);
  EXPECT_EQ(c->nobs0[2][4], 0);
}

// A header line of more than 119 characters is read in two pieces; the second
// is taken as the first row of the block, and every later line moves down by
// one, until a row line is read where a header should be.
TEST_F(Potential, LongHeaderLineComesBackAsARow) {
  auto lines = potential_lines({});
  const std::string tail(38, 'x');
  lines[0] = "bin 0: " + std::string(112, 'x') + tail + "\n";
  const std::string path = potential_file(lines);
  // The row taken as the next header is itself read only to its 119th character.
  const std::string want =
      "Edis:" + tail + "\n\n" + "Error, " + lines[row_line(0, nkind - 1)].substr(0, 119) + "\n";
  EXPECT_EXIT(initEobs(path), ExitedWithCode(1), Eq(want));

  // A colon after the 119th character is not seen.
  lines[0] = std::string(119, 'y') + ": late colon\n";
  EXPECT_EXIT(initEobs(potential_file(lines)), ExitedWithCode(1), Eq("Error, " + std::string(119, 'y') + "\n"));
}

// A row line of more than 5999 characters is read in two pieces, the second
// taken as the next row. Nothing after the last row needed is read.
TEST_F(Potential, LongRowLineComesBackAsTheNextRow) {
  auto lines = potential_lines({});
  const std::string ones = row_text(std::vector<int32_t>(nkind, 1));
  const std::string rest = std::string(506, ' ') + "5 6\n";
  lines[background_line(0)] = ones.substr(0, ones.size() - 1) + std::string(5999 - (ones.size() - 1), ' ') + rest;
  lines[background_line(1)] = "7\n";
  lines[background_line(nbin - 1)] = "never read\n";
  const std::string path = temp_file(joined(lines) + "trailing text\n");
  std::string err;
  auto c = read_counts(path, &err);
  EXPECT_EQ(err, "Nobs0:" + rest + "\n" + "Nobs0:7\n\n");
  EXPECT_EQ(c->nobs0[0][0], 1);
  EXPECT_EQ(c->nobs0[nkind - 1][0], 1);
  EXPECT_EQ(c->nobs0[0][1], 5);
  EXPECT_EQ(c->nobs0[1][1], 6);
  EXPECT_EQ(c->nobs0[2][1], 0);
  EXPECT_EQ(c->nobs0[0][2], 7);  // the file's row 1, one row down
}

TEST_F(Potential, HeaderWithoutColonIsFatal) {
  auto lines = potential_lines({});
  lines[3 * block_lines] = "block three\n";
  EXPECT_EXIT(initEobs(potential_file(lines)), ExitedWithCode(1), Eq("Error, block three\n\n"));
}

TEST_F(Potential, UnreadableFileIsFatal) {
  const std::string path = temp_dir() + "missing.txt";
  EXPECT_EXIT(initEobs(path), ExitedWithCode(1), Eq("Warning, Fail to open file: " + path + "\n"));
}

TEST_F(Potential, FileEndingEarlyIsFatal) {
  const auto lines = potential_lines({});
  struct Case {
    int keep;  // lines kept
    std::string msg;
  };
  const Case cases[] = {
      {0, "the file ends after line 0, where the header of the block of bin 0 was expected"},
      {1, "the file ends after line 1, where the row of kind 0 in the block of bin 0 was expected"},
      {row_line(3, 100), "the file ends after line 863, where the row of kind 100 in the block of bin 3 was expected"},
      {background_header - 1, "the file ends after line 7619, where the row of kind 252 in the block of bin 29 was expected"},
      {background_header, "the file ends after line 7620, where the header of the background rows was expected"},
      {background_line(7), "the file ends after line 7628, where the background row of bin 7 was expected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep);
    const std::string path =
        temp_file(joined(std::vector<std::string>(lines.begin(), lines.begin() + c.keep)));
    EXPECT_EXIT(initEobs(path), ExitedWithCode(1), Eq(path + ": " + c.msg + "\n"));
  }
  // The last row may lack its line end.
  std::string text = joined(potential_lines({{0, 167, 0, 1}}));
  text.pop_back();
  EXPECT_EQ(stderr_of([&] { initEobs(temp_file(text)); }), "");
}

TEST_F(Potential, CountsBeyondThirtyTwoBitsAreRejected) {
  {
    auto lines = potential_lines({});
    lines[row_line(2, 10)] = "0 0 4294967296 0\n";
    const std::string path = potential_file(lines);
    EXPECT_EXIT(initEobs(path), ExitedWithCode(1),
                Eq(path + ":520: count 4294967296 does not fit a 32-bit integer\n"));
  }
  {
    auto lines = potential_lines({});
    lines[background_line(5)] = "-3e10\n";
    const std::string path = potential_file(lines);
    EXPECT_EXIT(initEobs(path), ExitedWithCode(1), Eq(path + ":7627: count -3e10 does not fit a 32-bit integer\n"));
  }
  {
    const std::string path = potential_file(potential_lines({{2, 9, 5, 2147483647}, {2, 5, 9, 1}}));
    EXPECT_EXIT(initEobs(path), ExitedWithCode(1),
                Eq(path + ":519: the counts of kinds 5 and 9 in bin 2 (2147483647 here, 1 on line 515)"
                          " add up past the range of a 32-bit integer\n"));
  }
  {
    // The largest sum that fits is fine.
    const std::string path =
        potential_file(potential_lines({{2, 9, 5, 2147483646}, {2, 5, 9, 1}, {0, 167, 0, 1}}));
    EXPECT_EQ(stderr_of([&] { initEobs(path); }), "");
    EXPECT_EQ(Edis[5][9][2], 2147483647.0);
  }
}

// A file that cannot be a table of contact counts: a negative count anywhere,
// or no contact at all between a protein kind and a nucleotide kind (whatever
// the counts within each class and in the background).
TEST_F(Potential, NegativeOrNoInterfaceCountsAreRefused) {
  struct Case {
    const char* what;
    std::vector<Cell> cells, background;
    std::string message;  // after "PATH"
  };
  const Case cases[] = {
      {"all zero", {}, {}, ": holds no protein-nucleotide contact counts"},
      {"one class only", {{2, 5, 9, 4}, {10, 170, 200, 7}, {4, 0, 0, 3}}, {{0, 3, 0, 100}},
       ": holds no protein-nucleotide contact counts"},
      {"a negative pair count", {{0, 167, 0, 1}, {2, 9, 6, -2147483647 - 1}, {2, 6, 9, 0}}, {},
       ":519: negative count -2147483648"},
      {"negative counts that add up to zero", {{0, 167, 0, 1}, {3, 0, 167, -1}, {3, 167, 0, 1}}, {},
       ":764: negative count -1"},
      {"a negative background count", {{0, 167, 0, 1}}, {{0, 4, 7, -3}}, ":7626: negative count -3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = potential_file(potential_lines(c.cells, c.background));
    EXPECT_EXIT(initEobs(path), ExitedWithCode(1), Eq(path + c.message + "\n"));
  }
  // One protein-nucleotide count is enough, in either order of the pair.
  for (const Cell& one : {Cell{29, 0, 252, 1}, Cell{0, 252, 0, 1}}) {
    const std::string path = potential_file(potential_lines({one}));
    EXPECT_EQ(stderr_of([&] { initEobs(path); }), "");
  }
}

TEST_F(Potential, CountsInMemoryWithSumsBeyondThirtyTwoBitsAreRejected) {
  auto c = std::make_unique<PotentialCounts>();
  c->nobs[200][3][29] = -2147483647 - 1;
  c->nobs[3][200][29] = -1;
  EXPECT_EXIT(counts_to_edis(*c), ExitedWithCode(1),
              Eq("the counts of kinds 3 and 200 in bin 29 (-1 and -2147483648) add up past the range"
                 " of a 32-bit integer\n"));
}

namespace {

// The loading steps as they are defined, on one table Nobs[kind][kind][bin]
// with every sum a double sum in the defined order: the reference the loaded
// table must match bit for bit.
std::vector<double> defined_edis(const PotentialCounts& in, double alpha, double beta) {
  auto at = [](int i, int j, int b) { return (static_cast<size_t>(i) * nkind + j) * nbin + b; };
  std::vector<int32_t> N(&in.nobs[0][0][0], &in.nobs[0][0][0] + nkind * nkind * nbin);
  for (int b = 0; b < nbin; ++b)
    for (int i = 0; i < nkind; ++i)
      for (int j = i + 1; j < nkind; ++j) N[at(i, j, b)] = N[at(j, i, b)] = N[at(i, j, b)] + N[at(j, i, b)];
  std::vector<double> E(nkind * nkind * nbin, 0.0);
  for (int b = 0; b < nbin; ++b)
    for (int i = 0; i < nkind; ++i)
      for (int j = 0; j < nkind; ++j)
        if (i != j) E[at(i, j, b)] = N[at(i, j, b)];
  std::vector<double> W(nkind * nbin);
  for (int t = 0; t < nkind; ++t)
    for (int b = 0; b < nbin; ++b) {
      double P = 0, R = 0;
      for (int k = 0; k < nprotkind; ++k) P += N[at(k, t, b)];
      for (int k = nprotkind; k < nkind; ++k) R += N[at(k, t, b)];
      const double T = in.nobs0[t][b] + P + R;
      const double X = t < nprotkind ? R : P;
      W[t * nbin + b] = X >= 0.1 ? std::pow(X / (T < 1.0 ? 1.0 : T), beta) : 1.0;
    }
  double H[nbin], G[nbin], sum_h = 0, sum_g = 0;
  for (int b = 0; b < nbin; ++b) {
    H[b] = std::pow((b + 0.5) * 0.5, alpha);
    G[b] = 0;
    for (int p = 0; p < nprotkind; ++p)
      for (int n = nprotkind; n < nkind; ++n) G[b] += N[at(p, n, b)];
  }
  for (int b = 0; b < nbin; ++b) sum_h += H[b];
  for (int b = 0; b < nbin; ++b) sum_g += G[b];
  for (int b = 0; b < nbin; ++b) {
    H[b] /= sum_h;
    G[b] /= sum_g;
  }
  for (int p = 0; p < nprotkind; ++p)
    for (int n = nprotkind; n < nkind; ++n) {
      double e[nbin], Eb[nbin], S = 0;
      for (int b = 0; b < nbin; ++b) Eb[b] = E[at(p, n, b)] + 75 * G[b];
      for (int b = 0; b < nbin; ++b) S += Eb[b];
      for (int b = 0; b < nbin; ++b)
        e[b] = Eb[b] == 0 ? 0.2
                          : std::min(-0.01 * std::log(Eb[b] / (W[p * nbin + b] * S * W[n * nbin + b]) / H[b]), 0.1);
      for (int b = 0; b < nbin; ++b) E[at(p, n, b)] = E[at(n, p, b)] = std::min(0.1, e[b] - e[nbin - 1]);
    }
  return E;
}

// Counts shaped like real ones: large within a class, smaller across, growing
// with the bin; zeros for rare kinds; the table not symmetric.
std::unique_ptr<PotentialCounts> random_counts(unsigned seed) {
  auto counts = std::make_unique<PotentialCounts>();
  std::mt19937 gen(seed);
  std::vector<double> abundance(nkind);
  for (double& a : abundance) a = (gen() % 1000) / 1000.0;
  for (int i = 0; i < nkind; ++i)
    for (int j = 0; j < nkind; ++j) {
      const double scale = (i < nprotkind) == (j < nprotkind) ? 1e5 : 3e3;
      for (int b = 0; b < nbin; ++b) {
        const double mean = scale * abundance[i] * abundance[j] * (b + 0.5) * (b + 0.5) / 225;
        counts->nobs[i][j][b] = static_cast<int32_t>(mean * (gen() % 200) / 100);
      }
    }
  for (int k = 0; k < nkind; ++k)
    for (int b = 0; b < nbin; ++b) counts->nobs0[k][b] = gen() % 100000;
  return counts;
}

}  // namespace

// Counts written out and loaded again give back the counts, and the table
// that the definition gives, to the last bit.
TEST_F(Potential, WrittenCountsLoadToTheDefinedTable) {
  auto counts = random_counts(3);
  counts->nobs[4][1][0] = 2147483647;  // extremes survive the text
  counts->nobs[1][4][0] = 0;
  counts->nobs[7][2][3] = -2147483647 - 1;

  const std::string path = temp_file("");
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_TRUE(f);
  EXPECT_TRUE(write_potential(f, *counts));
  fclose(f);
  const std::string text = read_file(path);
  EXPECT_EQ(text.substr(0, text.find('\n')), "bin 0: 0.0-0.5 A");

  std::string err;
  auto back = read_counts(path, &err);
  EXPECT_EQ(err, "");
  EXPECT_EQ(memcmp(back.get(), counts.get(), sizeof(PotentialCounts)), 0);

  // Energies are made of counts that are not negative.
  counts->nobs[7][2][3] = 0;
  f = fopen(path.c_str(), "w");
  ASSERT_TRUE(f);
  EXPECT_TRUE(write_potential(f, *counts));
  fclose(f);
  setenv("TORVE_ALPHA", "1.5", 1);
  setenv("TORVE_BETA", "0.7", 1);
  EXPECT_EQ(stderr_of([&] { initEobs(path); }), "using alpha: 1.500000\nusing beta: 0.700000\n");
  const std::vector<double> want = defined_edis(*counts, 1.5, 0.7);
  EXPECT_EQ(memcmp(want.data(), Edis, sizeof Edis), 0);

  memset(Edis, 0, sizeof Edis);
  counts_to_edis(*counts);
  EXPECT_EQ(memcmp(want.data(), Edis, sizeof Edis), 0);

  auto other = random_counts(4);
  ALPHA = 1.81;
  BETA = 0.4;
  counts_to_edis(*other);
  EXPECT_EQ(memcmp(defined_edis(*other, 1.81, 0.4).data(), Edis, sizeof Edis), 0);
}

TEST_F(Potential, FailedWriteIsReported) {
  FILE* f = fopen("/dev/full", "w");
  if (!f) GTEST_SKIP() << "no /dev/full";
  auto counts = std::make_unique<PotentialCounts>();
  EXPECT_FALSE(write_potential(f, *counts));
  fclose(f);
}
