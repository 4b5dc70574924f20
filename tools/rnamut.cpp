// rnamut: the four-base mutation scan of every nucleotide of a protein-RNA
// complex. For each nucleotide, one line: its PDB label and the interface
// energies of the residue rebuilt as A, C, G and U.
#include <cstdio>
#include <memory>

#include "scoring/molecule.h"
#include "scoring/potential.h"
#include "types/restype.h"

int main(int argc, char** argv) {
  flush_to_zero();
  if (argc < 3) die("Usage: %s potential complex.pdb\n", argc > 0 ? argv[0] : "rnamut");
  load_prtypes();
  initEobs(argv[1]);
  FILE* pdb = fopen(argv[2], "r");
  if (!pdb) die("Warning, Fail to open file: %s\n", argv[2]);
  auto m = std::make_unique<Molecule>(pdb);
  fclose(pdb);
  m->fout = stdout;
  m->Mutall();
  return finish_stdout();
}
