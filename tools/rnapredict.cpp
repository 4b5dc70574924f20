// rnapredict [options] QUERY.pdb: ranked templates, model complexes and
// predicted binding residues of a query protein.
#include "tools/predict.h"

int main(int argc, char** argv) { return rnapredict_main(argc, argv); }
