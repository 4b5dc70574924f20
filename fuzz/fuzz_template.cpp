// The residue template file (Protpl), and the internal coordinates of the
// first atoms of each template residue.
#include <cstdint>

#include "fuzz/fuzzutil.h"
#include "structure/protpl.h"
#include "types/restype.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemFile file("template");
  const FileCheck files;
  try {
    const auto tpl = std::make_unique<Protpl>(file.write(data, size));
    for (int r = 0; r < tpl->nres; ++r) {
      // Atoms of residue r run from istart[r] up to istart[r + 1], so starts 0 and 5 give n = 5.
      const int first = tpl->istart[r], n = tpl->istart[r + 1] - first;
      if (n < 1) continue;
      tpl->findatom_tpl(tpl->rnam[r], tpl->atnam[first]);
      if (n < 4) continue;
      // The residue's first four atoms, in reverse order: with first = 10, idx holds 13, 12, 11,
      // 10.
      int idx[4] = {first + 3, first + 2, first + 1, first};
      double zcrd[3];
      int mode = 0;
      tpl->calint_tpl(idx, mode, zcrd);
      mode = 1;
      tpl->calint_tpl(idx, mode, zcrd);
    }
    // An empty template has no first residue name to pass, hence the guard.
    if (tpl->nres > 0) tpl->findatom_tpl(tpl->rnam[0], "none");
  } catch (const Fatal&) {
  }
  return 0;
}
