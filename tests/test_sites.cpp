// The structure-based predictor of RNA-binding residues: its features on
// hand-made chains, its model file, its training, and its trainer rnasite.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "structure/xyzatm.h"
#include "testutil.h"
#include "toolkit/library.h"
#include "toolkit/predict.h"
#include "toolkit/site_data.h"
#include "toolkit/site_features.h"
#include "toolkit/site_model.h"
#include "types/restype.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

using Xyz = std::array<double, 3>;

const std::string rnasite = std::string(RNA_BIN_DIR) + "tools/rnasite";

struct Res {
  std::string name, number;  // number: up to 4 digits and an insertion code
  std::vector<std::pair<std::string, Xyz>> atoms;
};

std::string pdb_text(const std::vector<Res>& res, char chain = 'A') {
  std::string out;
  int serial = 0;
  for (const Res& r : res)
    for (const auto& [name, x] : r.atoms) {
      const std::string field = name.size() < 4 ? " " + name : name;
      char buf[128];
      std::string seq = r.number;
      char icode = ' ';
      if (!seq.empty() && !isdigit(static_cast<unsigned char>(seq.back()))) icode = seq.back(), seq.pop_back();
      snprintf(buf, sizeof buf, "ATOM  %5d %-4s %3s %c%4s%c   %8.3f%8.3f%8.3f  1.00  0.00\n", ++serial, field.c_str(),
               r.name.c_str(), chain, seq.c_str(), icode, x[0], x[1], x[2]);
      out += buf;
    }
  return out;
}

// A backbone (N, CA, C, O and, but for glycine, CB) of the given residues
// and (phi, psi), built from ideal bond lengths and angles.
std::vector<Res> backbone(const std::string& names3, double phi, double psi, int first = 1) {
  const size_t n = names3.size() / 3;
  std::vector<Res> out(n);
  Xyz N{}, CA{}, C{}, pN{}, pCA{}, pC{};
  for (size_t i = 0; i < n; ++i) {
    if (i == 0) {
      N = {0, 0, 0};
      const double zca[3] = {1.458, 0, 0};
      xyzatm(CA.data(), N.data(), nullptr, nullptr, zca, 0);
      const double zc[3] = {1.525, 111.2, 0};
      const Xyz off{1, 1, 0};
      const Xyz ref{N[0] + off[0], N[1] + off[1], N[2] + off[2]};
      xyzatm(C.data(), CA.data(), N.data(), ref.data(), zc, 0);
    } else {
      const double zn[3] = {1.329, 116.2, psi}, zca[3] = {1.458, 121.7, 180.0}, zc[3] = {1.525, 111.2, phi};
      xyzatm(N.data(), pC.data(), pCA.data(), pN.data(), zn, 0);
      xyzatm(CA.data(), N.data(), pC.data(), pCA.data(), zca, 0);
      xyzatm(C.data(), CA.data(), N.data(), pC.data(), zc, 0);
    }
    Xyz O{}, CB{};
    const double zo[3] = {1.231, 120.5, psi + 180.0}, zcb[3] = {1.53, 110.5, -122.5};
    xyzatm(O.data(), C.data(), CA.data(), N.data(), zo, 0);
    xyzatm(CB.data(), CA.data(), N.data(), C.data(), zcb, 0);
    Res& r = out[i];
    r.name = names3.substr(3 * i, 3);
    r.number = std::to_string(first + static_cast<int>(i));
    r.atoms = {{"N", N}, {"CA", CA}, {"C", C}, {"O", O}};
    if (r.name != "GLY") r.atoms.push_back({"CB", CB});
    pN = N, pCA = CA, pC = C;
  }
  return out;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

int column(const std::string& feature) {
  const auto& names = site_feature_names();
  const auto it = std::find(names.begin(), names.end(), feature);
  EXPECT_NE(it, names.end()) << feature;
  return static_cast<int>(it - names.begin());
}

double feature(const SiteFeatures& f, int res, const std::string& name) { return f.row(res)[column(name)]; }

SiteChain chain_of(const std::vector<Res>& res) {
  load_prtypes();
  return site_chain_from_pdb(pdb_text(res));
}

// A block of alanines 4.5 A apart, 5 on a side: the middle one buried, a
// corner one exposed.
std::vector<Res> lattice() {
  std::vector<Res> out;
  int number = 0;
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j)
      for (int k = 0; k < 5; ++k) {
        const Xyz p{4.5 * i, 4.5 * j, 4.5 * k};
        auto at = [&](double dx, double dy, double dz) { return Xyz{p[0] + dx, p[1] + dy, p[2] + dz}; };
        out.push_back({"ALA", std::to_string(++number),
                       {{"N", at(1.2, 0.6, 0)}, {"CA", at(0, 0, 0)}, {"C", at(-1.2, 0.6, 0)},
                        {"O", at(-1.5, 1.7, 0)}, {"CB", at(0, -1.2, 0.8)}}});
      }
  return out;
}

}  // namespace

TEST(SiteFeatures, NamesAreUniqueAndEveryOneHasAGroup) {
  const auto& names = site_feature_names();
  const auto& groups = site_feature_groups();
  ASSERT_EQ(names.size(), groups.size());
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  for (size_t j = 0; j < names.size(); ++j) {
    EXPECT_FALSE(names[j].empty()) << j;
    EXPECT_FALSE(groups[j].empty()) << names[j];
  }
}

TEST(SiteFeatures, BuriedAgainstExposed) {
  const SiteChain c = chain_of(lattice());
  const SiteFeatures f = site_features(c);
  ASSERT_EQ(f.nres, 125);
  const int middle = 2 * 25 + 2 * 5 + 2, corner = 0;
  const auto rsa = relative_accessibility(c);
  EXPECT_LT(rsa[middle][0], 0.02);
  EXPECT_GT(rsa[corner][0], 0.3);
  EXPECT_DOUBLE_EQ(feature(f, middle, "rsa"), rsa[middle][0]);
  EXPECT_DOUBLE_EQ(feature(f, corner, "exposed_A"), rsa[corner][0]);
  EXPECT_EQ(feature(f, corner, "exposed_K"), 0.0);
  EXPECT_EQ(feature(f, middle, "aa_A"), 1.0);
  // More of the protein around the middle, at every scale.
  for (const char* name : {"cn8", "cn12", "atoms10", "cn20", "cn28", "nb10_cn8"})
    EXPECT_GT(feature(f, middle, name), feature(f, corner, name)) << name;
  EXPECT_EQ(feature(f, middle, "cn8"), 26.0);  // the 26 lattice neighbours, 4.5 to 7.8 A away
  EXPECT_LT(feature(f, middle, "centroid_distance"), 1e-9);
  EXPECT_GT(feature(f, corner, "centroid_distance"), 1.2);
  // The corner's side chain points out of the block (-y, +z): most of the block is behind it.
  EXPECT_LT(feature(f, corner, "hse_up"), feature(f, corner, "hse_down"));
  EXPECT_DOUBLE_EQ(feature(f, 7, "log_length"), std::log(125.0));
}

TEST(SiteFeatures, LocalChargeCountsKRAgainstDEWithinTenAngstrom) {
  // A glycine at the origin and charged groups at chosen distances; then the
  // same with every charge reversed.
  struct Case {
    const char *res, *opposite, *atom, *opposite_atom;
    double distance;
  };
  const Case charged[] = {{"LYS", "GLU", "NZ", "CD", 5.0}, {"ARG", "ASP", "CZ", "CG", 9.5},
                          {"LYS", "GLU", "NZ", "CD", 10.5}, {"GLU", "LYS", "CD", "NZ", 3.0},
                          {"ASP", "ARG", "CG", "CZ", 12.0}, {"HIS", "HIS", "NE2", "NE2", 4.0}};
  SiteFeatures f[2];
  for (int reversed = 0; reversed < 2; ++reversed) {
    std::vector<Res> res = {{"GLY", "1", {{"CA", {0, 0, 0}}}}};
    int number = 1;
    for (const Case& c : charged)
      res.push_back({reversed ? c.opposite : c.res, std::to_string(++number),
                     {{reversed ? c.opposite_atom : c.atom, {c.distance, 0, 0}}}});
    res.push_back({"GLY", "50", {{"CA", {0, 60, 0}}}});  // far from all of them
    f[reversed] = site_features(chain_of(res));
  }
  EXPECT_EQ(feature(f[0], 0, "positive10"), 2.0);
  EXPECT_EQ(feature(f[0], 0, "negative10"), 1.0);
  EXPECT_EQ(feature(f[1], 0, "positive10"), 1.0);
  EXPECT_EQ(feature(f[1], 0, "negative10"), 2.0);
  EXPECT_NE(feature(f[0], 0, "electrostatic"), 0.0);
  EXPECT_EQ(feature(f[1], 0, "electrostatic"), -feature(f[0], 0, "electrostatic"));
  EXPECT_EQ(feature(f[1], 0, "electrostatic_long"), -feature(f[0], 0, "electrostatic_long"));
  EXPECT_DOUBLE_EQ(feature(f[0], 0, "chain_net_charge"), (3.0 - 2.0) / 8.0);
  for (const char* name : {"positive10", "negative10", "electrostatic"}) EXPECT_EQ(feature(f[0], 7, name), 0.0) << name;
}

TEST(SiteFeatures, SecondaryStructureFromBackboneHydrogenBonds) {
  struct Case {
    const char* what;
    double phi, psi;
    char middle;
  };
  const Case cases[] = {{"alpha helix", -57.0, -47.0, 'H'}, {"extended strand, no partner", -120.0, 130.0, '-'}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SiteChain chain = chain_of(backbone(repeat("ALA", 14), c.phi, c.psi));
    const std::string ss = backbone_structure(chain);
    ASSERT_EQ(ss.size(), 14u);
    EXPECT_EQ(ss.substr(2, 10), std::string(10, c.middle)) << ss;
    EXPECT_EQ(site_features(site_chain_from_pdb(pdb_text(backbone(repeat("ALA", 14), c.phi, c.psi)))).row(6)[column("helix")],
              c.middle == 'H' ? 1.0 : 0.0);
  }
  // Two strands side by side, antiparallel: the second is the first turned
  // half round about the normal of the sheet, between them.
  const std::vector<Res> strand = backbone(repeat("ALA", 9), -139.0, 135.0);
  auto at = [&](int r, const char* name) {
    for (const auto& [n, x] : strand[r].atoms)
      if (n == name) return x;
    return Xyz{};
  };
  auto minus = [](Xyz a, Xyz b) { return Xyz{a[0] - b[0], a[1] - b[1], a[2] - b[2]}; };
  auto unit = [](Xyz a) {
    const double l = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    return Xyz{a[0] / l, a[1] / l, a[2] / l};
  };
  const Xyz along = unit(minus(at(8, "CA"), at(0, "CA")));
  Xyz out = minus(at(4, "O"), at(4, "C"));
  const double proj = out[0] * along[0] + out[1] * along[1] + out[2] * along[2];
  for (int k = 0; k < 3; ++k) out[k] -= proj * along[k];
  out = unit(out);
  const Xyz normal = unit({along[1] * out[2] - along[2] * out[1], along[2] * out[0] - along[0] * out[2],
                           along[0] * out[1] - along[1] * out[0]});
  Xyz centre = at(4, "CA");
  for (int k = 0; k < 3; ++k) centre[k] += 2.25 * out[k];
  std::vector<Res> sheet = strand;
  for (const Res& r : strand) {
    Res turned = r;
    turned.number = std::to_string(20 + std::stoi(r.number));
    for (auto& [n, x] : turned.atoms) {
      const Xyz d = minus(x, centre);
      const double t = d[0] * normal[0] + d[1] * normal[1] + d[2] * normal[2];
      for (int k = 0; k < 3; ++k) x[k] = 2 * (centre[k] + t * normal[k]) - x[k];
    }
    sheet.push_back(turned);
  }
  const std::string ss = backbone_structure(chain_of(sheet));
  EXPECT_EQ(ss.substr(2, 5), "EEEEE") << ss;
  EXPECT_EQ(ss.substr(11, 5), "EEEEE") << ss;
  EXPECT_EQ(ss.find('H'), std::string::npos) << ss;
}

TEST(SiteFeatures, ResiduesWithoutCoordinatesAndEmptyChains) {
  SiteChain c = chain_of(backbone("ALALYSGLY", -57, -47));
  c.res[1].atoms.clear();
  const SiteFeatures f = site_features(c);
  for (double v : f.x) EXPECT_TRUE(std::isfinite(v));
  EXPECT_EQ(feature(f, 1, "rsa"), 0.0);
  EXPECT_EQ(feature(f, 1, "aa_K"), 1.0);
  EXPECT_EQ(site_features(SiteChain{}).nres, 0);
  EXPECT_EQ(site_chain_from_pdb("").res.size(), 0u);
}

TEST(SiteFeatures, LabelsAndTruthAsTheLibraryIndexWritesThem) {
  std::vector<Res> res = backbone("LYSSERSERALA", -57, -47, 12);
  res[2].number = "13A";
  res[3].number = "1000";
  const SiteChain c = chain_of(res);
  std::vector<std::string> labels;
  for (const SiteResidue& r : c.res) labels.push_back(r.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"K12", "S13", "S13A", "A1000"}));
  EXPECT_EQ(site_truth(c, "S13A K12 W99"), (std::vector<unsigned char>{1, 0, 1, 0}));
  EXPECT_EQ(site_truth(c, ""), (std::vector<unsigned char>{0, 0, 0, 0}));
}
