// rnascore: scores protein-RNA complexes modelled on templates with the
// distance-binned pair potential, one line per accepted alignment record.
#include <cstdint>
#include <cstdio>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "scoring/driver.h"
#include "scoring/potential.h"
#include "types/restype.h"

namespace {

// Results too small to be normal numbers become zero.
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
  if (argc < 5) die("Usage: %s torve_RNA RNA_tpl TMfile Qpdbdir\n", argc > 0 ? argv[0] : "rnascore");
  loadPRtypes();
  initEobs(argv[1]);
  FILE* list = fopen(argv[3], "r");
  // A run that scored nothing must not end as a success.
  if (!list) die("Warning, Fail to open file: %s\n", argv[3]);
  scorelist(list, argv[3], argv[2], argv[4], stdout);
  fclose(list);
  return finish_stdout();
}
