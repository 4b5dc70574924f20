#include "library/contact_grid.h"

void ContactGrid::add(const double* x) { atoms_.add(x, {x[0], x[1], x[2]}); }

bool ContactGrid::touches(const double* x) const {
  return atoms_.find_near(x, [x](const std::array<double, 3>& y) {
    double d2 = 0.0;
    for (int c = 0; c < 3; ++c) d2 += (x[c] - y[c]) * (x[c] - y[c]);
    return std::sqrt(d2) < lib_bind_cutoff;
  });
}
