// rnamut: the four-base mutation scan of every nucleotide of a protein-RNA
// complex. For each nucleotide, one line: its PDB label and the interface
// energies of the residue rebuilt as A, C, G and U; a table and a heat map
// of them on request.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "scoring/molecule.h"
#include "scoring/potential.h"
#include "app/cli.h"
#include "outputs/mutscan.h"
#include "formats/structure_file.h"
#include "types/restype.h"
#include "types/numbers.h"
#include "common/text.h"

int main(int argc, char** argv) {
  CommandLine cl({"rnamut", "rnamut [-o TABLE.tsv] [--plot FILE.png] [--interface] POTENTIAL COMPLEX.pdb",
                  "Scans every nucleotide of a protein-RNA complex over the four bases.",
                  "per nucleotide its PDB label and its energy against the protein when rebuilt as A, C, G and U",
                  reports_gemmi});
  std::string potential, complex, table, plot;
  bool interface_only = false;
  CLI::App& app = cl.app();
  app.add_option("-o,--table", table,
                 "also write a table: native base, the four energies, the best base, best - native, the protein "
                 "atoms within " + shortest_decimal(cutoff) + " A, whether the base could be rebuilt")
      ->type_name("TABLE.tsv")
      ->default_str("none");
  app.add_option("--plot", plot, "also draw a heat map of the energies, native bases marked (gnuplot)")
      ->type_name("FILE.png")
      ->default_str("none");
  app.add_flag("--interface", interface_only,
               "only nucleotides with a protein atom within " + shortest_decimal(cutoff) + " A (lines and table)");
  app.add_option("POTENTIAL", potential, "a pair-potential file (rnapot writes one)")->required();
  app.add_option("COMPLEX", complex, "the protein-RNA complex: PDB or mmCIF, gzip-compressed or not; - for standard input")->required();
  cl.parse(argc, argv);

  flush_to_zero();
  // The loader's own message for a missing file is a warning's; this is fatal.
  FILE* pot = fopen(potential.c_str(), "r");
  if (!pot) die("rnamut: cannot read the potential %s: %s\n", potential.c_str(), strerror(errno));
  fclose(pot);
  const StructureText file = load_structure(complex);
  if (!file) die("rnamut: cannot read the complex %s: %s\n", complex.c_str(), file.error.c_str());
  if (file.text.find('\0') != std::string::npos)
    die("rnamut: cannot read the complex %s: not a text file (it holds NUL bytes: UTF-16 text or binary data)\n",
        complex.c_str());
  load_prtypes();
  initEobs(potential);
  auto m = std::make_unique<Molecule>();
  // The first model only: the energies of one structure.
  ReadOptions first;
  first.first_model_only = true;
  m->rdpdb(file.text, first);
  if (m->nres == 0)
    die("rnamut: no residue of the type library in %s (no ATOM record of an amino acid or of A, C, G, U)\n",
        complex.c_str());
  const int nnuc = m->determineRNA();
  if (nnuc == 0) die("rnamut: no nucleotide residue in %s (ATOM records of A, C, G, U)\n", complex.c_str());
  if (nnuc == m->nres) die("rnamut: no protein residue in %s (ATOM records of amino acids)\n", complex.c_str());
  m->fout = stdout;
  if (table.empty() && plot.empty() && !interface_only) {
    m->Mutall();
    return finish_output();
  }
  const std::vector<ScanRow> rows = scan_rows(*m, interface_only);
  if (!table.empty()) write_scan_table(table, rows);
  if (!plot.empty()) draw_scan_plot(plot, rows, "rnamut: " + complex);
  return finish_output();
}
