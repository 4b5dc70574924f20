// The Cα trace the prefilter and the groups of templates read
// (formats/ca_trace): one letter per CA, three finite coordinates each, and
// the trace alone the chain's trace.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "formats/ca_trace.h"
#include "fuzz/fuzzutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemFile file("trace");
  const FileCheck files;
  const std::string& path = file.write(data, size);
  const ChainTrace c = read_chain_trace(path);
  if (c.sequence.size() != c.ca.size()) fail("a CA without its one letter, or a letter without its CA");
  for (const auto& p : c.ca)
    for (double v : p)
      if (!std::isfinite(v)) fail("a coordinate that is not finite");
  if (read_ca_trace(path) != c.ca) fail("the trace alone must be the chain's trace");
  return 0;
}
