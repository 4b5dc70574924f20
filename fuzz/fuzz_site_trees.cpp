// The call model's file (read_site_trees) as the input gives it: its header,
// what it was fitted with, its weights and rules, its trees' nodes and
// children, truncated files. Models it takes must write back as the same
// and give a probability for any row.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzzutil.h"
#include "sites/trees.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemFile file("site_trees");
  const FileCheck files;
  SiteTrees t;
  std::string why;
  if (!read_site_trees(file.write(data, size), t, &why)) {
    if (why.rfind(file.path() + ":", 0) != 0) abort();  // every refusal names the file
    return 0;
  }
  SiteTrees back;
  if (!parse_site_trees(format_site_trees(t), "again", back, &why) || format_site_trees(back) != format_site_trees(t))
    abort();
  std::vector<double> row(t.features.size());
  for (double x : {0.0, 1.0, -1e300, static_cast<double>(NAN)}) {
    for (double& v : row) v = x;
    const double p = t.model.probability(row.data());
    if (!(p >= 0.0 && p <= 1.0) && !std::isnan(p)) abort();
  }
  return 0;
}
