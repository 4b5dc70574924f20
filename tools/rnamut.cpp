// rnamut: the four-base mutation scan of every nucleotide of a protein-RNA
// complex. For each nucleotide, one line: its PDB label and the interface
// energies of the residue rebuilt as A, C, G and U.
#include <cstdio>
#include <memory>

#include "scoring/molecule.h"
#include "scoring/potential.h"
#include "toolkit/structure_file.h"
#include "types/restype.h"

int main(int argc, char** argv) {
  flush_to_zero();
  if (argc < 3) die("Usage: %s potential complex.pdb\n", argc > 0 ? argv[0] : "rnamut");
  loadPRtypes();
  initEobs(argv[1]);
  const StructureText file = load_structure(argv[2]);
  if (file.cannot_open) die("Warning, Fail to open file: %s\n", argv[2]);
  if (!file) die("rnamut: cannot read %s: %s\n", argv[2], file.error.c_str());
  // The first model only: the energies of one structure.
  const std::string_view text = first_model(file.text);
  FILE* pdb = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  if (!pdb) die("rnamut: cannot read %s\n", argv[2]);
  auto m = std::make_unique<Molecule>(pdb);
  fclose(pdb);
  const int nnuc = m->determineRNA();
  if (nnuc == 0) die("rnamut: no nucleotide residue in %s (ATOM records of A, C, G, U)\n", argv[2]);
  if (nnuc == m->nres) die("rnamut: no protein residue in %s (ATOM records of amino acids)\n", argv[2]);
  m->fout = stdout;
  m->Mutall();
  return finish_stdout();
}
