/*
 * Measures distances, angles and torsions between points and does the reverse, placing an atom
 * from reference points and such values. For degenerate input the angle functions return 0
 * degrees, while the placement can report failure. The placement chooses its case by the first
 * missing reference, then by mode, and builds the new position along directions taken from the
 * references.
 */
#include "structure/xyzatm.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

const double PI = std::acos(-1.0);
const double radian = 180.0 / PI;

namespace {

// Below this squared length (1e-10 A) two reference atoms count as one
// position: no direction can be taken from them.
constexpr double coincident2 = 1e-20;

double dot(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

void cross(const double* a, const double* b, double* out) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

// Rounding can push the cosine of (nearly) collinear vectors just past +-1,
// where the arc cosine is NaN.
double acos_clamped(double c) { return std::acos(std::clamp(c, -1.0, 1.0)); }

// The unit vector along a - b; false when a and b coincide.
bool unit(const double* a, const double* b, double* e) {
  double v[3];
  xdiff(a, b, v);
  const double r2 = dot(v, v);
  // Negated so that a NaN length fails as well; e is then left unwritten.
  if (!(r2 >= coincident2)) return false;
  const double r = std::sqrt(r2);
  for (int k = 0; k < 3; ++k) e[k] = v[k] / r;
  return true;
}

int coincident() {
  fputs("XYZATM -- Coincident Defining Atoms\n", stderr);
  return 0;
}

}  // namespace

void xdiff(const double* a, const double* b, double* out) {
  out[0] = a[0] - b[0];
  out[1] = a[1] - b[1];
  out[2] = a[2] - b[2];
}

double distance2(const double* a, const double* b) {
  double v[3];
  xdiff(a, b, v);
  return dot(v, v);
}

double angle(const double* a, const double* b, const double* c) {
  double v[3], w[3];
  xdiff(a, b, v);
  xdiff(c, b, w);
  const double r = dot(v, v) * dot(w, w);
  if (r < 1e-8) return 0;
  return acos_clamped(dot(v, w) / std::sqrt(r)) * radian;
}

double torsion(const double* a, const double* b, const double* c, const double* d) {
  double u1[3], u2[3], u3[3], t[3], u[3];
  xdiff(b, a, u1);
  xdiff(c, b, u2);
  xdiff(d, c, u3);
  cross(u1, u2, t);
  cross(u2, u3, u);
  const double r = dot(t, t) * dot(u, u);
  if (r < 1e-8) return 0;
  // The angle between the plane normals t and u gives only the size; the sign comes from the side
  // of plane b-c-d to which u1 points. With a=(1,0,0), b=(0,0,0), c=(0,0,1), d=(0,1,1), t is
  // (0,1,0) and u is (-1,0,0): the size is 90, and dot(u1, u) = 1 keeps it positive.
  double phi = acos_clamped(dot(t, u) / std::sqrt(r));
  if (dot(u1, u) < 0) phi = -phi;
  return phi * radian;
}

int xyzatm(double* out, const double* c1, const double* c2, const double* c3,
           const double* zcrd, int mode) {
  const double bond = zcrd[0];
  const double sin1 = std::sin(zcrd[1] / radian), cos1 = std::cos(zcrd[1] / radian);
  const double sin2 = std::sin(zcrd[2] / radian), cos2 = std::cos(zcrd[2] / radian);

  if (!c1) {
    out[0] = out[1] = out[2] = 0;
    return 1;
  }
  if (!c2) {
    out[0] = c1[0];
    out[1] = c1[1];
    out[2] = c1[2] + bond;
    return 1;
  }
  if (!c3) {
    double v[3];
    xdiff(c1, c2, v);
    const double r2 = dot(v, v);
    if (!(r2 >= coincident2)) return coincident();
    const double rab = std::sqrt(r2);
    const double ex = v[0] / rab, ey = v[1] / rab, ez = v[2] / rab;
    const double cosb = ez, sinb = std::sqrt(ex * ex + ey * ey);
    double cosg = 1, sing = 0;
    // An axis along z has no direction in the xy plane to divide by; the defaults then offset the
    // atom along x.
    if (sinb >= 1e-5) {
      cosg = ey / sinb;
      sing = ex / sinb;
    }
    // Measured from c2: ztmp runs along the axis towards c1, xtmp across it. With c2 at the
    // origin, c1=(0,0,1), bond 1.5 and angle 90, they are 1 and 1.5, giving (1.5,0,1).
    const double xtmp = bond * sin1, ztmp = rab - bond * cos1;
    out[0] = c2[0] + xtmp * cosg + ztmp * sing * sinb;
    out[1] = c2[1] - xtmp * sing + ztmp * cosg * sinb;
    out[2] = c2[2] + ztmp * cosb;
    return 1;
  }

  if (mode == 0) {
    double eab[3], ebc[3], t[3], u[3];
    if (!unit(c1, c2, eab) || !unit(c2, c3, ebc)) return coincident();
    cross(ebc, eab, t);
    const double cosine = dot(eab, ebc);
    if (std::fabs(cosine) > 1) {
      fputs("XYZATM -- Undefined Dihedral, Angle at Atom\n", stderr);
      return 0;
    }
    const double sine = std::sqrt(std::max(1 - cosine * cosine, 1e-5));
    for (double& x : t) x /= sine;
    // u lies in the reference plane, pointing to c3's side, so torsion 0 puts the atom on that
    // side and torsion 90 turns it towards t.
    cross(t, eab, u);
    for (int k = 0; k < 3; ++k)
      out[k] = c1[k] + bond * (sin1 * cos2 * u[k] + sin1 * sin2 * t[k] - cos1 * eab[k]);
    return 1;
  }

  if (mode == 1 || mode == -1) {
    double eba[3], eac[3], t[3];
    if (!unit(c2, c1, eba) || !unit(c1, c3, eac)) return coincident();
    cross(eac, eba, t);
    const double cosine = dot(eba, eac);
    if (std::fabs(cosine) > 1) {
      fputs("XYZATM --Defining Atoms Colinear at Atom\n", stderr);
      return 0;
    }
    const double s2 = std::max(1 - cosine * cosine, 1e-5);
    // Solves for a unit direction ka*eac + kb*eba + kc*t whose dot product with eba is cos1 and
    // with eac is -cos2, negative because eac points away from c3. kc starts as the square of the
    // normal's coefficient; its root takes the sign of mode.
    double ka = (-cos2 - cosine * cos1) / s2;
    double kb = (cos1 + cosine * cos2) / s2;
    double kc = (1 + ka * cos2 - kb * cos1) / s2;
    if (kc > 1e-5) {
      kc = mode * std::sqrt(kc);
    } else if (kc < -1e-5) {
      // The two angles cannot both be met: stay in the plane of the references.
      double d[3];
      for (int k = 0; k < 3; ++k) d[k] = ka * eac[k] + kb * eba[k];
      const double n = std::sqrt(dot(d, d));
      if (!(n > 0)) {
        // Collinear references span no plane to fall back to.
        fputs("XYZATM --Defining Atoms Colinear at Atom\n", stderr);
        return 0;
      }
      // For perpendicular references and two angles of 30, ka=-0.866, kb=0.866 and kc=-0.5;
      // scaling to unit length leaves 45 degrees to each reference.
      ka /= n;
      kb /= n;
      kc = 0;
    } else {
      kc = 0;
    }
    for (int k = 0; k < 3; ++k) out[k] = c1[k] + bond * (ka * eac[k] + kb * eba[k] + kc * t[k]);
    return 1;
  }
  return 1;
}
