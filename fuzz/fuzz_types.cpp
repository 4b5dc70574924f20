// The residue and atom type file (initPRtypes), and a small structure typed
// with what it defined, so that a library its users cannot hold shows.
#include <cstdint>

#include "fuzz/fuzzutil.h"
#include "structure/protein.h"
#include "types/restype.h"

namespace {

// Mixes amino acid and nucleotide names with XYZ, so one read meets residues that the input's
// library may or may not define.
const char sample_pdb[] =
    "ATOM      1  N   ALA A   1      11.104   6.134  -6.504  1.00  0.00           N\n"
    "ATOM      2  CA  ALA A   1      11.639   6.071  -5.147  1.00  0.00           C\n"
    "ATOM      3  CB  ALA A   1      11.500   4.700  -4.500  1.00  0.00           C\n"
    "ATOM      4  N   GLY A   2      12.000   7.000  -4.000  1.00  0.00           N\n"
    "ATOM      5  P     G B   1       1.000   2.000   3.000  1.00  0.00           P\n"
    "ATOM      6  OP1   G B   1       1.500   2.500   3.500  1.00  0.00           O\n"
    "ATOM      7  C5'   G B   1       2.000   2.000   3.000  1.00  0.00           C\n"
    "ATOM      8  C7    T B   2       3.000   2.000   3.000  1.00  0.00           C\n"
    "ATOM      9  X1  XYZ C   1       4.000   2.000   3.000  1.00  0.00           C\n"
    "ATOM     10  A   A   C   2       5.000   2.000   3.000  1.00  0.00           C\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemFile file("types");
  static Protein* const record = new Protein();
  record->init();
  // PRtype outlives a call, so it is emptied before the load to keep one input's types out of the
  // next.
  PRtype.clear();
  const FileCheck files;
  try {
    initPRtypes(file.write(data, size));
    // These lookups follow the load directly, with names the input need not have defined and an
    // empty one.
    for (const char* name : {"ALA", "G", "T", "XYZ", "A", ""}) {
      atomDefine_all(name, "CA");
      getkind_res(name);
    }
    // The array's size counts its closing NUL, which the minus one keeps out of the stream.
    File in = input_stream(sample_pdb, sizeof sample_pdb - 1);
    record->rdpdb(in.get());
    record->wrpdb(null_output());
    for (int ir = 0; ir < record->nres; ++ir) record->setRes(ir, "G");
  } catch (const Fatal&) {
  }
  // Placed after the catch, so a run cut short by Fatal also leaves the static record reset.
  record->init();
  return 0;
}
