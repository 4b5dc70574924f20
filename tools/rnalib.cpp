// rnalib: a template library from protein-RNA complexes.
#include "app/cli.h"
#include "library/library.h"

int main(int argc, char** argv) {
  CommandLine cl({"rnalib", "rnalib [--dna-as-rna] OUTDIR COMPLEX...",
                  "Builds a template library from protein-RNA complexes (PDB, mmCIF, gzip-compressed).",
                  "nothing; the library goes to OUTDIR and the summary to standard error",
                  reports_gemmi});
  LibraryOptions o;
  CLI::App& app = cl.app();
  app.add_flag("--dna-as-rna", o.dna_as_rna, "take DNA as RNA (A, C, G, U), for protein-DNA complexes");
  app.add_option("OUTDIR", o.outdir, "the library, made or added to")->required();
  app.add_option("COMPLEX", o.inputs, "protein-RNA complexes")->required();
  cl.parse(argc, argv);
  return build_library(o);
}
