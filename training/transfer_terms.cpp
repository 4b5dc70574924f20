#include "training/transfer_terms.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_map>

#include "common/text.h"
#include "library/contact_grid.h"
#include "search/align.h"

namespace {

bool coordinates(std::string_view line, double* x) {
  if (line.size() < 54) return false;
  for (int k = 0; k < 3; ++k) x[k] = atof(std::string(line.substr(30 + 8 * k, 8)).c_str());
  return std::isfinite(x[0]) && std::isfinite(x[1]) && std::isfinite(x[2]);
}

bool heavy_atom(std::string_view line, double* x) {
  if (!starts_with(line, "ATOM  ") && !starts_with(line, "HETATM")) return false;
  return line.size() >= 54 && line[12] != 'H' && line[13] != 'H' && coordinates(line, x);
}

int residue_class(char c) {
  switch (c) {
    case 'K': case 'R': return 1;
    case 'D': case 'E': return 2;
    case 'F': case 'Y': case 'W': case 'H': return 3;
    case 'N': case 'Q': case 'S': case 'T': return 4;
    case 'A': case 'V': case 'L': case 'I': case 'M': case 'C': return 5;
    default: return 0;
  }
}

}  // namespace

bool alike_residues(char a, char b) {
  if (a == 'X' || b == 'X') return false;
  if (a == b) return true;
  const int c = residue_class(a);
  return c != 0 && c == residue_class(b);
}

std::vector<std::array<double, 3>> position_ca(std::string_view pdb_text) {
  std::vector<std::array<double, 3>> out;
  TMalignResidues residues;
  for_each_line(pdb_text, [&](std::string_view line) {
    if (!residues.take(line)) return;
    std::array<double, 3> x{};
    coordinates(line, x.data());
    out.push_back(x);
  });
  return out;
}

std::vector<PositionContact> position_contacts(const AlignmentPositions& p, std::string_view protein_pdb,
                                               std::string_view rna_pdb, double max_distance) {
  std::vector<PositionContact> out(p.keys.size());
  CellGrid<std::array<double, 3>> grid(std::max({max_distance, contact_distance, 1.0}));
  for_each_line(rna_pdb, [&](std::string_view line) {
    double x[3];
    if (heavy_atom(line, x)) grid.add(x, {x[0], x[1], x[2]});
  });
  std::unordered_map<std::string_view, int> position_of;
  for (int i = static_cast<int>(p.keys.size()) - 1; i >= 0; --i) position_of[p.keys[i]] = i;
  for_each_line(protein_pdb, [&](std::string_view line) {
    double x[3];
    if (!heavy_atom(line, x)) return;
    const auto it = position_of.find(line.substr(17, 10));
    if (it == position_of.end()) return;
    PositionContact& c = out[it->second];
    grid.for_each_near(x, [&](const std::array<double, 3>& y) {
      const double d0 = y[0] - x[0], d1 = y[1] - x[1], d2 = y[2] - x[2];
      const double d = std::sqrt(d0 * d0 + d1 * d1 + d2 * d2);
      if (d < max_distance) c.distance = std::min(c.distance, d);
      c.contact_pairs += d < contact_distance;
    });
  });
  return out;
}
