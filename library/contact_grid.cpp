#include "library/contact_grid.h"

#include <cmath>

namespace {

// Far cells are merged (a NaN goes with them): that only adds candidates,
// each of which is measured.
int64_t cell_of(double v) {
  const double c = std::floor(v / ContactGrid::cell);
  return c >= -1e6 ? (c <= 1e6 ? static_cast<int64_t>(c) : int64_t{1000000}) : int64_t{-1000000};
}

uint64_t key(int64_t i, int64_t j, int64_t k) {
  const uint64_t m = (1u << 21) - 1;
  return (static_cast<uint64_t>(i) & m) | ((static_cast<uint64_t>(j) & m) << 21) | ((static_cast<uint64_t>(k) & m) << 42);
}

}  // namespace

void ContactGrid::add(const double* x) {
  cells_[key(cell_of(x[0]), cell_of(x[1]), cell_of(x[2]))].push_back({x[0], x[1], x[2]});
}

bool ContactGrid::touches(const double* x) const {
  const int64_t cx = cell_of(x[0]), cy = cell_of(x[1]), cz = cell_of(x[2]);
  for (int64_t i = cx - 1; i <= cx + 1; ++i)
    for (int64_t j = cy - 1; j <= cy + 1; ++j)
      for (int64_t k = cz - 1; k <= cz + 1; ++k) {
        auto it = cells_.find(key(i, j, k));
        if (it == cells_.end()) continue;
        for (const std::array<double, 3>& y : it->second) {
          double d2 = 0.0;
          for (int c = 0; c < 3; ++c) d2 += (x[c] - y[c]) * (x[c] - y[c]);
          if (std::sqrt(d2) < lib_bind_cutoff) return true;
        }
      }
  return false;
}
