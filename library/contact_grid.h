// The contact that makes a binding residue, found as bindres finds it: a
// heavy atom strictly closer than 4.5 A to a nucleotide heavy atom.
#pragma once

#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

constexpr double lib_bind_cutoff = 4.5;

// Nucleotide heavy atoms in cells of 5 A: every pair closer than the cutoff
// lies in the same or a neighbouring cell.
class ContactGrid {
 public:
  static constexpr double cell = 5.0;
  void add(const double* x);
  // Whether an atom of the grid is strictly closer than the cutoff to x, the
  // distance taken as bindres takes it.
  bool touches(const double* x) const;

 private:
  std::unordered_map<uint64_t, std::vector<std::array<double, 3>>> cells_;
};
