// A PDB stream through the structure record: read, written, read again. A
// record whose written lines keep to their columns (fewer than 9999
// residues, each with a placed atom, coordinates that fit %8.3f with a blank
// before them) must come back unchanged from its second reading: what it
// writes then is what it wrote before. The same bytes read as a text must give the same record and
// the same messages, and reading only the first model must give a prefix of it.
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

// A residue without a placed atom writes no line, so the next reading numbers
// the residues after it one lower: such a record cannot come back unchanged.
bool keeps_columns(const Protein& record) {
  if (record.nres >= 9999) return false;
  for (int ir = 0; ir < record.nres; ++ir) {
    bool placed = false;
    for (int ia = 0; ia < record.natm[ir]; ++ia)
      if (record.isxyz[ir][ia]) {
        placed = true;
        for (int k = 0; k < 3; ++k)
          if (!(std::fabs(record.xyz[ir][ia][k]) < 999.0)) return false;
      }
    if (!placed) return false;
  }
  return true;
}

}  // namespace

// What the text route and the first-model read give, against the record
// read from the stream with its messages.
void check_routes(Protein& record, const std::string& messages, const uint8_t* data, size_t size) {
  static Protein* const text = new Protein();
  text->init();
  std::string sunk;
  ReadOptions opts;
  opts.messages = [&sunk](std::string_view m) { sunk += m; };
  text->rdpdb(std::string_view(reinterpret_cast<const char*>(data), size), opts);
  if (text->nres != record.nres || sunk != messages || written(*text) != written(record)) {
    fprintf(stderr, "the text route gives another record than the stream\n");
    abort();
  }
  for (int ir = 0; ir < record.nres; ++ir)
    if (text->reskey[ir].view() != record.reskey[ir].view() || text->resid[ir].view() != record.resid[ir].view())
      abort();
  text->init();
  opts.first_model_only = true;
  opts.messages = [](std::string_view) {};
  text->rdpdb(std::string_view(reinterpret_cast<const char*>(data), size), opts);
  if (text->nres > record.nres) abort();
  for (int ir = 0; ir < text->nres; ++ir)
    if (text->reskey[ir].view() != record.reskey[ir].view()) abort();
  text->init();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Protein* const record = new Protein();
  record->init();
  const FileCheck files;
  try {
    {
      File in = input_stream(data, size);
      std::string messages;
      ReadOptions opts;
      opts.messages = [&messages](std::string_view m) { messages += m; };
      record->rdpdb(in.get(), opts);
      check_routes(*record, messages, data, size);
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
