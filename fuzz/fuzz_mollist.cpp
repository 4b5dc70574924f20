// The molecule list of the single-residue distributions (initpobs1).
#include <cstdint>

#include "fuzz/fuzzutil.h"
#include "scoring/scan.h"
#include "types/restype.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemFile file("mollist");
  const FileCheck files;
  try {
    initpobs1(file.write(data, size));
  } catch (const Fatal&) {
  }
  return 0;
}
