// rnamut: the four-base mutation scan of every nucleotide of a protein-RNA
// complex. For each nucleotide, one line: its PDB label and the interface
// energies of the residue rebuilt as A, C, G and U.
#include <cstdint>
#include <cstdio>
#include <memory>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "scoring/molecule.h"
#include "scoring/potential.h"
#include "types/restype.h"

namespace {

// The arithmetic of rnascore, so that both load the same energies: results
// too small to be normal numbers become zero.
void flush_to_zero() {
#if defined(__SSE__)
  _mm_setcsr(_mm_getcsr() | 0x8000);
#elif defined(__aarch64__)
  uint64_t fpcr;
  __asm__ volatile("mrs %0, fpcr" : "=r"(fpcr));
  __asm__ volatile("msr fpcr, %0" : : "r"(fpcr | (uint64_t{1} << 24)));
#endif
}

}  // namespace

int main(int argc, char** argv) {
  flush_to_zero();
  if (argc < 3) die("Usage: %s potential complex.pdb\n", argc > 0 ? argv[0] : "rnamut");
  loadPRtypes();
  initEobs(argv[1]);
  FILE* pdb = fopen(argv[2], "r");
  if (!pdb) die("Warning, Fail to open file: %s\n", argv[2]);
  auto m = std::make_unique<Molecule>(pdb);
  fclose(pdb);
  m->fout = stdout;
  m->Mutall();
  return finish_stdout();
}
