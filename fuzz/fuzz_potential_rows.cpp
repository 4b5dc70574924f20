// The bundled pair-potential file with lines of it replaced by the input, so
// that whole blocks, the background rows and the energies are reached: the
// first two bytes choose the first line replaced, the third how many lines
// are replaced, the rest is put in their place.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzzutil.h"
#include "scoring/potential.h"
#include "types/restype.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemFile file("potential");
  static const std::string bundled = slurp(RNA_FUZZ_DATA "potential.txt");
  static const std::vector<size_t> starts = [] {
    std::vector<size_t> s{0};
    for (size_t i = 0; i < bundled.size(); ++i)
      if (bundled[i] == '\n') s.push_back(i + 1);
    return s;
  }();
  if (size < 3) return 0;
  const size_t nlines = starts.size() - 1;
  const size_t first = (size_t{data[0]} << 8 | data[1]) % nlines;
  const size_t last = std::min(nlines, first + data[2]);
  std::string text;
  text.reserve(bundled.size() + size);
  text.append(bundled, 0, starts[first]);
  text.append(reinterpret_cast<const char*>(data) + 3, size - 3);
  text.append(bundled, starts[last], std::string::npos);
  const FileCheck files;
  try {
    initEobs(file.write(text.data(), text.size()));
  } catch (const Fatal&) {
  }
  return 0;
}
