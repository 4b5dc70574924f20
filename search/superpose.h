// The rigid motion that best takes one set of points onto another (least
// squares), and rigid motions in TMalign's matrix layout.
#pragma once

#include <array>
#include <vector>

using Point = std::array<double, 3>;

// x' = m[k][0] + m[k][1] x + m[k][2] y + m[k][3] z for row k, as TMalign's
// matrix file writes the transform.
struct RigidMotion {
  double m[3][4] = {{0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  Point apply(const Point& p) const;
};

// b after a: the point moved by a, then by b.
RigidMotion compose(const RigidMotion& b, const RigidMotion& a);
RigidMotion inverse(const RigidMotion& a);

// The unit quaternion (q0 the scalar) of the rotation that best takes
// centred points x onto centred points y, from s[i][j] = sum of x_i y_j: the
// eigenvector of the largest eigenvalue of Horn's symmetric 4 x 4 matrix, by
// Jacobi sweeps to rounding.
std::array<double, 4> best_rotation_quaternion(const double s[3][3]);
// The same (to 1e-9, and up to its sign) in a fraction of the time, for
// fits made by the thousand; e0 is half the summed squared distances of x
// and y to their centres.
std::array<double, 4> fast_rotation_quaternion(const double s[3][3], double e0);
// The rotation matrix of a unit quaternion (q0 the scalar).
void rotation_of(const std::array<double, 4>& q, double r[3][3]);

struct Superposition {
  RigidMotion motion;  // takes x onto y
  double rmsd = 0.0;   // over the pairs, after the motion
};

// The motion minimising the RMSD of x[k] moved onto y[k] (Horn's unit
// quaternion; the points are paired by index, x and y of one size, at least
// one pair).
Superposition superpose(const std::vector<Point>& x, const std::vector<Point>& y);
