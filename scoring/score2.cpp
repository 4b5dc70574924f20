// rnascore: scores protein-RNA complexes modelled on templates with the
// distance-binned pair potential, one line per accepted alignment record.
#include <cstdio>

#include "scoring/driver.h"
#include "scoring/potential.h"
#include "types/restype.h"

int main(int argc, char** argv) {
  flush_to_zero();
  if (argc < 5) die("Usage: %s torve_RNA RNA_tpl TMfile Qpdbdir\n", argc > 0 ? argv[0] : "rnascore");
  load_prtypes();
  initEobs(argv[1]);
  FILE* list = fopen(argv[3], "r");
  // A run that scored nothing must not end as a success.
  if (!list) die("Warning, Fail to open file: %s\n", argv[3]);
  scorelist(list, argv[3], argv[2], argv[4], stdout);
  fclose(list);
  return finish_stdout();
}
