#include "scoring/potential.h"

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "common/file.h"
#include "common/text.h"
#include "types/restype.h"

double Edis[nkind][nkind][nbin];
double ALPHA = 1.81;
double BETA = 0.4;

namespace {

// The file is read as fgets into these buffers would read it: a line longer
// than the buffer comes back in pieces, each piece taken as the next line.
constexpr int header_buf = 120;
constexpr int row_buf = 6000;
// Rows are scanned eight bytes at a time; the buffer holding them has this
// many readable bytes after the end of every line.
constexpr size_t read_pad = 8;

bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// Decimal order of magnitude of a number text that overflowed or underflowed:
// positive for huge values, not positive for tiny ones.
long magnitude(const char* s, const char* end) {
  if (*s == '+' || *s == '-') ++s;
  long mag = 0;
  bool seen = false;  // a non-zero digit
  bool dot = false;
  for (; s < end && (is_digit(*s) || *s == '.'); ++s) {
    if (*s == '.') {
      dot = true;
    } else if (!seen && *s == '0') {
      if (dot) --mag;
    } else {
      seen = true;
      if (!dot) ++mag;
    }
  }
  if (s < end) {  // the exponent
    ++s;
    const bool neg = *s == '-';
    if (*s == '+' || *s == '-') ++s;
    long e = 0;
    for (; s < end; ++s) e = std::min(e * 10 + (*s - '0'), 1000000000L);
    mag += neg ? -e : e;
  }
  return mag;
}

// One value as stream extraction of a double reads it (sign, digits, one
// decimal point, an exponent only after a digit), starting at p, which is not
// blank. Returns false when the text read is no number or overflows; p is
// moved past the characters the extraction takes in either case.
bool extract(const char*& p, double& v) {
  const char* s = p;
  const char* q = p;
  if (*q == '+' || *q == '-') ++q;
  bool mantissa = false, dot = false, sci = false, expdigit = false;
  for (;;) {
    const char c = *q;
    if (is_digit(c)) {
      mantissa = true;
      expdigit = sci;
      ++q;
    } else if (c == '.' && !dot && !sci) {
      dot = true;
      ++q;
    } else if ((c == 'e' || c == 'E') && !sci && mantissa) {
      sci = true;
      ++q;
      if (*q == '+' || *q == '-') ++q;
    } else {
      break;
    }
  }
  p = q;
  if (!mantissa || (sci && !expdigit)) return false;
  const char* f = *s == '+' ? s + 1 : s;
  const auto r = std::from_chars(f, q, v);
  if (r.ec == std::errc() && r.ptr == q) return true;
  // Out of range: stream extraction fails on overflow and reads underflow as
  // (nearly) zero.
  v = 0;
  return magnitude(s, q) <= 0;
}

// Reads a file in large blocks and hands it out as fgets would.
class LineReader {
 public:
  LineReader(FILE* fp, const std::string& path) : fp_(fp), path_(path), buf_(read_cap + read_pad) {}

  // The next read of at most limit - 1 characters, through the next line end;
  // NUL-terminated until the following call. Null at end of file.
  char* next(int limit, size_t& len) {
    if (held_) *held_ = held_char_, held_ = nullptr;
    const size_t want = limit - 1;
    if (end_ - pos_ < want && !eof_) refill();
    const size_t avail = end_ - pos_;
    if (avail == 0) return nullptr;
    char* s = buf_.data() + pos_;
    const size_t n = std::min(avail, want);
    const char* nl = static_cast<const char*>(memchr(s, '\n', n));
    len = nl ? nl - s + 1 : n;
    pos_ += len;
    if (!continued_) ++lines_;
    line_ = lines_;
    continued_ = !nl;
    held_ = s + len;
    held_char_ = *held_;
    *held_ = '\0';
    return s;
  }

  int lines() const { return lines_; }  // physical lines begun so far
  int line() const { return line_; }    // the physical line the last read is part of

 private:
  static constexpr size_t read_cap = 1 << 20;

  void refill() {
    memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
    const size_t n = fread(buf_.data() + end_, 1, read_cap - end_, fp_);
    end_ += n;
    if (end_ < read_cap) {
      if (ferror(fp_)) die("%s: cannot read: %s\n", path_.c_str(), strerror(errno));
      eof_ = true;
    }
  }

  FILE* fp_;
  const std::string& path_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
  char* held_ = nullptr;
  char held_char_ = 0;
  int lines_ = 0;
  int line_ = 0;
  bool continued_ = false;
};

int token_length(const char* s) {
  int n = 0;
  while (s[n] && !is_space(s[n]) && n < 40) ++n;
  return n;
}

// Character classes of the row scanner.
enum : uint8_t { other_char, space_char, digit_char, number_char /* . e E: a number may go on */ };
struct CharClass {
  uint8_t of[256] = {};
  constexpr CharClass() {
    for (char c : {' ', '\t', '\n', '\v', '\f', '\r'}) of[static_cast<unsigned char>(c)] = space_char;
    for (int c = '0'; c <= '9'; ++c) of[c] = digit_char;
    for (char c : {'.', 'e', 'E'}) of[static_cast<unsigned char>(c)] = number_char;
  }
};
constexpr CharClass char_class;
uint8_t cls(const char* p) { return char_class.of[static_cast<unsigned char>(*p)]; }

// The counts in the order the file holds them: v[b][r][c] is number c of row r
// of the block of bin b, that is Nobs[c][r][b]. Reading, symmetrising and
// summing go along the rows of one block; Edis, with the bin fastest, is
// written from all blocks at once at the end.
struct Rows {
  int32_t v[nbin][nkind][nkind];
  int32_t nobs0[nkind][nbin];
};

std::unique_ptr<Rows> new_rows() { return std::unique_ptr<Rows>(new Rows); }

constexpr int tile = 16;

void rows_to_counts(const Rows& rows, PotentialCounts& counts) {
  for (int I = 0; I < nkind; I += tile)
    for (int J = 0; J < nkind; J += tile)
      for (int c = I; c < std::min(I + tile, nkind); ++c)
        for (int r = J; r < std::min(J + tile, nkind); ++r)
          for (int b = 0; b < nbin; ++b) counts.nobs[c][r][b] = rows.v[b][r][c];
  memcpy(counts.nobs0, rows.nobs0, sizeof counts.nobs0);
}

void counts_to_rows(const PotentialCounts& counts, Rows& rows) {
  for (int I = 0; I < nkind; I += tile)
    for (int J = 0; J < nkind; J += tile)
      for (int b = 0; b < nbin; ++b)
        for (int r = J; r < std::min(J + tile, nkind); ++r)
          for (int c = I; c < std::min(I + tile, nkind); ++c) rows.v[b][r][c] = counts.nobs[c][r][b];
  memcpy(rows.nobs0, counts.nobs0, sizeof rows.nobs0);
}

// The first pair of kinds i < j of a block whose two counts, number i of row
// j and number j of row i, overflow 32 bits when added, as {i, j}; {-1, -1}
// when there is none.
std::pair<int, int> overflowing_pair(const int32_t (&F)[nkind][nkind]) {
  for (int i = 0; i < nkind; ++i)
    for (int j = i + 1; j < nkind; ++j) {
      const int64_t s = int64_t{F[j][i]} + F[i][j];
      if (s != static_cast<int32_t>(s)) return {i, j};
    }
  return {-1, -1};
}

// The same, adding the two counts of every pair up into both places on the
// way (same-kind counts stay as they are); the pair returned and those after
// it are left untouched.
std::pair<int, int> symmetrise(int32_t (&F)[nkind][nkind]) {
  for (int i = 0; i < nkind; ++i)
    for (int j = i + 1; j < nkind; ++j) {
      const int64_t s = int64_t{F[j][i]} + F[i][j];
      if (s != static_cast<int32_t>(s)) return {i, j};
      F[i][j] = F[j][i] = static_cast<int32_t>(s);
    }
  return {-1, -1};
}

// Sums of the symmetrised counts of each kind and bin over the protein kinds
// and over the nucleotide kinds, and of each bin over the protein-nucleotide
// pairs. They are sums of integers, exact in a double in any order, so they
// are taken as integers along the rows of each block while it is in cache.
struct Totals {
  int64_t prot[nkind][nbin], nuc[nkind][nbin];
  int64_t pooled[nbin];
};

void add_totals(const int32_t (&S)[nkind][nkind], int b, Totals& t) {
  int64_t pooled = 0;
  for (int r = 0; r < nkind; ++r) {
    int64_t p = 0, n = 0;
    for (int c = 0; c < nprotkind; ++c) p += S[r][c];
    for (int c = nprotkind; c < nkind; ++c) n += S[r][c];
    t.prot[r][b] = p;
    t.nuc[r][b] = n;
    if (r < nprotkind) pooled += n;
  }
  t.pooled[b] = pooled;
}

// Up to eight digits at p read at once: their number (0 when p is no digit)
// and value. The bytes are taken little-endian, the first character lowest.
static_assert(std::endian::native == std::endian::little, "eight_digits reads bytes little-endian");
struct Digits {
  int len;
  uint32_t value;
};
Digits eight_digits(const char* p) {
  uint64_t w;
  memcpy(&w, p, 8);
  const uint64_t x = w ^ 0x3030303030303030ULL;  // a digit becomes its value
  const uint64_t nondigit = (((x & 0x7F7F7F7F7F7F7F7FULL) + 0x7676767676767676ULL) | x) & 0x8080808080808080ULL;
  const int len = std::countr_zero(nondigit) >> 3;
  if (len == 0) return {0, 0};
  uint64_t v = x << (8 * (8 - len));  // leading zero digits fill the low bytes
  v = v * 10 + (v >> 8);
  v = (((v & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
       (((v >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >> 32;
  return {len, static_cast<uint32_t>(v)};
}

// scan_counts on a text that may be read up to read_pad - 1 bytes past its NUL.
int scan_row(const char* p, int32_t* out, int cap, const char** bad) {
  *bad = nullptr;
  int n = 0;
  for (;;) {
    while (cls(p) == space_char) ++p;
    // Plain counts of up to eight digits are the rule; they need no
    // conversion through a double.
    const Digits d = eight_digits(p);
    if (d.len && cls(p + d.len) < digit_char) {
      if (n < cap) out[n] = static_cast<int32_t>(d.value);
      ++n;
      p += d.len;
      continue;
    }
    if (*p == '\0') break;
    const char* start = p;
    double v;
    if (!extract(p, v)) break;
    if (n < cap) {
      if (v > -2147483649.0 && v < 2147483648.0) {
        out[n] = static_cast<int32_t>(v);
      } else {
        out[n] = 0;
        if (!*bad) *bad = start;
      }
    }
    ++n;
  }
  return n;
}

// Reads the file as fgets into the fixed buffers would: the headers, the rows
// of counts and their diagnostics, the fatal errors. With totals, each block
// is symmetrised and summed as soon as it is read, and a negative count is
// fatal: energies are made from these counts.
void read_rows(const std::string& path, Rows& rows, Totals* totals) {
  const File input(path, "r");
  FILE* fp = input.get();
  if (!fp) die("Warning, Fail to open file: %s\n", path.c_str());
  LineReader in(fp, path);
  const char* file = path.c_str();

  int rowline[nkind];
  int32_t row[nkind];
  size_t len;
  // Reads one row into out; false at end of file.
  auto read_row = [&](int32_t* out, const char* diag) {
    char* s = in.next(row_buf, len);
    if (!s) return false;
    const char* bad;
    const int n = scan_row(s, out, nkind, &bad);
    if (bad) die("%s:%d: count %.*s does not fit a 32-bit integer\n", file, in.line(), token_length(bad), bad);
    // Counts of contacts: a negative one is a broken file, and would make the
    // totals and logarithms of the energies meaningless.
    if (totals)
      for (int c = 0; c < std::min(n, nkind); ++c)
        if (out[c] < 0) die("%s:%d: negative count %d\n", file, in.line(), out[c]);
    if (n != nkind) {
      fputs(diag, stderr);
      fputs(s, stderr);
      fputc('\n', stderr);
      fflush(stderr);
    }
    for (int c = n; c < nkind; ++c) out[c] = 0;
    return true;
  };

  for (int b = 0; b < nbin; ++b) {
    const char* s = in.next(header_buf, len);
    if (!s)
      die("%s: the file ends after line %d, where the header of the block of bin %d was expected\n",
          file, in.lines(), b);
    if (!strchr(s, ':')) die("Error, %s\n", s);
    for (int r = 0; r < nkind; ++r) {
      if (!read_row(rows.v[b][r], "Edis:"))
        die("%s: the file ends after line %d, where the row of kind %d in the block of bin %d"
            " was expected\n", file, in.lines(), r, b);
      rowline[r] = in.line();
    }
    const auto [i, j] = totals ? symmetrise(rows.v[b]) : overflowing_pair(rows.v[b]);
    if (i >= 0)
      die("%s:%d: the counts of kinds %d and %d in bin %d (%d here, %d on line %d)"
          " add up past the range of a 32-bit integer\n",
          file, rowline[j], i, j, b, rows.v[b][j][i], rows.v[b][i][j], rowline[i]);
    if (totals) add_totals(rows.v[b], b, *totals);
  }
  if (!in.next(header_buf, len))
    die("%s: the file ends after line %d, where the header of the background rows was expected\n",
        file, in.lines());
  for (int b = 0; b < nbin; ++b) {
    if (!read_row(row, "Nobs0:"))
      die("%s: the file ends after line %d, where the background row of bin %d was expected\n",
          file, in.lines(), b);
    for (int k = 0; k < nkind; ++k) rows.nobs0[k][b] = row[k];
  }
}

// Edis from symmetrised counts and their totals.
void edis_from(const Rows& sym, const Totals& totals) {
  std::vector<double> weights(nkind * nbin);
  auto W = [&](int t, int b) -> double& { return weights[t * nbin + b]; };
  for (int t = 0; t < nkind; ++t)
    for (int b = 0; b < nbin; ++b) {
      const double P = static_cast<double>(totals.prot[t][b]);
      const double R = static_cast<double>(totals.nuc[t][b]);
      const double T = sym.nobs0[t][b] + P + R;
      const double X = t < nprotkind ? R : P;
      W(t, b) = X >= 0.1 ? std::pow(X / (T < 1.0 ? 1.0 : T), BETA) : 1.0;
    }

  double H[nbin], G[nbin];
  double sum_h = 0, sum_g = 0;
  for (int b = 0; b < nbin; ++b) {
    H[b] = std::pow(bin_centre(b), ALPHA);
    sum_h += H[b];
    G[b] = static_cast<double>(totals.pooled[b]);
    sum_g += G[b];
  }
  for (int b = 0; b < nbin; ++b) {
    H[b] /= sum_h;
    G[b] /= sum_g;
  }

  // Pairs of one class keep their counts, the bin turned fastest.
  for (int i = 0; i < nkind; ++i)
    for (int j = 0; j < nkind; ++j) {
      if ((i < nprotkind) != (j < nprotkind)) continue;
      for (int b = 0; b < nbin; ++b) Edis[i][j][b] = i == j ? 0.0 : static_cast<double>(sym.v[b][i][j]);
    }

  for (int p = 0; p < nprotkind; ++p)
    for (int n = nprotkind; n < nkind; ++n) {
      double E[nbin], e[nbin];
      double S = 0;
      for (int b = 0; b < nbin; ++b) {
        E[b] = static_cast<double>(sym.v[b][p][n]) + 75 * G[b];
        S += E[b];
      }
      for (int b = 0; b < nbin; ++b)
        e[b] = E[b] == 0 ? 0.2 : std::min(-0.01 * std::log(E[b] / (W(p, b) * S * W(n, b)) / H[b]), 0.1);
      const double last = e[nbin - 1];
      for (int b = 0; b < nbin; ++b) Edis[p][n][b] = Edis[n][p][b] = std::min(0.1, e[b] - last);
    }
}

}  // namespace

int scan_counts(const char* text, int32_t* out, int cap, const char** bad) {
  std::string padded(text);
  padded.append(read_pad, '\0');
  const int n = scan_row(padded.c_str(), out, cap, bad);
  if (*bad) *bad = text + (*bad - padded.c_str());
  return n;
}

void read_potential(const std::string& path, PotentialCounts& counts) {
  const auto rows = new_rows();
  read_rows(path, *rows, nullptr);
  rows_to_counts(*rows, counts);
}

void counts_to_edis(const PotentialCounts& counts) {
  const auto rows = new_rows();
  const auto totals = std::make_unique<Totals>();
  counts_to_rows(counts, *rows);
  for (int b = 0; b < nbin; ++b) {
    const auto [i, j] = symmetrise(rows->v[b]);
    if (i >= 0)
      die("the counts of kinds %d and %d in bin %d (%d and %d) add up past the range of a"
          " 32-bit integer\n", i, j, b, counts.nobs[i][j][b], counts.nobs[j][i][b]);
    add_totals(rows->v[b], b, *totals);
  }
  edis_from(*rows, *totals);
}

void initEobs(std::string path) {
  if (env_number("TORVE_ALPHA", &ALPHA)) fprintf(stderr, "using alpha: %f\n", ALPHA);
  if (env_number("TORVE_BETA", &BETA)) fprintf(stderr, "using beta: %f\n", BETA);
  const auto rows = new_rows();
  const auto totals = std::make_unique<Totals>();
  read_rows(path, *rows, totals.get());
  // Without a single contact between the classes every energy is a pseudo-count
  // artefact: the file can only be a mistake (a wrong file, an empty training).
  int64_t pooled = 0;
  for (int b = 0; b < nbin; ++b) pooled += totals->pooled[b];
  if (pooled == 0) die("%s: holds no protein-nucleotide contact counts\n", path.c_str());
  edis_from(*rows, *totals);
}

bool write_potential(FILE* out, const PotentialCounts& counts) {
  std::string line;
  auto put = [&](int32_t v) {
    char num[16];
    const auto r = std::to_chars(num, num + sizeof num, v);
    if (!line.empty()) line += ' ';
    line.append(num, r.ptr);
  };
  auto flush_line = [&] {
    line += '\n';
    fwrite(line.data(), 1, line.size(), out);
    line.clear();
  };
  for (int b = 0; b < nbin; ++b) {
    fprintf(out, "bin %d: %.1f-%.1f A\n", b, b * 0.5, (b + 1) * 0.5);
    for (int r = 0; r < nkind; ++r) {
      for (int c = 0; c < nkind; ++c) put(counts.nobs[c][r][b]);
      flush_line();
    }
  }
  fputs("background: counts of each kind, one row per bin\n", out);
  for (int b = 0; b < nbin; ++b) {
    for (int k = 0; k < nkind; ++k) put(counts.nobs0[k][b]);
    flush_line();
  }
  return fflush(out) == 0 && !ferror(out);
}

void flush_to_zero() {
#if defined(__SSE__)
  _mm_setcsr(_mm_getcsr() | 0x8000);
#elif defined(__aarch64__)
  uint64_t fpcr;
  __asm__ volatile("mrs %0, fpcr" : "=r"(fpcr));
  __asm__ volatile("msr fpcr, %0" : : "r"(fpcr | (uint64_t{1} << 24)));
#endif
}
