// The site predictor's model file (read_site_model) as the input gives it:
// its header, its numbers, its feature lines, truncated files. A model it
// takes must write back as the same model and give probabilities.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzzutil.h"
#include "sites/structure_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemFile file("site_model");
  const FileCheck files;
  SiteModel m;
  std::string why;
  if (!read_site_model(file.write(data, size), m, &why)) {
    if (why.rfind(file.path() + ":", 0) != 0) abort();  // every refusal names the file
    return 0;
  }
  SiteModel back;
  if (!parse_site_model(format_site_model(m), "again", back, &why) || format_site_model(back) != format_site_model(m))
    abort();
  std::vector<double> row(m.features.size());
  for (double x : {0.0, 1.0, -1e6}) {
    for (double& v : row) v = x;
    const double p = probabilities(m, row.data(), 1)[0];
    if (!(p >= 0.0 && p <= 1.0)) abort();
  }
  return 0;
}
