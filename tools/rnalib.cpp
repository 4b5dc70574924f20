// rnalib OUTDIR COMPLEX...: a template library from protein-RNA complexes.
#include "tools/libbuild.h"

int main(int argc, char** argv) { return rnalib_main(argc, argv); }
