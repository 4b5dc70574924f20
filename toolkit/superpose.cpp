#include "toolkit/superpose.h"

#include <cmath>

Point RigidMotion::apply(const Point& p) const {
  Point out;
  for (int k = 0; k < 3; ++k) out[k] = m[k][0] + m[k][1] * p[0] + m[k][2] * p[1] + m[k][3] * p[2];
  return out;
}

// The shift of a is turned by b before b's own shift is added, so the order of the arguments
// matters. With a shifting x by 1 and b turning 90 degrees about z, the origin goes to (1, 0, 0)
// and then to (0, 1, 0).
RigidMotion compose(const RigidMotion& b, const RigidMotion& a) {
  RigidMotion c;
  for (int i = 0; i < 3; ++i) {
    c.m[i][0] = b.m[i][0];
    for (int k = 0; k < 3; ++k) c.m[i][0] += b.m[i][k + 1] * a.m[k][0];
    for (int j = 0; j < 3; ++j) {
      c.m[i][j + 1] = 0;
      for (int k = 0; k < 3; ++k) c.m[i][j + 1] += b.m[i][k + 1] * a.m[k][j + 1];
    }
  }
  return c;
}

// Takes the transpose as the inverse of the 3 x 3 part, which holds only while that part is a pure
// rotation, without scaling or shear. The shift is minus the transpose times a's shift.
RigidMotion inverse(const RigidMotion& a) {
  RigidMotion r;
  for (int i = 0; i < 3; ++i) {
    r.m[i][0] = 0;
    for (int j = 0; j < 3; ++j) {
      r.m[i][j + 1] = a.m[j][i + 1];
      r.m[i][0] -= a.m[j][i + 1] * a.m[j][0];
    }
  }
  return r;
}

std::array<double, 4> best_rotation_quaternion(const double s[3][3]) {
  // The rotation's quaternion is the eigenvector of the largest eigenvalue of
  // this symmetric matrix; Jacobi sweeps find it to rounding.
  double a[4][4] = {
      {s[0][0] + s[1][1] + s[2][2], s[1][2] - s[2][1], s[2][0] - s[0][2], s[0][1] - s[1][0]},
      {s[1][2] - s[2][1], s[0][0] - s[1][1] - s[2][2], s[0][1] + s[1][0], s[2][0] + s[0][2]},
      {s[2][0] - s[0][2], s[0][1] + s[1][0], -s[0][0] + s[1][1] - s[2][2], s[1][2] + s[2][1]},
      {s[0][1] - s[1][0], s[2][0] + s[0][2], s[1][2] + s[2][1], -s[0][0] - s[1][1] + s[2][2]}};
  double v[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  double scale = 0;
  for (auto& row : a)
    for (double e : row) scale += e * e;
  for (int sweep = 0; sweep < 50; ++sweep) {
    double off = 0;
    for (int p = 0; p < 4; ++p)
      for (int q = p + 1; q < 4; ++q) off += a[p][q] * a[p][q];
    if (off <= 1e-30 * scale) break;
    for (int p = 0; p < 4; ++p)
      for (int q = p + 1; q < 4; ++q) {
        if (a[p][q] == 0) continue;
        const double theta = (a[q][q] - a[p][p]) / (2 * a[p][q]);
        const double t = (theta >= 0 ? 1 : -1) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
        const double c = 1 / std::sqrt(t * t + 1), sn = t * c;
        for (int k = 0; k < 4; ++k) {
          const double akp = a[k][p], akq = a[k][q];
          a[k][p] = c * akp - sn * akq, a[k][q] = sn * akp + c * akq;
        }
        for (int k = 0; k < 4; ++k) {
          const double apk = a[p][k], aqk = a[q][k];
          a[p][k] = c * apk - sn * aqk, a[q][k] = sn * apk + c * aqk;
        }
        for (int k = 0; k < 4; ++k) {
          const double vkp = v[k][p], vkq = v[k][q];
          v[k][p] = c * vkp - sn * vkq, v[k][q] = sn * vkp + c * vkq;
        }
      }
  }
  int best = 0;
  for (int k = 1; k < 4; ++k)
    if (a[k][k] > a[best][best]) best = k;
  double q0 = v[0][best], q1 = v[1][best], q2 = v[2][best], q3 = v[3][best];
  const double norm = std::sqrt(q0 * q0 + q1 * q1 + q2 * q2 + q3 * q3);
  q0 /= norm, q1 /= norm, q2 /= norm, q3 /= norm;
  return {q0, q1, q2, q3};
}

Superposition superpose(const std::vector<Point>& x, const std::vector<Point>& y) {
  const size_t n = x.size();
  Point cx{}, cy{};
  for (size_t k = 0; k < n; ++k)
    for (int c = 0; c < 3; ++c) cx[c] += x[k][c] / n, cy[c] += y[k][c] / n;
  double s[3][3] = {};
  for (size_t k = 0; k < n; ++k)
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) s[i][j] += (x[k][i] - cx[i]) * (y[k][j] - cy[j]);
  const auto [q0, q1, q2, q3] = best_rotation_quaternion(s);
  const double r[3][3] = {{q0 * q0 + q1 * q1 - q2 * q2 - q3 * q3, 2 * (q1 * q2 - q0 * q3), 2 * (q1 * q3 + q0 * q2)},
                          {2 * (q1 * q2 + q0 * q3), q0 * q0 - q1 * q1 + q2 * q2 - q3 * q3, 2 * (q2 * q3 - q0 * q1)},
                          {2 * (q1 * q3 - q0 * q2), 2 * (q2 * q3 + q0 * q1), q0 * q0 - q1 * q1 - q2 * q2 + q3 * q3}};
  Superposition out;
  for (int i = 0; i < 3; ++i) {
    out.motion.m[i][0] = cy[i];
    for (int j = 0; j < 3; ++j) {
      out.motion.m[i][j + 1] = r[i][j];
      out.motion.m[i][0] -= r[i][j] * cx[j];
    }
  }
  double sum = 0;
  for (size_t k = 0; k < n; ++k) {
    const Point p = out.motion.apply(x[k]);
    for (int c = 0; c < 3; ++c) sum += (p[c] - y[k][c]) * (p[c] - y[k][c]);
  }
  out.rmsd = n ? std::sqrt(sum / n) : 0.0;
  return out;
}
