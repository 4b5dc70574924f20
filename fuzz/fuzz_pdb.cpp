// A PDB stream through the structure record: read, written, read again. A
// record whose written lines keep to their columns (fewer than 9999
// residues, coordinates that fit %8.3f with a blank before them) must come
// back unchanged from its second reading: what it writes then is what it
// wrote before.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzzutil.h"
#include "structure/protein.h"
#include "types/restype.h"

namespace {

std::string written(Protein& record) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  if (!out) abort();
  record.wrpdb(out);
  fclose(out);
  std::string s(buf, len);
  free(buf);
  return s;
}

void reread(Protein& record, const std::string& text) {
  record.init();
  File in = input_stream(text.data(), text.size());
  record.rdpdb(in.get());
}

bool keeps_columns(const Protein& record) {
  if (record.nres >= 9999) return false;
  for (int ir = 0; ir < record.nres; ++ir)
    for (int ia = 0; ia < record.natm[ir]; ++ia)
      if (record.isxyz[ir][ia])
        for (int k = 0; k < 3; ++k)
          if (!(std::fabs(record.xyz[ir][ia][k]) < 999.0)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Protein* const record = new Protein();
  record->init();
  const FileCheck files;
  try {
    {
      File in = input_stream(data, size);
      record->rdpdb(in.get());
    }
    for (int ir = 0; ir < record->nres && ir < 64; ++ir) {
      const std::string_view label = record->resid[ir].view();
      if (label.size() > 4 && record->getResnum(std::string(label.substr(4))) > ir) abort();
      if (record->natm[ir] > 0) record->findatom(ir, record->atnam[ir][0].str());
    }
    const std::string first = written(*record);
    reread(*record, first);
    const std::string second = written(*record);
    const bool check = keeps_columns(*record);
    reread(*record, second);
    if (check && written(*record) != second) {
      fprintf(stderr, "a record read from its own lines writes them differently\n");
      abort();
    }
  } catch (const Fatal&) {
  }
  record->init();
  return 0;
}
