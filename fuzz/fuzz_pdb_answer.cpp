// What a server sends rnalib: the search service's answer, read for entry
// identifiers, and an entry's file, checked whole and read for its origin.
// Every identifier taken is one (so it can make no path), and the index
// columns of an origin are four fields on one line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzzutil.h"
#include "library/download.h"
#include "library/provenance.h"
#include "library/sources.h"
#include "types/restype.h"

namespace {

void check_columns(const EntryInfo& e) {
  const std::string c = provenance_columns(e);
  size_t tabs = 0;
  for (char ch : c) {
    if (ch == '\t') ++tabs;
    else if (static_cast<unsigned char>(ch) < 32) fail("a control character in the index columns");
  }
  if (tabs != 3) fail("the origin must be four columns");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    std::vector<std::string> ids;
    std::string why;
    if (parse_search_answer(bytes, ids, &why)) {
      for (const std::string& id : ids)
        if (!valid_pdb_id(id) || id != upper_id(id)) fail("an answer gave something that is not an identifier");
    } else if (!ids.empty()) {
      fail("a refused answer must give no identifier");
    }
    bool mmcif = false;
    check_structure_bytes(bytes, &mmcif);
    check_columns(mmcif_entry_info(bytes));
    check_columns(pdb_entry_info(bytes));
  } catch (const Fatal&) {
  }
  return 0;
}
