// Points in cubic cells, for the searches of what lies near a point; and the
// contact that makes a binding residue, found with them as bindres finds it:
// a heavy atom strictly closer than 4.5 A to a nucleotide heavy atom.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

// Items at points, in cubic cells of one edge: every point within the edge
// of a point lies in the 27 cells around the point's own. Far cells are
// merged (a NaN goes with them): that only adds candidates, each of which
// the caller measures.
template <class T>
class CellGrid {
 public:
  explicit CellGrid(double edge) : edge_(edge) {}

  void add(const double* x, T item) { cells_[key_of(x)].push_back(std::move(item)); }

  // Calls f with each item of the 27 cells around x, cell by cell (x, then y,
  // then z ascending) and in each cell in the order added, until f returns
  // true; returns whether it did.
  template <class F>
  bool find_near(const double* x, F f) const {
    const int64_t cx = cell(x[0]), cy = cell(x[1]), cz = cell(x[2]);
    for (int64_t i = cx - 1; i <= cx + 1; ++i)
      for (int64_t j = cy - 1; j <= cy + 1; ++j)
        for (int64_t k = cz - 1; k <= cz + 1; ++k) {
          const auto it = cells_.find(key(i, j, k));
          if (it == cells_.end()) continue;
          for (const T& item : it->second)
            if (f(item)) return true;
        }
    return false;
  }
  // The same for every item, in that order.
  template <class F>
  void for_each_near(const double* x, F f) const {
    find_near(x, [&](const T& item) {
      f(item);
      return false;
    });
  }

 private:
  int64_t cell(double v) const {
    const double c = std::floor(v / edge_);
    return c >= -1e6 ? (c <= 1e6 ? static_cast<int64_t>(c) : int64_t{1000000}) : int64_t{-1000000};
  }
  static uint64_t key(int64_t i, int64_t j, int64_t k) {
    const uint64_t m = (1u << 21) - 1;
    return (static_cast<uint64_t>(i) & m) | ((static_cast<uint64_t>(j) & m) << 21) |
           ((static_cast<uint64_t>(k) & m) << 42);
  }
  uint64_t key_of(const double* x) const { return key(cell(x[0]), cell(x[1]), cell(x[2])); }

  double edge_;
  std::unordered_map<uint64_t, std::vector<T>> cells_;
};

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
  CellGrid<std::array<double, 3>> atoms_{cell};
};
