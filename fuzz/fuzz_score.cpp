// The interface energy of complexes moved by fuzzed alignment transforms:
// score(), the cell grid with any cell and run edge, and the all-pairs loops
// must give one sum, bit for bit, whatever the coordinates become.
//
// Input: a byte choosing the protein, the RNA and how the numbers are read,
// then the cell and run edges (two bytes each) and the twelve transform
// entries (four bytes each, row by row: translation, then rotation). Numbers
// are fixed-point (rotation entries up to 2, translations up to 32768 A), or
// with bit 7 of the first byte raw single-precision values (infinities, NaN,
// huge and tiny numbers).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fixtures.h"
#include "fuzz/fuzzutil.h"
#include "scoring/molecule.h"

namespace {

struct Model {
  std::unique_ptr<Molecule> mol;
  std::vector<double> xyz;  // the coordinates as read, restored after each input

  Model(const std::string& protein, const std::string& rna) : mol(std::make_unique<Molecule>()) {
    File p = input_stream(protein.data(), protein.size());
    mol->rdpdb(p.get());
    File r = input_stream(rna.data(), rna.size());
    mol->rdpdb(r.get());
    const double* c = &mol->xyz[0][0][0];
    xyz.assign(c, c + mol->nres * Protein::mratm * 3);
  }
  void restore() { memcpy(&mol->xyz[0][0][0], xyz.data(), xyz.size() * sizeof(double)); }
};

struct Setup {
  MemFile potential{"potential"};
  std::vector<std::unique_ptr<Model>> models;

  Setup() {
    load_prtypes();
    load_small_potential(potential);
    const std::string proteins[] = {residues(protein_types, 3, 0.0, 4.0), residues(protein_types, 60, -10.0, 3.8)};
    const std::string rnas[] = {residues(nucleotide_types, 1, 3.0, 4.0), residues(nucleotide_types, 8, 2.0, 5.0)};
    for (const std::string& p : proteins)
      for (const std::string& r : rnas) models.push_back(std::make_unique<Model>(p, r));
  }
};

uint32_t word(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  if (size < 1 + 4 + 48) return -1;
  Model& model = *setup.models[data[0] % setup.models.size()];
  const bool raw = data[0] & 0x80;
  const double cell = 0.25 + (data[1] | data[2] << 8) / 256.0;
  const double run = (data[3] | data[4] << 8) / 256.0;
  double m[3][4];
  for (int k = 0; k < 3; ++k)
    for (int c = 0; c < 4; ++c) {
      const uint32_t w = word(data + 5 + 4 * (4 * k + c));
      if (raw) {
        float f;
        memcpy(&f, &w, sizeof f);
        m[k][c] = f;
      } else {
        m[k][c] = static_cast<int32_t>(w) / (c == 0 ? 65536.0 : 1073741824.0);
      }
    }

  Molecule& mol = *model.mol;
  mol.rotPDB(m);
  const double e[4] = {mol.score(), mol.score_allpairs(), mol.score_grid(cell, run), mol.score_grid(0, run)};
  model.restore();
  for (int i = 1; i < 4; ++i)
    if (memcmp(&e[0], &e[i], sizeof(double)) != 0) {
      fprintf(stderr, "energies differ: score %.17g, all pairs %.17g, grid %.17g, packed loop %.17g\n", e[0],
              e[1], e[2], e[3]);
      abort();
    }
  return 0;
}
