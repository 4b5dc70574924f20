#include "search/superpose.h"

#include <cmath>

Point RigidMotion::apply(const Point& p) const {
  Point out;
  for (int k = 0; k < 3; ++k) out[k] = m[k][0] + m[k][1] * p[0] + m[k][2] * p[1] + m[k][3] * p[2];
  return out;
}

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

namespace {

// Horn's symmetric matrix of the pairs' sums s: the rotation's quaternion is
// the eigenvector of its largest eigenvalue.
void horn_matrix(const double s[3][3], double a[4][4]) {
  const double k[4][4] = {
      {s[0][0] + s[1][1] + s[2][2], s[1][2] - s[2][1], s[2][0] - s[0][2], s[0][1] - s[1][0]},
      {s[1][2] - s[2][1], s[0][0] - s[1][1] - s[2][2], s[0][1] + s[1][0], s[2][0] + s[0][2]},
      {s[2][0] - s[0][2], s[0][1] + s[1][0], -s[0][0] + s[1][1] - s[2][2], s[1][2] + s[2][1]},
      {s[0][1] - s[1][0], s[2][0] + s[0][2], s[1][2] + s[2][1], -s[0][0] - s[1][1] + s[2][2]}};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) a[i][j] = k[i][j];
}

}  // namespace

std::array<double, 4> best_rotation_quaternion(const double s[3][3]) {
  // Jacobi sweeps find the eigenvector to rounding.
  double a[4][4];
  horn_matrix(s, a);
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

namespace {

double det3(double a, double b, double c, double d, double e, double f, double g, double h, double i) {
  return a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
}

}  // namespace

// The matrix has trace 0, so its characteristic polynomial is x^4 + c2 x^2 +
// c1 x + c0; Newton's method from e0, which bounds the eigenvalues, falls
// onto the largest, and the eigenvector is the longest column of the
// adjugate of the matrix less it. A largest eigenvalue that is (nearly)
// double leaves no column long enough: the sweeps then.
std::array<double, 4> fast_rotation_quaternion(const double s[3][3], double e0) {
  double k[4][4];
  horn_matrix(s, k);
  double sq = 0;
  for (const auto& row : k)
    for (double e : row) sq += e * e;
  const double c2 = -0.5 * sq;
  const double c1 = -8 * det3(s[0][0], s[0][1], s[0][2], s[1][0], s[1][1], s[1][2], s[2][0], s[2][1], s[2][2]);
  const double c0 = k[0][0] * det3(k[1][1], k[1][2], k[1][3], k[2][1], k[2][2], k[2][3], k[3][1], k[3][2], k[3][3]) -
                    k[0][1] * det3(k[1][0], k[1][2], k[1][3], k[2][0], k[2][2], k[2][3], k[3][0], k[3][2], k[3][3]) +
                    k[0][2] * det3(k[1][0], k[1][1], k[1][3], k[2][0], k[2][1], k[2][3], k[3][0], k[3][1], k[3][3]) -
                    k[0][3] * det3(k[1][0], k[1][1], k[1][2], k[2][0], k[2][1], k[2][2], k[3][0], k[3][1], k[3][2]);
  double x = e0;
  for (int it = 0; it < 50; ++it) {
    const double x2 = x * x;
    const double p = (x2 + c2) * x2 + c1 * x + c0, dp = 4 * x2 * x + 2 * c2 * x + c1;
    if (dp == 0) break;
    const double step = p / dp;
    x -= step;
    if (std::fabs(step) <= 1e-11 * std::fabs(x)) break;
  }
  double m[4][4];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) m[i][j] = k[i][j] - (i == j ? x : 0.0);
  // Column j of the adjugate: the cofactors of row j (the matrix is symmetric).
  std::array<double, 4> best{};
  double best_norm = 0;
  for (int j = 0; j < 4; ++j) {
    std::array<double, 4> col;
    for (int i = 0; i < 4; ++i) {
      double minor[9];
      int n = 0;
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
          if (r != j && c != i) minor[n++] = m[r][c];
      col[i] = ((i + j) % 2 ? -1 : 1) *
               det3(minor[0], minor[1], minor[2], minor[3], minor[4], minor[5], minor[6], minor[7], minor[8]);
    }
    const double norm = col[0] * col[0] + col[1] * col[1] + col[2] * col[2] + col[3] * col[3];
    if (norm > best_norm) best_norm = norm, best = col;
  }
  // The cofactors scale as the cube of the matrix's entries.
  if (!(best_norm > 1e-20 * sq * sq * sq)) return best_rotation_quaternion(s);
  const double inv = 1 / std::sqrt(best_norm);
  for (double& q : best) q *= inv;
  return best;
}

void rotation_of(const std::array<double, 4>& q, double r[3][3]) {
  const auto [q0, q1, q2, q3] = q;
  r[0][0] = q0 * q0 + q1 * q1 - q2 * q2 - q3 * q3;
  r[0][1] = 2 * (q1 * q2 - q0 * q3);
  r[0][2] = 2 * (q1 * q3 + q0 * q2);
  r[1][0] = 2 * (q1 * q2 + q0 * q3);
  r[1][1] = q0 * q0 - q1 * q1 + q2 * q2 - q3 * q3;
  r[1][2] = 2 * (q2 * q3 - q0 * q1);
  r[2][0] = 2 * (q1 * q3 - q0 * q2);
  r[2][1] = 2 * (q2 * q3 + q0 * q1);
  r[2][2] = q0 * q0 - q1 * q1 - q2 * q2 + q3 * q3;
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
  double r[3][3];
  rotation_of(best_rotation_quaternion(s), r);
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
