// The row scanner of the potential file (scan_counts) against stream
// extraction of doubles, which defines how a row is read: the same count of
// numbers, each truncated toward zero, until the first that does not fit 32
// bits.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "scoring/potential.h"
#include "types/restype.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* row = text.c_str();  // up to the first NUL, as a row is read
  std::istringstream in{std::string(row)};
  in.imbue(std::locale::classic());
  std::vector<double> want;
  for (double v; in >> v;) want.push_back(v);

  constexpr int cap = nkind;
  int32_t got[cap];
  const char* bad = nullptr;
  const int n = scan_counts(row, got, cap, &bad);
  const int stored = n < cap ? n : cap;
  bool fail = n != static_cast<int>(want.size());
  int k = 0;
  for (; !fail && k < stored; ++k) {
    const double t = std::trunc(want[k]);
    if (!(t > -2147483649.0 && t < 2147483648.0)) break;
    fail = got[k] != static_cast<int32_t>(t);
  }
  // The first value that does not fit is the one reported.
  if (!fail && k < stored) fail = bad == nullptr || bad < row || bad >= row + text.size();
  if (!fail && k == stored) fail = bad != nullptr;
  if (fail) {
    fprintf(stderr, "scan_counts read %d numbers, stream extraction %zu; first difference at %d\n", n,
            want.size(), k);
    abort();
  }
  return 0;
}
