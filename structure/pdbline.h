// PDB lines as the structure readers take them: pieces of a stream as fgets
// with a 120-byte buffer gives them, columns by position with blanks past the
// end of a short line, and free-format numbers.
#pragma once

#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/text.h"

// A line with its line end removed and blanks beyond its end, so that a
// column past the end of a short line reads as blank.
struct PdbLine {
  static constexpr size_t width = 128;
  char c[width + 1];
  size_t len;

  explicit PdbLine(std::string_view raw) {
    len = raw.size() < width ? raw.size() : width;
    while (len > 0 && (raw[len - 1] == '\n' || raw[len - 1] == '\r')) --len;
    // In 16-byte pieces: a copy of variable length becomes a rep movs, whose
    // start-up costs more than the whole line.
    memset(c, ' ', width);
    size_t i = 0;
    for (; i + 16 <= len; i += 16) memcpy(c + i, raw.data() + i, 16);
    for (; i < len; ++i) c[i] = raw[i];
    c[width] = '\0';
  }
  // Columns first..last, numbered from 1 as in the PDB format.
  std::string_view cols(size_t first, size_t last) const {
    return std::string_view(c + first - 1, last - first + 1);
  }
};

// Hands out the lines of a stream as fgets with a 120-byte buffer would: at
// most 119 characters a piece (the rest of a longer line comes as the next
// piece), and nothing after a NUL byte. The stream is read in large blocks,
// which costs less than a library call per line. A text in memory comes in
// the same pieces as the stream that holds it.
class PieceReader {
 public:
  static constexpr size_t piece = 119;
  explicit PieceReader(FILE* f) : f_(f) {}
  explicit PieceReader(std::string_view text) : data_(text.data()), end_(text.size()), eof_(true) {}
  bool next(std::string_view& out);

 private:
  void refill();
  static constexpr size_t block = 1 << 16;
  FILE* f_ = nullptr;
  std::vector<char> buf_;
  const char* data_ = nullptr;  // buf_, or the text
  size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
};

// Reads one free-format number from a NUL-terminated text as strtod does,
// advancing p past it; false when no number starts there.
bool read_number(const char*& p, double& v);

// Up to three finite free-format numbers from columns 31-59 into xyz, in
// turn, stopping at the first that cannot be read; returns how many.
int read_coords(const PdbLine& line, double* xyz);
