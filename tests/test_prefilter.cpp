// The structural prefilter on synthetic Cα traces built from virtual bond
// angles and torsions: helices, strands and loops in a random order.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "toolkit/prefilter.h"

namespace {

using Vec = std::array<double, 3>;

// Each residue 3.8 Å from the last, at the given angle and torsion.
CaTrace build(const std::vector<std::pair<double, double>>& geometry) {
  // The second and third points are sqrt(1.2² + 3.6²), about 3.8, apart and off the line of the
  // first two, so the first cross product below has a direction. The result holds three points
  // more than the geometry has pairs.
  CaTrace ca = {{0, 0, 0}, {3.8, 0, 0}, {5.0, 3.6, 0}};
  for (const auto& [angle_deg, torsion_deg] : geometry) {
    const double a = angle_deg * M_PI / 180, t = torsion_deg * M_PI / 180;
    // These references point into ca and are used up before push_back can move its storage; one
    // held past the push would dangle.
    const Vec& p1 = ca[ca.size() - 3];
    const Vec& p2 = ca[ca.size() - 2];
    const Vec& p3 = ca[ca.size() - 1];
    auto sub = [](const Vec& x, const Vec& y) { return Vec{x[0] - y[0], x[1] - y[1], x[2] - y[2]}; };
    auto unit = [](Vec v) {
      const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
      return Vec{v[0] / n, v[1] / n, v[2] / n};
    };
    auto cross = [](const Vec& x, const Vec& y) {
      return Vec{x[1] * y[2] - x[2] * y[1], x[2] * y[0] - x[0] * y[2], x[0] * y[1] - x[1] * y[0]};
    };
    // A local frame at the last atom: bc runs along the last bond, n is normal to the plane of the
    // last three atoms and m lies in that plane. The cross of two perpendicular unit vectors has
    // length one, so m needs no scaling. Three atoms on a line would leave n as a division by
    // zero.
    const Vec bc = unit(sub(p3, p2));
    const Vec n = unit(cross(sub(p2, p1), bc));
    const Vec m = cross(n, bc);
    // The angle is the one between the two bonds, hence the minus sign: at 180 degrees the whole
    // 3.8 goes on along bc, at 90 none of it. Torsion 0 turns the new atom to the side of p1, 180
    // away from it.
    const Vec d = {-3.8 * std::cos(a), 3.8 * std::sin(a) * std::cos(t), 3.8 * std::sin(a) * std::sin(t)};
    ca.push_back({p3[0] + d[0] * bc[0] + d[1] * m[0] + d[2] * n[0], p3[1] + d[0] * bc[1] + d[1] * m[1] + d[2] * n[1],
                  p3[2] + d[0] * bc[2] + d[1] * m[2] + d[2] * n[2]});
  }
  return ca;
}

// A seed and a length give the same trace again. The random draws do not depend on n, so for one
// seed a short fold is the beginning of a longer one. Since build adds three points, n - 3 pairs
// make n residues; n must be at least 3.
CaTrace random_fold(unsigned seed, int n) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<std::pair<double, double>> g;
  while (static_cast<int>(g.size()) < n - 3) {
    const double kind = u(rng);
    // Segments run from 4 to 13 residues, and kind is drawn once for the whole segment: 40% helix,
    // 30% strand, 30% loop with wide angles and free torsions.
    const int len = 4 + static_cast<int>(u(rng) * 10);
    for (int k = 0; k < len; ++k) {
      if (kind < 0.4) g.push_back({91 + 4 * u(rng), 50 + 6 * u(rng)});
      else if (kind < 0.7) g.push_back({120 + 6 * u(rng), -170 + 10 * u(rng)});
      else g.push_back({85 + 50 * u(rng), -180 + 360 * u(rng)});
    }
  }
  // The last segment may overshoot by up to 12 pairs; the cut brings the trace to exactly n.
  g.resize(n - 3);
  return build(g);
}

CaTrace moved(const CaTrace& ca, double angle, const Vec& shift) {
  // a rotation about the axis (1, 2, 2) / 3
  const double x = 1.0 / 3, y = 2.0 / 3, z = 2.0 / 3, c = std::cos(angle), s = std::sin(angle), t = 1 - c;
  // The rotation matrix for an axis and an angle in radians. It is rigid only for an axis of unit
  // length: 1/9 + 4/9 + 4/9 = 1. The turn is about the origin and the shift comes after it.
  const double r[3][3] = {{t * x * x + c, t * x * y - s * z, t * x * z + s * y},
                          {t * x * y + s * z, t * y * y + c, t * y * z - s * x},
                          {t * x * z - s * y, t * y * z + s * x, t * z * z + c}};
  CaTrace out;
  for (const Vec& p : ca)
    out.push_back({r[0][0] * p[0] + r[0][1] * p[1] + r[0][2] * p[2] + shift[0],
                   r[1][0] * p[0] + r[1][1] * p[1] + r[1][2] * p[2] + shift[1],
                   r[2][0] * p[0] + r[2][1] * p[1] + r[2][2] * p[2] + shift[2]});
  return out;
}

TEST(Prefilter, ChainScoresItselfHighestAmongOtherFolds) {
  for (int n : {40, 150, 400}) {
    SCOPED_TRACE(n);
    const CaTrace q = random_fold(1, n);
    std::vector<ChainDescriptor> library;
    for (unsigned seed = 2; seed < 8; ++seed) library.push_back(describe_chain(random_fold(seed, n)));
    library.insert(library.begin() + 3, describe_chain(q));
    const auto ranked = rank_templates(PrefilterQuery(describe_chain(q)), library);
    EXPECT_EQ(ranked[0].index, 3);
    EXPECT_NEAR(ranked[0].score, 1.0, 1e-3);
    EXPECT_LT(ranked[1].score, 0.9 * ranked[0].score);
  }
}

TEST(Prefilter, RigidMotionChangesNothing) {
  const CaTrace q = random_fold(11, 200), other = random_fold(12, 180);
  const PrefilterQuery pq(describe_chain(q));
  for (const auto& [angle, shift] : std::vector<std::pair<double, Vec>>{
           {0.0, {100, -50, 30}}, {2.0, {0, 0, 0}}, {-1.0, {-300, 20, 999}}}) {
    EXPECT_EQ(describe_chain(moved(q, angle, shift)).states, describe_chain(q).states);
    EXPECT_NEAR(pq.score(describe_chain(moved(q, angle, shift))), 1.0, 1e-3);
    EXPECT_NEAR(pq.score(describe_chain(moved(other, angle, shift))), pq.score(describe_chain(other)), 1e-4);
  }
}

TEST(Prefilter, TrimmedCopyScoresHighBothWays) {
  const CaTrace full = random_fold(21, 250);
  for (const auto& [head, tail] : std::vector<std::pair<int, int>>{{5, 0}, {0, 7}, {12, 9}}) {
    SCOPED_TRACE(head * 100 + tail);
    const CaTrace trimmed(full.begin() + head, full.end() - tail);
    const double kept = static_cast<double>(trimmed.size()) / full.size();
    EXPECT_GT(PrefilterQuery(describe_chain(full)).score(describe_chain(trimmed)), 0.97 * kept);
    EXPECT_GT(PrefilterQuery(describe_chain(trimmed)).score(describe_chain(full)), 0.97);
  }
}

TEST(Prefilter, SameRankingOnEveryRunAndThreadCount) {
  std::vector<ChainDescriptor> library;
  for (unsigned seed = 30; seed < 60; ++seed) library.push_back(describe_chain(random_fold(seed, 60 + seed % 7 * 30)));
  const PrefilterQuery q(describe_chain(random_fold(30, 60)));
  const auto once = rank_templates(q, library, 1);
  for (int threads : {1, 3, 64}) {
    const auto again = rank_templates(q, library, threads);
    ASSERT_EQ(again.size(), once.size());
    for (size_t k = 0; k < once.size(); ++k) {
      EXPECT_EQ(again[k].index, once[k].index);
      EXPECT_EQ(again[k].score, once[k].score);
    }
  }
}

TEST(Prefilter, BreaksEndsAndTinyChains) {
  CaTrace ca = random_fold(41, 30);
  for (size_t k = 15; k < ca.size(); ++k) ca[k][0] += 10;  // a gap between residues 14 and 15
  const auto d = describe_chain(ca);
  for (size_t i : {size_t{0}, size_t{13}, size_t{14}, size_t{15}, ca.size() - 2, ca.size() - 1})
    EXPECT_EQ(d.states[i], prefilter_undefined) << i;
  EXPECT_NE(d.states[5], prefilter_undefined);
  const PrefilterQuery q(d);
  EXPECT_EQ(q.score(describe_chain(CaTrace(ca.begin(), ca.begin() + 2))), 0.0);
  EXPECT_EQ(PrefilterQuery(describe_chain({})).score(d), 0.0);
  EXPECT_TRUE(rank_templates(q, {}).empty());
}

}  // namespace

#include <filesystem>
#include <fstream>

#include "testutil.h"
#include "toolkit/descriptor_file.h"

namespace {

namespace fs = std::filesystem;

// Coordinates are written with three decimals, so the file holds a rounded trace. Expected values
// must thus be read back from the file and not taken from the fold in memory.
void write_ca_pdb(const std::string& path, const CaTrace& ca) {
  std::ofstream f(path);
  char line[200];
  for (size_t i = 0; i < ca.size(); ++i) {
    snprintf(line, sizeof line, "ATOM  %5zu  CA  ALA A%4zu    %8.3f%8.3f%8.3f  1.00  0.00           C\n", i + 1, i + 1,
             ca[i][0], ca[i][1], ca[i][2]);
    f << line;
  }
}

// What the library's file gives is what the protein files give; a file that
// is stale, of another version or without a template is not used.
TEST(DescriptorFile, UsedOnlyWhenCurrent) {
  const std::string lib = temp_dir();
  fs::create_directories(lib + "protein");
  const std::vector<std::string> names = {"a_A", "b_B", "c_C"};
  for (size_t k = 0; k < names.size(); ++k) write_ca_pdb(lib + "protein/" + names[k] + ".pdb", random_fold(50 + k, 40 + 20 * k));
  std::string why;
  ASSERT_TRUE(write_descriptor_file(lib, &why)) << why;
  auto same = [&](const std::vector<ChainDescriptor>& d) {
    ASSERT_EQ(d.size(), names.size());
    for (size_t k = 0; k < names.size(); ++k) {
      const ChainDescriptor want = describe_chain(read_ca_trace(lib + "protein/" + names[k] + ".pdb"));
      EXPECT_EQ(d[k].states, want.states);
      EXPECT_EQ(d[k].ca, want.ca);
    }
  };
  bool rebuilt = true;
  same(load_descriptors(lib, names, &rebuilt));
  EXPECT_FALSE(rebuilt);
  EXPECT_EQ(load_descriptors(lib, {"c_C"}, &rebuilt)[0].states.size(), 80u);
  EXPECT_FALSE(rebuilt);

  const std::string file = lib + descriptor_file_name;
  const std::string good = read_file(file);
  const struct { const char* what; std::string content; std::vector<std::string> names; } cases[] = {
      {"another version", "rnalib prefilter descriptors 0\n" + good.substr(good.find('\n') + 1), names},
      {"cut short", good.substr(0, good.size() - 5), names},
      {"a template it lacks", good, {"a_A", "d_D"}},
      {"empty", "", names},
  };
  write_ca_pdb(lib + "protein/d_D.pdb", random_fold(60, 30));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(file, std::ios::binary) << c.content;
    const auto d = load_descriptors(lib, c.names, &rebuilt);
    EXPECT_TRUE(rebuilt);
    ASSERT_EQ(d.size(), c.names.size());
    EXPECT_EQ(d.back().states, describe_chain(read_ca_trace(lib + "protein/" + c.names.back() + ".pdb")).states);
  }
  fs::remove(lib + "protein/d_D.pdb");
  ASSERT_TRUE(write_descriptor_file(lib, &why)) << why;
  load_descriptors(lib, names, &rebuilt);
  EXPECT_FALSE(rebuilt);
  // A protein file rewritten after the descriptors.
  write_ca_pdb(lib + "protein/b_B.pdb", random_fold(70, 90));
  fs::last_write_time(lib + "protein/b_B.pdb", fs::last_write_time(file) + std::chrono::seconds(2));
  same(load_descriptors(lib, names, &rebuilt));
  EXPECT_TRUE(rebuilt);
  fs::remove(file);
  same(load_descriptors(lib, names, &rebuilt));
  EXPECT_TRUE(rebuilt);
}

}  // namespace
