// The mol2 atom-type file (initMol2), with the bundled type library.
#include <cstdint>
#include <cstring>

#include "fuzz/fuzzutil.h"
#include "types/restype.h"
#include "types/torve.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemFile file("mol2");
  // The comma operator turns the load into an initializer, so it runs on the first call only.
  static const bool library = (load_prtypes(), true);
  (void)library;
  // Table and count outlive a call, so both start from zero for each input.
  memset(type_mol2, 0, sizeof type_mol2);
  ntype_mol2 = 0;
  const FileCheck files;
  try {
    initMol2(file.write(data, size));
    mol2Define("C.3");
    mol2Define("");
  } catch (const Fatal&) {
  }
  return 0;
}
