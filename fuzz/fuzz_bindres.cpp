// bindres on two files taken from one input: the protein up to the first
// line "END", the RNA after it. The cell-grid search must mark what the
// plain double loop marks.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "bindres/pred_bres2.h"
#include "fuzz/fuzzutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemFile protein("protein"), rna("rna");
  static bool isrna[maxres], byloop[maxres], bygrid[maxres];
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t split = text.substr(0, 4) == "END\n" ? 0 : text.find("\nEND\n");
  if (split != std::string_view::npos && split > 0) ++split;
  const std::string_view first = text.substr(0, split);
  const std::string_view second = split == std::string_view::npos ? std::string_view() : text.substr(split + 4);
  reset_tables();
  const FileCheck files;
  try {
    rdpdb(protein.write(first.data(), first.size()).c_str());
    rdpdb(rna.write(second.data(), second.size()).c_str());
    markrna(isrna);
    bindloop(isrna, byloop);
    bindgrid(isrna, bygrid);
    if (memcmp(byloop, bygrid, sizeof(bool) * nres) != 0) {
      fprintf(stderr, "the grid and the double loop mark different residues\n");
      abort();
    }
    findbres();
  } catch (const Fatal&) {
  }
  return 0;
}
