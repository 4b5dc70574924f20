// The pair-potential file (initEobs) as the input gives it: headers, rows and
// the ends of truncated files.
#include <cstdint>

#include "fuzz/fuzzutil.h"
#include "scoring/potential.h"
#include "types/restype.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemFile file("potential");
  const FileCheck files;
  try {
    initEobs(file.write(data, size));
  } catch (const Fatal&) {
  }
  return 0;
}
