// Residue templates: one ideal, complete copy of every residue type, read from
// template.pdb, from which a rebuilt residue takes its internal coordinates.
#pragma once

#include <string>

class Protpl {
 public:
  static constexpr int matm = 6000;
  static constexpr int mres = 300;  // one entry of istart is the end mark: 299 residues

  // Reads datadir() + "template.pdb"; a file that cannot be opened leaves the
  // library empty, after a warning.
  Protpl();
  // Reads the given file.
  explicit Protpl(const std::string& path);

  // Library-wide index of atom `atom` in the first template residue named
  // `res`; a missing residue or atom is fatal.
  int findatom_tpl(std::string res, std::string atom);
  // Internal coordinates of template atom idx[0] on idx[1], idx[2], idx[3]
  // (negative: absent): bond length, angle, and the torsion when mode is 0 on
  // entry; otherwise mode becomes the side (+1/-1) and zcrd[2] the second
  // angle idx[0]-idx[1]-idx[3].
  void calint_tpl(int* idx, int& mode, double* zcrd);

  int nres = 0;
  int natm = 0;
  int istart[mres] = {};  // atoms of residue r: istart[r] .. istart[r+1]-1
  double xyz[matm][3];
  std::string atnam[matm];
  std::string rnam[mres];

 private:
  void read(const std::string& path);
};

// The one template library, created on first use by the rebuilding code.
extern Protpl* aatpl;
