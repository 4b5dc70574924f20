// rnamut: the four-base mutation scan of every nucleotide of a protein-RNA
// complex. For each nucleotide, one line: its PDB label and the interface
// energies of the residue rebuilt as A, C, G and U; a table and a heat map
// of them on request.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "scoring/molecule.h"
#include "scoring/potential.h"
#include "app/cli.h"
#include "outputs/mutscan.h"
#include "formats/conformers.h"
#include "formats/potential_file.h"
#include "formats/residue_names.h"
#include "formats/structure_file.h"
#include "types/restype.h"
#include "types/numbers.h"
#include "common/text.h"

namespace {

// UTF-16 text or binary data rather than a PDB file: a byte-order mark of
// UTF-16, a NUL byte in a record the scan reads, or NULs in more than one
// byte of a hundred. Files as the PDB releases them may hold a stray NUL in
// a record nobody reads (the end of a TER record), which is no reason to
// refuse them.
bool not_text(std::string_view text) {
  if (text.size() >= 2 && ((text[0] == '\xff' && text[1] == '\xfe') || (text[0] == '\xfe' && text[1] == '\xff')))
    return true;
  size_t nuls = 0;
  bool in_record = false;
  for_each_line(text, [&](std::string_view line) {
    const size_t n = static_cast<size_t>(std::count(line.begin(), line.end(), '\0'));
    nuls += n;
    if (n > 0 && (starts_with(line, "ATOM") || starts_with(line, "HETATM"))) in_record = true;
  });
  return in_record || nuls * 100 > text.size();
}

}  // namespace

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
  // The loader's own messages for a missing or wrong file name neither the
  // program nor the file (operands swapped, say).
  const std::string shape = potential_shape_error(potential);
  if (!shape.empty()) die("rnamut: %s\n", shape.c_str());
  const StructureText file = load_structure(complex);
  if (!file) die("rnamut: cannot read the complex %s: %s\n", complex.c_str(), file.error.c_str());
  if (not_text(file.text))
    die("rnamut: cannot read the complex %s: not a text file (it holds NUL bytes: UTF-16 text or binary data)\n",
        complex.c_str());
  load_prtypes();
  initEobs(potential);
  auto m = std::make_unique<Molecule>();
  // The first model only: the energies of one structure.
  ReadOptions first;
  first.first_model_only = true;
  ReaderMessages said;
  first.messages = said.sink();
  first.errors_returned = true;
  int ndna = 0;
  // Of alternate locations, the conformer of the highest occupancy.
  int nconformers = 0;
  if (const ReadOutcome r =
          m->rdpdb(current_nucleotide_names(one_conformer_text(first_model(file.text), &nconformers), &ndna), first);
      !r.error.empty())
    die("rnamut: cannot read the complex %s: %s\n", complex.c_str(), r.error.c_str());
  if (ndna > 0) fprintf(stderr, "rnamut: %s: %d DNA residues left out; only RNA is scanned\n", complex.c_str(), ndna);
  said.report(complex);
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
