// rnaalign [-j N] LIBDIR QUERYDIR [NAME...]: the alignment list of queries
// against a template library, from TMalign.
#include "tools/tmalign.h"

int main(int argc, char** argv) { return rnaalign_main(argc, argv); }
