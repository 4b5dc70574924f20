#include "scoring/potential.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "types/restype.h"

double Edis[nkind][nkind][nbin];
double ALPHA = 1.81;
double BETA = 0.4;

namespace {

// The file is read as fgets into these buffers would read it: a line longer
// than the buffer comes back in pieces, each piece taken as the next line.
constexpr int kHeaderBuf = 120;
constexpr int kRowBuf = 6000;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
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

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};

// Reads a file in large blocks and hands it out as fgets would.
class LineReader {
 public:
  LineReader(FILE* fp, const std::string& path) : fp_(fp), path_(path), buf_(kCap + 1) {}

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
  static constexpr size_t kCap = 1 << 20;

  void refill() {
    memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
    const size_t n = fread(buf_.data() + end_, 1, kCap - end_, fp_);
    end_ += n;
    if (end_ < kCap) {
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

}  // namespace

int scanCounts(const char* p, int32_t* out, int cap, const char** bad) {
  *bad = nullptr;
  int n = 0;
  for (;;) {
    while (is_space(*p)) ++p;
    if (*p == '\0') break;
    const char* start = p;
    // Plain counts of up to nine digits are the rule; they need no conversion
    // through a double.
    if (is_digit(*p)) {
      const char* q = p;
      int32_t x = 0;
      do x = x * 10 + (*q++ - '0');
      while (is_digit(*q) && q - p < 9);
      const char c = *q;
      if (!is_digit(c) && c != '.' && c != 'e' && c != 'E') {
        if (n < cap) out[n] = x;
        ++n;
        p = q;
        continue;
      }
    }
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

void readPotential(const std::string& path, PotentialCounts& counts) {
  FILE* fp = fopen(path.c_str(), "r");
  if (!fp) die("Warning, Fail to open file: %s\n", path.c_str());
  std::unique_ptr<FILE, FileCloser> guard(fp);
  LineReader in(fp, path);
  const char* file = path.c_str();

  std::vector<int> rowline(nbin * nkind);
  int32_t row[nkind];
  size_t len;
  auto read_row = [&](const char* diag) -> int {
    char* s = in.next(kRowBuf, len);
    if (!s) return -1;
    const char* bad;
    const int n = scanCounts(s, row, nkind, &bad);
    if (bad) die("%s:%d: count %.*s does not fit a 32-bit integer\n", file, in.line(),
                 token_length(bad), bad);
    if (n != nkind) {
      fputs(diag, stderr);
      fputs(s, stderr);
      fputc('\n', stderr);
      fflush(stderr);
    }
    for (int c = n; c < nkind; ++c) row[c] = 0;
    return in.line();
  };

  for (int b = 0; b < nbin; ++b) {
    const char* s = in.next(kHeaderBuf, len);
    if (!s)
      die("%s: the file ends after line %d, where the header of the block of bin %d was expected\n",
          file, in.lines(), b);
    if (!strchr(s, ':')) die("Error, %s\n", s);
    for (int r = 0; r < nkind; ++r) {
      const int line = read_row("Edis:");
      if (line < 0)
        die("%s: the file ends after line %d, where the row of kind %d in the block of bin %d"
            " was expected\n", file, in.lines(), r, b);
      rowline[b * nkind + r] = line;
      for (int c = 0; c < nkind; ++c) counts.nobs[c][r][b] = row[c];
    }
  }
  if (!in.next(kHeaderBuf, len))
    die("%s: the file ends after line %d, where the header of the background rows was expected\n",
        file, in.lines());
  for (int b = 0; b < nbin; ++b) {
    if (read_row("Nobs0:") < 0)
      die("%s: the file ends after line %d, where the background row of bin %d was expected\n",
          file, in.lines(), b);
    for (int k = 0; k < nkind; ++k) counts.nobs0[k][b] = row[k];
  }

  for (int i = 0; i < nkind; ++i)
    for (int j = i + 1; j < nkind; ++j)
      for (int b = 0; b < nbin; ++b) {
        const int64_t s = int64_t{counts.nobs[i][j][b]} + counts.nobs[j][i][b];
        if (s != static_cast<int32_t>(s))
          die("%s:%d: the counts of kinds %d and %d in bin %d (%d here, %d on line %d)"
              " add up past the range of a 32-bit integer\n",
              file, rowline[b * nkind + j], i, j, b, counts.nobs[i][j][b], counts.nobs[j][i][b],
              rowline[b * nkind + i]);
      }
}

void countsToEdis(const PotentialCounts& counts) {
  const auto& N = counts.nobs;
  for (int i = 0; i < nkind; ++i)
    for (int j = i + 1; j < nkind; ++j)
      for (int b = 0; b < nbin; ++b) {
        const int64_t s = int64_t{N[i][j][b]} + N[j][i][b];
        if (s != static_cast<int32_t>(s))
          die("the counts of kinds %d and %d in bin %d (%d and %d) add up past the range of a"
              " 32-bit integer\n", i, j, b, N[i][j][b], N[j][i][b]);
      }

  // The symmetrised counts go into Edis; the sums over kinds of a class are
  // sums of integers, exact in a double in any order, so they are gathered as
  // integers in the same pass.
  std::vector<int64_t> sum_prot(nkind * nbin), sum_nuc(nkind * nbin);
  int64_t pooled[nbin] = {};
  for (int i = 0; i < nkind; ++i)
    for (int j = 0; j < nkind; ++j) {
      int64_t* acc = (i < nprotkind ? sum_prot.data() : sum_nuc.data()) + j * nbin;
      const bool interface = i < nprotkind && j >= nprotkind;
      for (int b = 0; b < nbin; ++b) {
        const int32_t s = i == j ? N[i][i][b] : N[i][j][b] + N[j][i][b];
        Edis[i][j][b] = i == j ? 0.0 : static_cast<double>(s);
        acc[b] += s;
        if (interface) pooled[b] += s;
      }
    }

  std::vector<double> weights(nkind * nbin);
  auto W = [&](int t, int b) -> double& { return weights[t * nbin + b]; };
  for (int t = 0; t < nkind; ++t)
    for (int b = 0; b < nbin; ++b) {
      const double P = static_cast<double>(sum_prot[t * nbin + b]);
      const double R = static_cast<double>(sum_nuc[t * nbin + b]);
      const double T = counts.nobs0[t][b] + P + R;
      const double X = t < nprotkind ? R : P;
      W(t, b) = X >= 0.1 ? std::pow(X / (T < 1.0 ? 1.0 : T), BETA) : 1.0;
    }

  double H[nbin], G[nbin];
  double sumH = 0, sumG = 0;
  for (int b = 0; b < nbin; ++b) {
    H[b] = std::pow((b + 0.5) * 0.5, ALPHA);
    sumH += H[b];
    G[b] = static_cast<double>(pooled[b]);
    sumG += G[b];
  }
  for (int b = 0; b < nbin; ++b) {
    H[b] /= sumH;
    G[b] /= sumG;
  }

  for (int p = 0; p < nprotkind; ++p)
    for (int n = nprotkind; n < nkind; ++n) {
      double E[nbin], e[nbin];
      double S = 0;
      for (int b = 0; b < nbin; ++b) {
        E[b] = Edis[p][n][b] + 75 * G[b];
        S += E[b];
      }
      for (int b = 0; b < nbin; ++b)
        e[b] = E[b] == 0 ? 0.2 : std::min(-0.01 * std::log(E[b] / (W(p, b) * S * W(n, b)) / H[b]), 0.1);
      const double last = e[nbin - 1];
      for (int b = 0; b < nbin; ++b) Edis[p][n][b] = Edis[n][p][b] = std::min(0.1, e[b] - last);
    }
}

void initEobs(std::string path) {
  if (const char* s = getenv("TORVE_ALPHA")) {
    ALPHA = strtod(s, nullptr);
    fprintf(stderr, "using alpha: %f\n", ALPHA);
  }
  if (const char* s = getenv("TORVE_BETA")) {
    BETA = strtod(s, nullptr);
    fprintf(stderr, "using beta: %f\n", BETA);
  }
  std::unique_ptr<PotentialCounts> counts(new PotentialCounts);
  readPotential(path, *counts);
  countsToEdis(*counts);
}

bool writePotential(FILE* out, const PotentialCounts& counts) {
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
