// bindres profile RNAfile: the protein residues within 4.5 A of the RNA, on one line.
#include "bindres/pred_bres2.h"

int main(int argc, char** argv) {
  if (argc < 3) die("Usage profile, RNAfile\n");
  rdpdb(argv[1]);
  rdpdb(argv[2]);
  findbres();
  return 0;
}
