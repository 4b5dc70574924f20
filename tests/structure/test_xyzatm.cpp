// Geometry kernel: measuring, placing, and placing then measuring back.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "structure/xyzatm.h"

namespace {

struct P {
  double v[3];
  operator const double*() const { return v; }
};

std::string stderr_of(const std::function<void()>& f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

double dot(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
void cross(const double* a, const double* b, double* o) {
  o[0] = a[1] * b[2] - a[2] * b[1];
  o[1] = a[2] * b[0] - a[0] * b[2];
  o[2] = a[0] * b[1] - a[1] * b[0];
}
// The cosines as computed before they reach the arc cosine, to check that a
// case really goes past 1.
double raw_cos_angle(const double* a, const double* b, const double* c) {
  double v[3], w[3];
  xdiff(a, b, v);
  xdiff(c, b, w);
  return dot(v, w) / std::sqrt(dot(v, v) * dot(w, w));
}
double raw_cos_torsion(const double* a, const double* b, const double* c, const double* d) {
  double u1[3], u2[3], u3[3], t[3], u[3];
  xdiff(b, a, u1);
  xdiff(c, b, u2);
  xdiff(d, c, u3);
  cross(u1, u2, t);
  cross(u2, u3, u);
  return dot(t, u) / std::sqrt(dot(t, t) * dot(u, u));
}

void expect_near3(const double* got, const double* want, double tol = 1e-9) {
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], tol) << "component " << k;
}

}  // namespace

TEST(Geometry, Constants) {
  EXPECT_EQ(PI, std::acos(-1.0));
  EXPECT_DOUBLE_EQ(radian, 57.29577951308232);
}

TEST(Geometry, DifferenceAndSquaredDistance) {
  const P a{{1, 2, 2}}, o{{0, 0, 0}};
  double d[3];
  xdiff(o, a, d);
  expect_near3(d, P{{-1, -2, -2}}, 0);
  EXPECT_EQ(distance2(o, a), 9);
  EXPECT_EQ(distance2(a, a), 0);
}

TEST(Geometry, Angle) {
  struct Case { P a, b, c; double want; };
  const Case cases[] = {
      {{{1, 0, 0}}, {{0, 0, 0}}, {{0, 3, 0}}, 90},
      {{{1, 0, 0}}, {{0, 0, 0}}, {{-2, 0, 0}}, 180},
      {{{1, 1, 0}}, {{0, 0, 0}}, {{1, 0, 0}}, 45},
      {{{0, 0, 0}}, {{0, 0, 0}}, {{1, 0, 0}}, 0},  // a on b
      {{{1, 0, 0}}, {{0, 0, 0}}, {{0, 0, 0}}, 0},  // c on b
      // Collinear: the unclamped cosine is 1 + 2^-52, whose arc cosine is NaN.
      {{{0.1, 0.1, 0.30000000000000004}}, {{0, 0, 0}}, {{0.3, 0.3, 0.9}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "a=(" << c.a.v[0] << "," << c.a.v[1] << "," << c.a.v[2] << ")");
    EXPECT_NEAR(angle(c.a, c.b, c.c), c.want, 1e-6);
  }
  const Case& last = cases[std::size(cases) - 1];
  EXPECT_GT(raw_cos_angle(last.a, last.b, last.c), 1.0) << "the collinear case misses the clamp";
}

TEST(Geometry, TorsionSigns) {
  const P a{{1, 0, 0}}, b{{0, 0, 0}}, c{{0, 0, 1}};
  struct Case { P d; double want; };
  const Case cases[] = {
      {{{0, 1, 1}}, 90}, {{{0, -1, 1}}, -90}, {{{1, 0, 1}}, 0}, {{{-1, 0, 1}}, 180},
      {{{1, 1, 1}}, 45}, {{{-1, -1, 3}}, -135},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.want);
    EXPECT_NEAR(torsion(a, b, c, k.d), k.want, 1e-9);
    // Mirroring d through the plane a-b-c (y -> -y) flips the sign.
    const P m{{k.d.v[0], -k.d.v[1], k.d.v[2]}};
    if (k.want != 0 && k.want != 180) {
      EXPECT_NEAR(torsion(a, b, c, m), -k.want, 1e-9);
    }
  }
}

TEST(Geometry, TorsionDegenerate) {
  const P b{{0, 0, 0}}, c{{0, 0, 1}}, d{{0, 1, 1}};
  EXPECT_EQ(torsion(P{{0, 0, -2}}, b, c, d), 0);  // a, b, c collinear
  EXPECT_EQ(torsion(P{{1, 0, 0}}, b, c, P{{0, 0, 3}}), 0);  // b, c, d collinear
  EXPECT_EQ(torsion(b, b, c, d), 0);  // coincident
  // Coplanar, a and d on one side: the unclamped cosine is 1 + 2^-52.
  const P a{{0.1, 0.1, 0}}, c2{{0.1, 0.1, 0.1}}, d2{{0.4, 0.4, 0.1}};
  EXPECT_GT(raw_cos_torsion(a, b, c2, d2), 1.0) << "the coplanar case misses the clamp";
  EXPECT_EQ(torsion(a, b, c2, d2), 0);
}

TEST(Geometry, PlacementExamples) {
  const P c1{{0, 0, 0}}, c2{{0, 0, 1}};
  const double z[3] = {1, 90, 90};
  struct Case { const char* what; P c2; const double* c3; int mode; P want; };
  const P c3a{{1, 0, 1}}, c3b{{1, 0, 0}};
  const Case cases[] = {
      {"torsion", c2, c3a.v, 0, {{0, -1, 0}}},
      {"angles, mode +1", c2, c3b.v, 1, {{0, 1, 0}}},
      {"angles, mode -1", c2, c3b.v, -1, {{0, -1, 0}}},
      {"no c3", c2, nullptr, 0, {{1, 0, 0}}},
      {"no c3, c2 on x", P{{1, 0, 0}}, nullptr, 0, {{0, 1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    double out[3] = {7, 7, 7};
    EXPECT_EQ(xyzatm(out, c1, c.c2, c.c3, z, c.mode), 1);
    expect_near3(out, c.want.v, 1e-12);
  }
  double out[3] = {7, 7, 7};
  EXPECT_EQ(xyzatm(out, c1, nullptr, c3a, z, 0), 1);
  expect_near3(out, P{{0, 0, 1}}, 0);
  const P far{{5, 6, 7}};
  EXPECT_EQ(xyzatm(out, nullptr, far, far, z, 3), 1);  // no reference at all: the origin
  expect_near3(out, P{{0, 0, 0}}, 0);
}

// Measure a random atom against random references, place it back from the
// measurements, and compare; the modes +-1 take their side from the torsion.
TEST(Geometry, PlaceMeasureRoundTrips) {
  std::mt19937 gen(20240611);
  std::uniform_real_distribution<double> u(-4, 4);
  auto point = [&] { return P{{u(gen), u(gen), u(gen)}}; };
  for (int it = 0; it < 2000; ++it) {
    const P c1 = point(), c2 = point(), c3 = point(), atom = point();
    if (distance2(c1, c2) < 0.5 || distance2(c2, c3) < 0.5 || distance2(c1, c3) < 0.5) continue;
    // Keep the references well away from a line.
    if (std::fabs(angle(c1, c2, c3) - 90) > 80 || std::fabs(angle(c2, c1, c3) - 90) > 80) continue;
    const double a1 = angle(atom, c1, c2);
    if (a1 < 5 || a1 > 175) continue;
    const double bond = std::sqrt(distance2(atom, c1));
    const double tor = torsion(atom, c1, c2, c3);
    SCOPED_TRACE(it);

    double out[3];
    double zt[3] = {bond, a1, tor};
    ASSERT_EQ(xyzatm(out, c1, c2, c3, zt, 0), 1);
    expect_near3(out, atom.v, 1e-8);

    const double a2 = angle(atom, c1, c3);
    const double za[3] = {bond, a1, a2};
    if (std::fabs(tor) > 5 && std::fabs(tor) < 175) {  // clearly off the plane
      ASSERT_EQ(xyzatm(out, c1, c2, c3, za, tor < 0 ? 1 : -1), 1);
      expect_near3(out, atom.v, 1e-6);
      EXPECT_LT(torsion(out, c1, c2, c3) * (tor < 0 ? 1 : -1), 0);
    }

    ASSERT_EQ(xyzatm(out, c1, c2, nullptr, za, 0), 1);
    EXPECT_NEAR(std::sqrt(distance2(out, c1)), bond, 1e-9);
    EXPECT_NEAR(angle(out, c1, c2), a1, 1e-7);
  }
}

TEST(Geometry, PlacementEdgeCases) {
  const P c1{{0, 0, 0}}, c2{{0, 0, 1}}, c3{{1, 0, 0}};
  double out[3];
  for (int mode : {2, -3}) {
    SCOPED_TRACE(mode);
    double z[3] = {1, 90, 90};
    out[0] = out[1] = out[2] = 9;
    EXPECT_EQ(xyzatm(out, c1, c2, c3, z, mode), 1);
    expect_near3(out, P{{9, 9, 9}}, 0);
  }
  // Angles of 30 to c2 and 150 to c3 with c2 and c3 at right angles cannot
  // both hold: the atom goes into the plane of the references.
  const double z[3] = {1.5, 30, 150};
  EXPECT_EQ(xyzatm(out, c1, c2, c3, z, 1), 1);
  EXPECT_NEAR(out[1], 0, 1e-12);
  EXPECT_NEAR(std::sqrt(distance2(out, c1)), 1.5, 1e-12);

  // Collinear references are not rejected by the torsion placement: a chain
  // that goes on straight is placed along the line.
  const P line{{0, 0, 3}};
  const double zt[3] = {1, 180, 60};
  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(xyzatm(out, c1, c2, line, zt, 0), 1); }), "");
  expect_near3(out, P{{0, 0, -1}}, 1e-12);
}

// Zero-length references leave no direction; the atom is not placed rather
// than placed at NaN.
TEST(Geometry, DegenerateReferencesAreRejected) {
  const P o{{0, 0, 0}}, z1{{0, 0, 1}}, x1{{1, 0, 0}}, below{{0, 0, -1}};
  const double z[3] = {1, 90, 90}, zfar[3] = {1, 30, 30};
  struct Case { const char* what; P c1, c2; const P* c3; int mode; const double* zc; const char* msg; };
  const Case cases[] = {
      {"c1 on c2, no c3", o, o, nullptr, 0, z, "XYZATM -- Coincident Defining Atoms\n"},
      {"c1 on c2, torsion", o, o, &x1, 0, z, "XYZATM -- Coincident Defining Atoms\n"},
      {"c2 on c3, torsion", o, z1, &z1, 0, z, "XYZATM -- Coincident Defining Atoms\n"},
      {"c1 on c2, angles", o, o, &x1, 1, z, "XYZATM -- Coincident Defining Atoms\n"},
      {"c1 on c3, angles", o, z1, &o, -1, z, "XYZATM -- Coincident Defining Atoms\n"},
      // Collinear references and angles that cannot both hold: no plane to fall back to.
      {"collinear, angles", o, z1, &below, 1, zfar, "XYZATM --Defining Atoms Colinear at Atom\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    double out[3] = {5, 5, 5};
    int rc = -1;
    EXPECT_EQ(stderr_of([&] { rc = xyzatm(out, c.c1, c.c2, c.c3 ? c.c3->v : nullptr, c.zc, c.mode); }), c.msg);
    EXPECT_EQ(rc, 0);
    expect_near3(out, P{{5, 5, 5}}, 0);
  }
}
