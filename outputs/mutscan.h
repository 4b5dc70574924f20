// rnamut's readable outputs: the scan of chosen nucleotides kept as rows, the
// table of them (TSV with a header) and their heat map (gnuplot).
#pragma once

#include <string>
#include <vector>

class Molecule;

struct ScanRow {
  std::string chain, number, icode;  // as the record reads them (columns 21-22, 23-26, 27), trimmed
  char native = '?';                 // the base of the complex
  double energy[4] = {};             // rebuilt as A, C, G, U
  int protein_atoms = 0;             // protein atoms within the cutoff of a nucleotide atom
  std::string missing;               // "" when the base was rebuilt; else the atoms it lacked, or "incomplete"
  bool rebuilt() const { return missing.empty(); }
  int best() const;                  // index of the lowest energy; the native base among ties, else the first
};

// Protein atoms (of kinds the potential has) closer than the cutoff to an
// atom of residue ir, as the energy counts pairs.
int protein_atoms_near(const Molecule& m, int ir);

// The scan of every nucleotide of m (of those with protein atoms within the
// cutoff when interface_only): its scan lines on standard output, byte for
// byte what Mutall prints for them, and one row each.
std::vector<ScanRow> scan_rows(Molecule& m, bool interface_only);

// The table: a header line, then one line per row. Fatal when it cannot be
// written.
void write_scan_table(const std::string& path, const std::vector<ScanRow>& rows);

// The heat map of the rows into png (positions across, A C G U up, the native
// base marked), drawn by gnuplot run without a shell. Without gnuplot, or when
// it fails, a warning and false; nothing is left at png then.
bool draw_scan_plot(const std::string& png, const std::vector<ScanRow>& rows, const std::string& title);
