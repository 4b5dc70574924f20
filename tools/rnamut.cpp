// rnamut: the four-base mutation scan of every nucleotide of a protein-RNA
// complex. For each nucleotide, one line: its PDB label and the interface
// energies of the residue rebuilt as A, C, G and U.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "scoring/molecule.h"
#include "scoring/potential.h"
#include "toolkit/cli.h"
#include "types/restype.h"

int main(int argc, char** argv) {
  CommandLine cl({"rnamut", "rnamut POTENTIAL COMPLEX.pdb",
                  "Scans every nucleotide of a protein-RNA complex over the four bases.",
                  "per nucleotide its PDB label and its energy against the protein when rebuilt as A, C, G and U",
                  reports_gemmi});
  std::string potential, complex;
  CLI::App& app = cl.app();
  app.add_option("POTENTIAL", potential, "a pair-potential file (rnapot writes one)")->required();
  app.add_option("COMPLEX", complex, "the protein-RNA complex, a PDB file")->required();
  cl.parse(argc, argv);

  flush_to_zero();
  // The loader's own message for a missing file is a warning's; this is fatal.
  FILE* pot = fopen(potential.c_str(), "r");
  if (!pot) die("rnamut: cannot read the potential %s: %s\n", potential.c_str(), strerror(errno));
  fclose(pot);
  FILE* pdb = fopen(complex.c_str(), "r");
  if (!pdb) die("rnamut: cannot read the complex %s: %s\n", complex.c_str(), strerror(errno));
  load_prtypes();
  initEobs(potential);
  auto m = std::make_unique<Molecule>(pdb);
  fclose(pdb);
  m->fout = stdout;
  m->Mutall();
  return finish_output();
}
