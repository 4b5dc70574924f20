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
#include "library/library.h"
#include "predict/predict.h"
#include "sites/training_chains.h"
#include "sites/features.h"
#include "sites/structure_model.h"
#include "types/restype.h"

namespace {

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
      std::string seq = r.number;
      char icode = ' ';
      if (!seq.empty() && !isdigit(static_cast<unsigned char>(seq.back()))) icode = seq.back(), seq.pop_back();
      AtomRecord a(name, r.name, chain, std::stoi(seq), x[0], x[1], x[2]);
      a.serial = ++serial;
      a.icode = icode;
      out += pdb_line(a);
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

// A chain of an assembly: what its partner covers is no free surface, the
// rest of its features are its own, and a partner out of reach changes
// nothing.
TEST(SiteFeatures, APartnerChainBuriesTheSurfaceItCovers) {
  const std::vector<Res> block = lattice();
  // The block's first layer (x = 0) is the chain, the next (4.5 A on) its partner.
  const std::vector<Res> layer(block.begin(), block.begin() + 25), next(block.begin() + 25, block.begin() + 50);
  std::vector<Res> away = next;
  for (Res& r : away)
    for (auto& a : r.atoms) a.second[0] += 100.0;
  const SiteChain chain = chain_of(layer);
  const SiteFeatures alone = site_features(chain), beside = site_features(chain, chain_of(next));
  EXPECT_EQ(site_features(chain, chain_of(away)).x, alone.x);
  EXPECT_EQ(relative_accessibility(chain, chain_of(away)), relative_accessibility(chain));
  const int middle = 2 * 5 + 2;
  EXPECT_LT(feature(beside, middle, "rsa"), feature(alone, middle, "rsa") - 0.1);
  for (int r = 0; r < 25; ++r) {
    EXPECT_LE(feature(beside, r, "rsa"), feature(alone, r, "rsa")) << r;
    for (const char* name : {"cn8", "atoms10", "hse_up", "electrostatic", "helix"})
      EXPECT_EQ(feature(beside, r, name), feature(alone, r, name)) << r << " " << name;
  }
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
    EXPECT_EQ(feature(site_features(chain), 6, "helix"), c.middle == 'H' ? 1.0 : 0.0);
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

namespace {

// Rows of random features, the first two telling the truth through a
// logistic function; chains of 40 residues. Seeded: the same set every run.
SiteSet synthetic_set(int nchains, unsigned seed) {
  std::mt19937 gen(seed);
  auto uniform = [&] { return (gen() + 0.5) / 4294967296.0; };
  const int nf = site_feature_count();
  SiteSet s;
  for (int c = 0; c < nchains; ++c) {
    SiteFeatures f;
    f.nres = 40;
    f.x.resize(40 * static_cast<size_t>(nf));
    std::vector<unsigned char> truth(40);
    for (int i = 0; i < 40; ++i) {
      double* x = f.x.data() + static_cast<size_t>(i) * nf;
      for (int j = 0; j < nf; ++j) x[j] = uniform();
      const double logit = 6.0 * (x[0] - 0.5) - 4.0 * (x[1] - 0.5) - 1.5;
      truth[i] = uniform() < 1.0 / (1.0 + std::exp(-logit));
    }
    s.add_chain(f, truth);
  }
  return s;
}

SiteModel small_model() {
  SiteModel m;
  m.features = site_feature_names();
  const size_t nf = m.features.size();
  m.mean.assign(nf, 0.25);
  m.scale.assign(nf, 0.5);
  m.weight.assign(nf, 0.0);
  m.weight[0] = 1.0 / 3.0;
  m.weight[1] = -2e-300;
  m.mean[2] = -1e-7;
  m.bias = -2.75;
  m.threshold = 0.235;
  m.l2 = 1.0;
  m.nchains = 2;
  m.nresidues = 80;
  m.nbinding = 9;
  return m;
}

}  // namespace

TEST(SiteModelFile, ReadsBackExactlyAndWritesTheSameBytes) {
  const SiteModel m = small_model();
  const std::string text = format_site_model(m);
  EXPECT_EQ(text.substr(0, text.find('\n')), "rnasite-model 1");
  SiteModel back;
  std::string why;
  ASSERT_TRUE(parse_site_model(text, "m", back, &why)) << why;
  EXPECT_EQ(back.features, m.features);
  EXPECT_EQ(back.mean, m.mean);
  EXPECT_EQ(back.scale, m.scale);
  EXPECT_EQ(back.weight, m.weight);
  EXPECT_EQ(back.bias, m.bias);
  EXPECT_EQ(back.threshold, m.threshold);
  EXPECT_EQ(back.l2, m.l2);
  EXPECT_EQ(back.nchains, m.nchains);
  EXPECT_EQ(back.nresidues, m.nresidues);
  EXPECT_EQ(back.nbinding, m.nbinding);
  EXPECT_EQ(format_site_model(back), text);
  // Through a file, and a file of Windows line ends and trailing blanks.
  const std::string path = temp_file("");
  ASSERT_TRUE(write_site_model(path, m, &why)) << why;
  EXPECT_EQ(read_file(path), text);
  std::string crlf;
  for_each_line(text, [&](std::string_view l) { crlf += std::string(l) + " \r\n"; });
  ASSERT_TRUE(parse_site_model(crlf, "m", back, &why)) << why;
  EXPECT_EQ(format_site_model(back), text);
}

TEST(SiteModelFile, BadFilesAreRefusedWithTheirLine) {
  const std::string good = format_site_model(small_model());
  const std::vector<std::string> lines = lines_of(good);
  const size_t nlines = lines.size();
  auto with = [&](size_t line, const std::string& replacement) {
    std::string s;
    for (size_t i = 0; i < nlines; ++i) s += (i + 1 == line ? replacement : lines[i]) + "\n";
    return s;
  };
  auto first_lines = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += lines[i] + "\n";
    return s;
  };
  const std::string f1 = "feature aa_A 0.25 0.5 ";
  struct Case {
    std::string text, message;
  };
  const Case cases[] = {
      {"", "m:1: not a site model file (its first line should be 'rnasite-model 1')"},
      {"#chain\tresidue\n", "m:1: not a site model file (its first line should be 'rnasite-model 1')"},
      {with(1, "rnasite-model 2"), "m:1: a site model of another format version (rnasite-model 2); this program reads 'rnasite-model 1'"},
      {with(1, "rnasite-model"), "m:1: a site model of another format version (rnasite-model); this program reads 'rnasite-model 1'"},
      {with(2, "l2 -1"), "m:2: the L2 penalty is negative"},
      {with(2, "lambda 1"), "m:2: expected 'l2 LAMBDA'"},
      {with(3, "trained 2 chains 80 residues binding"), "m:3: expected 'trained N chains N residues N binding'"},
      {with(3, "trained 2 chains -80 residues 9 binding"), "m:3: expected 'trained N chains N residues N binding'"},
      {with(4, "features many"), "m:4: the number of features is not a count"},
      {with(5, f1 + "nan"), "m:5: the weight is not a finite number: nan"},
      {with(5, f1 + "1e999"), "m:5: the weight is not a finite number: 1e999"},
      {with(5, f1 + "0x1p3"), ""},  // strtod's hexadecimal: still a number
      {with(5, "feature aa_A 0.25 0 1"), "m:5: the scale of aa_A is not positive"},
      {with(5, "feature aa_A 0.25 0.5"), "m:5: expected 'feature NAME MEAN SCALE WEIGHT'"},
      {with(5, "feature aa_A 0.25 0.5 1 2"), "m:5: expected 'feature NAME MEAN SCALE WEIGHT'"},
      {with(nlines - 1, "bias"), "m:" + std::to_string(nlines - 1) + ": expected 'bias B'"},
      {with(nlines, "threshold 1.5"), "m:" + std::to_string(nlines) + ": the threshold is not a probability"},
      {first_lines(7), "m:8: the file ends; expected 'feature NAME MEAN SCALE WEIGHT'"},
      {first_lines(nlines - 1), "m:" + std::to_string(nlines) + ": the file ends; expected 'threshold T'"},
      {good + "\n\nbias 2\n", "m:" + std::to_string(nlines + 3) + ": more after the threshold line"},
      {with(6, "feature aa_Z 0 1 0"),
       "m: the model's features are not this program's (feature 2 is aa_Z where this program computes aa_C); retrain it with rnasite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    SiteModel m;
    std::string why;
    EXPECT_EQ(parse_site_model(c.text, "m", m, &why), c.message.empty());
    EXPECT_EQ(why, c.message);
  }
  // A model of fewer features than the program computes.
  std::string shorter = first_lines(3) + "features 1\n" + lines[4] + "\nbias 0\nthreshold 0.5\n";
  SiteModel m;
  std::string why;
  EXPECT_FALSE(parse_site_model(shorter, "m", m, &why));
  EXPECT_EQ(why, "m: the model's features are not this program's (it has 1 features where this program computes " +
                     std::to_string(site_feature_count()) + "); retrain it with rnasite");
  EXPECT_FALSE(read_site_model("/nonexistent/rnasite.model", m, &why));
  EXPECT_EQ(why, "cannot read the site model /nonexistent/rnasite.model: No such file or directory");
  EXPECT_FALSE(write_site_model("/nonexistent/dir/m", small_model(), &why));
  EXPECT_EQ(why, "cannot write /nonexistent/dir/m: No such file or directory");
}

TEST(SiteModel, TrainingIsDeterministicAndFindsTheSignal) {
  const SiteSet data = synthetic_set(100, 7);
  const SiteModel a = train_site_model(data, 1.0), b = train_site_model(data, 1.0, {}, 4);
  EXPECT_EQ(format_site_model(a), format_site_model(b));
  EXPECT_EQ(a.nchains, 100);
  EXPECT_EQ(a.nresidues, 4000);
  EXPECT_GT(a.weight[0], 1.0);
  EXPECT_LT(a.weight[1], -0.7);
  for (size_t j = 2; j < a.weight.size(); ++j) EXPECT_LT(std::fabs(a.weight[j]), 0.35) << a.features[j];
  // Features left out get no weight; a stronger penalty shrinks the rest.
  std::vector<bool> use(site_feature_count(), false);
  use[0] = use[5] = true;
  const SiteModel c = train_site_model(data, 1.0, use);
  for (size_t j = 0; j < c.weight.size(); ++j)
    if (!use[j]) {
      EXPECT_EQ(c.weight[j], 0.0) << c.features[j];
    }
  EXPECT_GT(c.weight[0], 1.0);
  EXPECT_LT(std::fabs(train_site_model(data, 1e5).weight[0]), 0.5 * a.weight[0]);
  // The probabilities follow the weights.
  const std::vector<double> p = probabilities(a, data.x.data(), data.nrows());
  double high = 0, low = 0;
  for (size_t i = 0; i < data.nrows(); ++i) (data.x[i * site_feature_count()] > 0.5 ? high : low) += p[i];
  EXPECT_GT(high, 2 * low);
}

TEST(SiteModel, ThresholdMaximisesTheMeanMccOfTheChains) {
  struct Case {
    const char* what;
    std::vector<double> p;
    std::vector<unsigned char> y;
    std::vector<size_t> starts;
    double threshold;
  };
  const Case cases[] = {
      {"one chain, separable: the lowest of the best", {0.9, 0.8, 0.3, 0.2}, {1, 1, 0, 0}, {0, 4}, 0.305},
      {"two chains, the second decides", {0.9, 0.1, 0.6, 0.5, 0.4}, {1, 0, 1, 1, 0}, {0, 2, 5}, 0.405},
      {"nothing to find: the first", {0.5, 0.5}, {0, 0}, {0, 2}, 0.005},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NEAR(choose_threshold(c.p, c.y, c.starts), c.threshold, 1e-12);
  }
  EXPECT_EQ(mcc({5, 0, 0, 5}), 1.0);
  EXPECT_EQ(mcc({0, 5, 5, 0}), -1.0);
  EXPECT_EQ(mcc({0, 0, 3, 7}), 0.0);  // nothing predicted
}

namespace {

// A complex: a helix of the given residues (chain A), a second helix far
// away that touches nothing (chain B), and nucleotides 3 A beyond the CB of
// the residues listed (chain R).
std::string complex_text(const std::string& names3, const std::vector<int>& touched) {
  const std::vector<Res> helix = backbone(names3, -57, -47);
  std::vector<Res> far = backbone("ALAGLYSER", -57, -47);
  for (Res& r : far)
    for (auto& [n, x] : r.atoms) x[0] += 80.0;
  std::vector<Res> rna;
  for (int t : touched) {
    Xyz ca{}, cb{};
    for (const auto& [n, x] : helix[t].atoms) {
      if (n == "CA") ca = x;
      if (n == "CB") cb = x;
    }
    Xyz p{};
    for (int k = 0; k < 3; ++k) p[k] = cb[k] + 2.0 * (cb[k] - ca[k]);
    rna.push_back({"G", std::to_string(rna.size() + 1), {{"P", p}, {"C1'", {p[0] + 1.5, p[1], p[2]}}}});
  }
  return pdb_text(helix, 'A') + pdb_text(far, 'B') + pdb_text(rna, 'R');
}

struct Fixture {
  std::string dir;
  std::vector<std::string> complexes;  // cx1 cx2 cx3
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture x;
    x.dir = temp_dir();
    const std::string texts[] = {complex_text("LYSALAARGGLUSERLYSTHRLEUASNARGGLNALALYSASPILEPHE", {1, 5, 8, 12}),
                                 complex_text("ARGARGALAGLYTYRLYSGLUHISMETLYSVALSERARG", {0, 4, 7, 11}),
                                 complex_text("SERLYSLYSALAPROGLUARGTRPLEUGLNLYSALAALAGLY", {2, 6, 9})};
    for (int i = 0; i < 3; ++i) {
      x.complexes.push_back(x.dir + "cx" + std::to_string(i + 1) + ".pdb");
      std::ofstream(x.complexes.back()) << texts[i];
    }
    return x;
  }();
  return f;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& x : v) {
    s += ' ';
    s += q(x);
  }
  return s;
}

}  // namespace

TEST(Rnasite, UsageErrors) {
  struct Case {
    std::string args, message;
  };
  const Case cases[] = {
      {"", "missing operand COMPLEX"},
      {"--l2 -1 x.pdb", "--l2 takes a number from 0 to 1e+12, not \"-1\""},
      {"--l2 many x.pdb", "--l2 takes a number from 0 to 1e+12, not \"many\""},
      {"--exclude", "--exclude needs a value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    std::string out, err;
    EXPECT_EQ(run(rnasite + " " + c.args, &out, &err), 2);
    EXPECT_EQ(err, "rnasite: " + c.message + "\nTry 'rnasite --help'.\n");
    EXPECT_EQ(out, "");
  }
}

TEST(Rnasite, SameComplexesGiveTheSameModelWhateverTheOrderAndThreads) {
  const Fixture& f = fixture();
  const std::string model = f.dir + "a.model";
  std::string out, err;
  ASSERT_EQ(run(rnasite + " -j1 -o " + q(model) + joined(f.complexes), &out, &err), 0) << err;
  EXPECT_EQ(out, "");
  SiteModel m;
  std::string why;
  ASSERT_TRUE(read_site_model(model, m, &why)) << why;
  char threshold[16];
  snprintf(threshold, sizeof threshold, "%.3f", m.threshold);
  EXPECT_EQ(err, std::string("rnasite: trained on 3 chains of 3 complexes (43 residues, 12 binding); threshold ") +
                     threshold + "\n");
  const std::vector<std::string> reversed(f.complexes.rbegin(), f.complexes.rend());
  ASSERT_EQ(run(rnasite + " -j3" + joined(reversed), &out, &err), 0) << err;
  EXPECT_EQ(out, read_file(model));
  // On a full disk (a file size limit of 0) the model is the old one, whole.
  const std::string before = read_file(model);
  // The messages pass through a pipe, which the limit does not reach.
  EXPECT_EQ(run("bash -o pipefail -c \"(trap '' XFSZ; ulimit -f 0; exec " + rnasite + " -j1 -o " + model +
                    joined(f.complexes) + ") 2>&1 | cat >&2\"", &out, &err), 1);
  EXPECT_NE(err.find("rnasite: cannot write " + model + ": File too large\n"), std::string::npos) << err;
  EXPECT_EQ(read_file(model), before);
  for (const auto& e : std::filesystem::directory_iterator(f.dir))
    EXPECT_EQ(e.path().filename().string().find(".a.model.tmp."), std::string::npos) << e.path();
  // The trainer's chains are the library's: its truth, its names.
  std::vector<SiteTrainingChain> chains;
  ASSERT_TRUE(complex_site_chains(f.complexes[0], chains, &why)) << why;
  ASSERT_EQ(chains.size(), 1u);
  EXPECT_EQ(chains[0].name, "cx1_A");
  EXPECT_EQ(chains[0].entry, "cx1");
  std::vector<std::string> bound;
  for (size_t i = 0; i < chains[0].truth.size(); ++i)
    if (chains[0].truth[i]) bound.push_back(chains[0].labels[i]);
  EXPECT_EQ(bound, (std::vector<std::string>{"A2", "K6", "N9", "K13"}));
}

TEST(Rnasite, ExcludesByEntry) {
  const Fixture& f = fixture();
  std::string only13, out, err;
  ASSERT_EQ(run(rnasite + " " + q(f.complexes[0]) + " " + q(f.complexes[2]), &only13, &err), 0) << err;
  const std::string list = temp_file("# left out\n  cx2  \n\nnothere\n");
  struct Case {
    std::string args, out, err;
    int status;
  };
  const std::string trained = "rnasite: trained on 2 chains of 2 complexes";
  const Case cases[] = {
      {"--exclude cx2" + joined(f.complexes), only13, trained, 0},
      {"--exclude-list " + q(list) + joined(f.complexes), only13,
       "rnasite: --exclude nothere matches no complex\n" + trained, 0},
      {"--exclude cx1 --exclude cx2 --exclude cx3" + joined(f.complexes), "", "rnasite: every complex is excluded\n", 1},
      {"--exclude-list /nonexistent/list" + joined(f.complexes), "",
       "rnasite: cannot read the list /nonexistent/list: No such file or directory\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(run(rnasite + " " + c.args, &out, &err), c.status);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err.substr(0, c.err.size()), c.err) << err;
  }
}

TEST(Rnasite, ComplexesThatGiveNoChainAreSkipped) {
  const Fixture& f = fixture();
  const std::string protein_only = temp_file(pdb_text(backbone("ALALYS", -57, -47)), ".pdb");
  std::string out, err;
  EXPECT_EQ(run(rnasite + " /nonexistent/cx.pdb " + q(protein_only) + " " + q(f.complexes[0]), &out, &err), 0);
  EXPECT_EQ(err, "rnasite: /nonexistent/cx.pdb: cannot open: No such file or directory; skipped\n"
                 "rnasite: " + protein_only + ": no RNA residue; skipped\n"
                 "rnasite: trained on 1 chains of 3 complexes (16 residues, 4 binding); threshold " +
                     err.substr(err.rfind(' ') + 1));
  EXPECT_EQ(run(rnasite + " /nonexistent/cx.pdb", &out, &err), 1);
  EXPECT_EQ(err, "rnasite: /nonexistent/cx.pdb: cannot open: No such file or directory; skipped\n"
                 "rnasite: no chain of a complex touches its RNA; nothing to train on\n");
}

// rnapredict reads a library chain as a query; the predictor must see it as
// the trainer saw the chain in its complex.
TEST(SiteModel, AQueryOfALibraryChainHasTheFeaturesOfTraining) {
  const Fixture& f = fixture();
  const std::string lib = f.dir + "lib";
  std::string err;
  ASSERT_EQ(run(std::string(RNA_BIN_DIR) + "tools/rnalib " + q(lib) + joined(f.complexes), nullptr, &err), 0) << err;
  const std::vector<SiteTrainingChain> chains = read_site_chains(f.complexes, 2);
  const SiteModel m = train_site_model(site_set(chains), 1.0);
  for (const SiteTrainingChain& c : chains) {
    SCOPED_TRACE(c.name);
    Query q;
    ASSERT_EQ(load_query(lib + "/protein/" + c.name + ".pdb", q), "");
    EXPECT_EQ(site_probabilities(m, *q.mol), probabilities(m, c.features));
  }
}

TEST(SiteModel, BundledModelFitsTheProgram) {
  SiteModel m;
  std::string why;
  ASSERT_TRUE(read_site_model(std::string(RNA_DATA_DIR) + "rnasite.model", m, &why)) << why;
  EXPECT_EQ(m.l2, site_default_l2);
}

TEST(SiteModel, BundledModelIsWhatTrainingOnTheSharedComplexesGives) {
  if (!have_prdb()) GTEST_SKIP() << "the shared set of complexes (../shared/data/prdb288/) is not present";
  if (sanitized) GTEST_SKIP() << "the whole shared set takes too long under the sanitizers";
  std::vector<std::string> paths;
  for (const auto& e : std::filesystem::directory_iterator(RNA_PRDB_DIR))
    if (e.path().extension() == ".pdb") paths.push_back(e.path().string());
  const SiteModel m = train_site_model(site_set(read_site_chains(paths, 4)), site_default_l2, {}, 4);
  EXPECT_EQ(m.nchains, 397);
  EXPECT_EQ(format_site_model(m), read_file(std::string(RNA_DATA_DIR) + "rnasite.model"));
}
