#include "structure/pdbline.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

bool PieceReader::next(std::string_view& out) {
  if (end_ - pos_ < piece && !eof_) refill();
  if (pos_ == end_) return false;
  const size_t avail = end_ - pos_ < piece ? end_ - pos_ : piece;
  const char* start = data_ + pos_;
  const void* nl = memchr(start, '\n', avail);
  const size_t n = nl ? static_cast<const char*>(nl) - start + 1 : avail;
  pos_ += n;
  const void* nul = memchr(start, '\0', n);
  out = std::string_view(start, nul ? static_cast<const char*>(nul) - start : n);
  return true;
}

void PieceReader::refill() {
  const size_t keep = end_ - pos_;
  if (buf_.size() < block) buf_.resize(block);
  memmove(buf_.data(), buf_.data() + pos_, keep);
  data_ = buf_.data();
  pos_ = 0;
  end_ = keep;
  while (end_ < block && !eof_) {
    const size_t got = fread(buf_.data() + end_, 1, block - end_, f_);
    end_ += got;
    if (got == 0) eof_ = true;
  }
}

// Coordinates are
// short decimals, which are converted exactly (and so identically to strtod)
// by one division of two exactly representable values; everything else
// (long mantissas, exponents, hexadecimal, inf, nan) goes to strtod itself.
bool read_number(const char*& p, double& v) {
  static constexpr double pow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                     1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                     1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const char* q = p;
  while (*q == ' ' || (*q >= '\t' && *q <= '\r')) ++q;
  const bool negative = *q == '-';
  if (*q == '-' || *q == '+') ++q;
  uint64_t mantissa = 0;
  int ndigits = 0, nfrac = 0;
  while (*q >= '0' && *q <= '9') mantissa = mantissa * 10 + (*q++ - '0'), ++ndigits;
  if (*q == '.') {
    ++q;
    while (*q >= '0' && *q <= '9') mantissa = mantissa * 10 + (*q++ - '0'), ++ndigits, ++nfrac;
  }
  const bool simple = ndigits > 0 && ndigits <= 15 && *q != 'e' && *q != 'E' && *q != 'x' && *q != 'X';
  if (simple) {
    const double m = static_cast<double>(mantissa);
    v = negative ? -(m / pow10[nfrac]) : m / pow10[nfrac];
    p = q;
    return true;
  }
  char* end;
  v = strtod(p, &end);
  if (end == p) return false;
  p = end;
  return true;
}

int read_coords(const PdbLine& line, double* xyz) {
  // A value that is not finite counts as unreadable: NaN or infinite
  // coordinates would poison every distance computed from them.
  char num[30];
  const std::string_view c = line.cols(31, 59);
  memcpy(num, c.data(), c.size());
  num[c.size()] = '\0';
  const char* p = num;
  int k = 0;
  for (double v; k < 3 && read_number(p, v) && std::isfinite(v); ++k) xyz[k] = v;
  return k;
}
