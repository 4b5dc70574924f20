// Near-identical templates grouped once by rnalib (groups.tsv) and their
// alignments derived from their representative's by rnapredict.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/file.h"
#include "common/text.h"
#include "testutil.h"
#include "search/align.h"
#include "search/redundancy.h"
#include "app/spawn.h"
#include "search/superpose.h"

namespace fs = std::filesystem;

namespace {

std::string bin(const std::string& rel) { return std::string(RNA_BIN_DIR) + rel; }
const std::string rnalib = bin("tools/rnalib");
const std::string rnapredict = bin("tools/rnapredict");

bool have_tmalign() { return !find_in_path("TMalign").empty(); }

// Uniform in [0, 1) from the generator's raw output, the same on every
// standard library.
double uniform(std::mt19937& g) { return g() / 4294967296.0; }

Point add(const Point& a, const Point& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Point sub(const Point& a, const Point& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Point scale(const Point& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
Point cross(const Point& a, const Point& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
Point unit(const Point& a) { return scale(a, 1 / std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2])); }

// One more Cα, 3.8 Å from the last, at this virtual bond angle and torsion.
void extend(std::vector<Point>& ca, double angle, double torsion) {
  const Point &a = ca[ca.size() - 3], &b = ca[ca.size() - 2], &c = ca.back();
  const Point bc = unit(sub(c, b)), nrm = unit(cross(sub(b, a), bc)), m = cross(nrm, bc);
  const double th = angle * M_PI / 180, ph = torsion * M_PI / 180;
  const Point d = {-3.8 * std::cos(th), 3.8 * std::sin(th) * std::cos(ph), 3.8 * std::sin(th) * std::sin(ph)};
  ca.push_back(add(c, add(scale(bc, d[0]), add(scale(m, d[1]), scale(nrm, d[2])))));
}

// A Cα trace: helices and strands of a few residues parted by loops, as the
// seed draws them.
std::vector<Point> fold(int n, unsigned seed) {
  std::mt19937 g(seed);
  std::vector<Point> ca = {{0, 0, 0}, {3.8, 0, 0}, {5.0, 3.6, 0}};
  int left = 0;
  double angle = 0, torsion = 0;
  while (static_cast<int>(ca.size()) < n) {
    if (left-- <= 0) {
      const double kind = uniform(g);
      left = 3 + static_cast<int>(uniform(g) * 6);
      angle = kind < 0.4 ? 91 : kind < 0.7 ? 120 : 95 + 30 * uniform(g);
      torsion = kind < 0.4 ? 50 : kind < 0.7 ? -170 : -180 + 360 * uniform(g);
    }
    extend(ca, angle, torsion);
  }
  return ca;
}

// A wide regular coil, like no part of a fold: far below the threshold
// against any of them.
std::vector<Point> coil(int n) {
  std::vector<Point> ca = {{0, 0, 0}, {3.8, 0, 0}, {5.0, 3.6, 0}};
  while (static_cast<int>(ca.size()) < n) extend(ca, 140, 60);
  return ca;
}

RigidMotion turn(double deg_z, double deg_x, const Point& t) {
  const double a = deg_z * M_PI / 180, b = deg_x * M_PI / 180;
  const double rz[3][3] = {{std::cos(a), -std::sin(a), 0}, {std::sin(a), std::cos(a), 0}, {0, 0, 1}};
  const double rx[3][3] = {{1, 0, 0}, {0, std::cos(b), -std::sin(b)}, {0, std::sin(b), std::cos(b)}};
  RigidMotion m;
  for (int i = 0; i < 3; ++i) {
    m.m[i][0] = t[i];
    for (int j = 0; j < 3; ++j) {
      m.m[i][j + 1] = 0;
      for (int k = 0; k < 3; ++k) m.m[i][j + 1] += rx[i][k] * rz[k][j];
    }
  }
  return m;
}

std::vector<Point> moved(const std::vector<Point>& ca, const RigidMotion& m, double noise = 0, unsigned seed = 1) {
  std::mt19937 g(seed);
  std::vector<Point> out;
  for (const Point& p : ca) {
    Point q = m.apply(p);
    for (double& c : q) c += noise * (2 * uniform(g) - 1);
    out.push_back(q);
  }
  return out;
}

std::string sequence_of(int n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s;
  for (int i = 0; i < n; ++i) s += "ACDEFGHIKLMNPQRSTVWY"[g() % 20];
  return s;
}

const char* three_letter(char c) {
  static const char* const names[20] = {"ALA", "CYS", "ASP", "GLU", "PHE", "GLY", "HIS", "ILE", "LYS", "LEU",
                                        "MET", "ASN", "PRO", "GLN", "ARG", "SER", "THR", "VAL", "TRP", "TYR"};
  return names[std::string("ACDEFGHIKLMNPQRSTVWY").find(c)];
}

// A chain of CA records, and with rna a complex: one nucleotide 3.5 Å out
// from the CA of residues 5 and 20, so that the chain touches the RNA.
std::string pdb_text(const ChainTrace& c, bool rna) {
  std::string out;
  int serial = 0;
  for (size_t i = 0; i < c.ca.size(); ++i) {
    AtomRecord a("CA", three_letter(c.sequence[i]), 'A', int(i + 1), c.ca[i][0], c.ca[i][1], c.ca[i][2]);
    a.serial = ++serial;
    a.element = "C";
    out += pdb_line(a);
  }
  if (rna)
    for (size_t at : {size_t{4}, size_t{19}}) {
      const Point p = add(c.ca[at], {0, 0, 3.5});
      AtomRecord a("P", "G", 'R', int(at), p[0], p[1], p[2]);
      a.serial = ++serial;
      a.element = "P";
      out += pdb_line(a);
    }
  return out;
}

// The chains of the fixtures: a fold, its copies (moved, mutated, trimmed)
// and chains that are not copies.
struct Fixture {
  std::vector<std::string> names;
  std::vector<ChainTrace> chains;
  std::map<std::string, std::string> representative;  // what the grouping must give
};

Fixture fixture() {
  const std::vector<Point> a = fold(60, 7), other = fold(60, 99);
  const std::string seq = sequence_of(60, 3);
  std::string mutant = seq, mutant4 = seq;
  mutant[30] = mutant[30] == 'W' ? 'Y' : 'W';
  for (int k : {10, 25, 40, 50}) mutant4[k] = mutant4[k] == 'W' ? 'Y' : 'W';
  const RigidMotion m = turn(70, 40, {12, -30, 8});
  const std::vector<Point> shifted = moved(a, m);
  Fixture f;
  auto put = [&](const std::string& name, std::string s, std::vector<Point> ca, const std::string& rep) {
    f.names.push_back(name);
    f.chains.push_back({std::move(s), std::move(ca)});
    f.representative[name] = rep;
  };
  // Given in reverse, so the longest becomes the representative whatever the order.
  put("x_unrelated", sequence_of(60, 5), other, "x_unrelated");
  put("w_same_sequence_other_fold", seq, fold(60, 1234), "w_same_sequence_other_fold");
  put("v_four_mutations", mutant4, moved(a, m, 0.2, 5), "v_four_mutations");
  put("u_trimmed", seq.substr(3, 54), std::vector<Point>(shifted.begin() + 3, shifted.begin() + 57), "a_fold");
  put("d_mutant", mutant, moved(a, m, 0.3, 9), "a_fold");
  put("c_rotated", seq, shifted, "a_fold");
  put("b_exact", seq, a, "a_fold");
  put("a_fold", seq, a, "a_fold");
  return f;
}

// The query moved by the alignment's transform.
std::vector<Point> moved_by(const TMalignResult& r, const std::vector<Point>& ca) {
  RigidMotion m;
  memcpy(m.m, r.m, sizeof m.m);
  return moved(ca, m);
}

double rms_between(const std::vector<Point>& x, const std::vector<Point>& y) {
  double s = 0;
  for (size_t k = 0; k < x.size(); ++k) {
    const Point d = sub(x[k], y[k]);
    s += d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
  }
  return std::sqrt(s / x.size());
}

}  // namespace

TEST(Superpose, RecoversARigidMotionAndItsInverse) {
  const std::vector<Point> x = fold(40, 11);
  const RigidMotion m = turn(123, -57, {4, 50, -20});
  const Superposition s = superpose(x, moved(x, m));
  EXPECT_LT(s.rmsd, 1e-9);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(s.motion.m[i][j], m.m[i][j], 1e-9) << i << j;
  const RigidMotion id = compose(inverse(m), m);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(id.m[i][j], j == i + 1 ? 1.0 : 0.0, 1e-12) << i << j;
  // Noise gives the RMSD it adds, not more.
  EXPECT_LT(superpose(x, moved(x, m, 0.5, 3)).rmsd, 0.5);
}

// The fast quaternion is the sweeps' (up to its sign) on well-posed fits, a
// turn by half a circle among them, and where the best rotation is not one
// (points on a line) it is the sweeps' own.
TEST(Superpose, FastQuaternionIsTheSweepsOne) {
  auto centred = [](std::vector<Point> p) {
    Point c{};
    for (const Point& q : p)
      for (int k = 0; k < 3; ++k) c[k] += q[k] / p.size();
    for (Point& q : p)
      for (int k = 0; k < 3; ++k) q[k] -= c[k];
    return p;
  };
  std::vector<Point> line;
  for (int k = 0; k < 12; ++k) line.push_back({1.5 * k, 0.5 * k, -k * 1.0});
  const std::vector<std::pair<std::vector<Point>, std::vector<Point>>> cases = {
      {fold(40, 11), moved(fold(40, 11), turn(123, -57, {4, 50, -20}))},
      {fold(40, 12), moved(fold(40, 12), turn(180, 0, {0, 0, 0}))},
      {fold(25, 13), moved(fold(25, 13), turn(-30, 170, {1, 2, 3}), 2.0, 5)},
      {fold(8, 14), fold(8, 15)},
      {fold(30, 16), fold(30, 16)},
      {line, moved(line, turn(40, 20, {0, 0, 0}))},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(c);
    const std::vector<Point> x = centred(cases[c].first), y = centred(cases[c].second);
    double s[3][3] = {}, e0 = 0;
    for (size_t k = 0; k < x.size(); ++k)
      for (int i = 0; i < 3; ++i) {
        e0 += 0.5 * (x[k][i] * x[k][i] + y[k][i] * y[k][i]);
        for (int j = 0; j < 3; ++j) s[i][j] += x[k][i] * y[k][j];
      }
    const auto a = best_rotation_quaternion(s), b = fast_rotation_quaternion(s, e0);
    const double d = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
    EXPECT_NEAR(std::fabs(d), 1.0, 1e-9);
    if (c + 1 == cases.size()) {
      EXPECT_EQ(a, b);
    }
  }
}

TEST(Groups, CopiesJoinTheLongestChainAndOthersStandAlone) {
  const Fixture f = fixture();
  const std::vector<GroupMember> g = group_chains(f.names, f.chains);
  ASSERT_EQ(g.size(), f.names.size());
  std::map<std::string, GroupMember> by_name;
  for (size_t i = 0; i < g.size(); ++i) {
    SCOPED_TRACE(f.names[i]);
    EXPECT_EQ(g[i].name, f.names[i]);
    EXPECT_EQ(g[i].representative, f.representative.at(f.names[i]));
    by_name[g[i].name] = g[i];
  }
  EXPECT_EQ(by_name["b_exact"].rmsd, 0.0);
  EXPECT_LT(by_name["c_rotated"].rmsd, 1e-6);
  EXPECT_GT(by_name["d_mutant"].rmsd, 0.05);
  EXPECT_NEAR(by_name["d_mutant"].identity, 59.0 / 60, 1e-12);
  EXPECT_EQ(by_name["u_trimmed"].residues, (std::vector<ResidueRun>{{0, 3, 54}}));
  EXPECT_NEAR(by_name["u_trimmed"].coverage, 0.9, 1e-12);
  // The stored motion takes the copy onto its representative.
  const std::vector<Point>& a = f.chains.back().ca;
  EXPECT_LT(rms_between(moved(f.chains[5].ca, by_name["c_rotated"].onto_representative), a), 1e-6);

  // Through the file and back.
  std::vector<GroupMember> back;
  std::string why;
  ASSERT_TRUE(parse_groups(format_groups(g), back, &why)) << why;
  ASSERT_EQ(back.size(), g.size());
  for (const GroupMember& b : back) {
    SCOPED_TRACE(b.name);
    const GroupMember& o = by_name.at(b.name);
    EXPECT_EQ(b.representative, o.representative);
    EXPECT_EQ(b.residues, o.residues);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 4; ++j) EXPECT_NEAR(b.onto_representative.m[i][j], o.onto_representative.m[i][j], 1e-9);
  }
  auto sealed = [](const std::string& text) { return text + "#checksum " + checksum_hex(checksum64(text)) + "\n"; };
  const std::string v2 = "#rnalib template groups 2\n", sum = "\t0123456789abcdef\n";
  const std::string good = format_groups(g);
  std::string edited = good;
  edited[edited.find("\t0.") + 2] ^= 1;  // a digit of a copy's RMSD
  const struct { std::string text, why; } bad[] = {
      {"", "empty"},
      {"#rnalib template groups 0\n", "not a groups file of this version"},
      {"#rnalib template groups 1\na\ta\t-\t-\t-\t-\t-\n", "not a groups file of this version"},
      {edited, "its content is not what its checksum says (edited, damaged or cut short)"},
      {good.substr(0, good.size() - 30), "its content is not what its checksum says (edited, damaged or cut short)"},
      {v2 + "a\ta\t-\t-\t-\t-\t-" + sum, "its content is not what its checksum says (edited, damaged or cut short)"},
      {sealed(v2 + "a\tb\t0.1\t1\t1\t1 0 0\t1-5:1-5" + sum), "line 2 is not a row of the groups file"},
      {sealed(v2 + "a\ta\t-\t-\t-\t-\t-\n"), "line 2 is not a row of the groups file"},
      {sealed(v2 + "a\ta\t-\t-\t-\t-\t-\tnothex\n"), "line 2 is not a row of the groups file"},
      {sealed(v2 + "a\tb\t0.1\t1\t1\t0 1 0 0 0 0 1 0 0 0 0 1\t1-5:1-6" + sum),
       "line 2 is not a row of the groups file"},
  };
  EXPECT_TRUE(parse_groups(sealed(v2 + "a\ta\t-\t-\t-\t-\t-" + sum), back, &why)) << why;
  for (const auto& c : bad) {
    EXPECT_FALSE(parse_groups(c.text, back, &why)) << c.text;
    EXPECT_EQ(why, c.why) << c.text;
  }
}

namespace {

// A library from complexes of the fixture's chains: n1 the query's fold
// (moved and jittered, so it scores), f1 a coil, and copies of each: n2 and
// f2 moved, n3 and f3 also mutated and jittered.
struct PredictFixture {
  std::string dir, lib, query, rnalib_err;
  std::vector<Point> query_ca;
};

PredictFixture predict_fixture() {
  PredictFixture p;
  p.dir = temp_dir();
  const std::string seq = sequence_of(60, 3), far_seq = sequence_of(60, 5);
  const std::vector<Point> a = fold(60, 7), b = coil(60);
  std::string mutant = seq, far_mutant = far_seq;
  mutant[30] = mutant[30] == 'W' ? 'Y' : 'W';
  far_mutant[30] = far_mutant[30] == 'W' ? 'Y' : 'W';
  const std::vector<Point> n1 = moved(a, turn(30, 10, {5, 5, 5}), 0.8, 2);
  const struct { const char* name; ChainTrace c; } complexes[] = {
      {"n1", {seq, n1}},
      {"n2", {seq, moved(n1, turn(-80, 25, {-40, 3, 9}))}},
      {"n3", {mutant, moved(n1, turn(45, -60, {0, 20, 0}), 0.3, 6)}},
      {"f1", {far_seq, b}},
      {"f2", {far_seq, moved(b, turn(70, 40, {12, -30, 8}))}},
      {"f3", {far_mutant, moved(b, turn(-20, 100, {1, 2, 3}), 0.3, 4)}},
  };
  std::string inputs;
  for (const auto& c : complexes) {
    const std::string path = p.dir + c.name + ".pdb";
    std::ofstream(path) << pdb_text(c.c, true);
    inputs += ' ';
    inputs += q(path);
  }
  p.lib = p.dir + "lib";
  EXPECT_EQ(run(rnalib + " " + q(p.lib) + inputs, nullptr, &p.rnalib_err), 0) << p.rnalib_err;
  p.query_ca = moved(a, turn(0, 0, {0, 0, 0}), 0.5, 8);
  p.query = p.dir + "query.pdb";
  std::ofstream(p.query) << pdb_text({seq, p.query_ca}, false);
  return p;
}

// rnapredict with a TMalign that logs the template of every alignment.
struct PredictRun {
  std::string out, err, aligned;
};

PredictRun predict(const PredictFixture& p, const std::string& args) {
  static int count = 0;
  PredictRun r;
  const std::string fake = temp_dir(), log = p.dir + "log" + std::to_string(++count);
  const std::string tmalign = find_in_path("TMalign");
  std::ofstream(fake + "TMalign") << "#!/bin/sh\n[ -n \"$2\" ] && basename \"$2\" >> " << q(log) << "\nexec " << q(tmalign)
                                  << " \"$@\"\n";
  chmod((fake + "TMalign").c_str(), 0755);
  r.out = p.dir + "out" + std::to_string(count);
  std::string table;
  EXPECT_EQ(run("PATH=" + fake + ":$PATH " + rnapredict + " -j 2 " + args + " -l " + q(p.lib) + " -o " + q(r.out) + " " +
                    q(p.query), &table, &r.err), 0) << r.err;
  if (fs::exists(log)) {
    std::vector<std::string> names = lines_of(read_file(log));
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) r.aligned += n + " ";
  }
  return r;
}

}  // namespace

// An update's groups are those of the library grouped in one go: extended
// when the templates added are copies and no representative left, grouped
// again otherwise.
TEST(Groups, UpdatedGroupsAreTheGroupsOfTheWholeLibrary) {
  const Fixture f = fixture();
  std::map<std::string, std::string> text;
  for (size_t i = 0; i < f.names.size(); ++i) text[f.names[i]] = pdb_text(f.chains[i], false);
  struct Case {
    const char* what;
    std::vector<std::string> before, added, removed;
    bool regrouped;
  };
  const std::vector<std::string> most = {"a_fold", "v_four_mutations", "w_same_sequence_other_fold", "x_unrelated"};
  const Case cases[] = {
      {"copies added", most, {"b_exact", "c_rotated", "u_trimmed"}, {}, false},
      {"a copy removed, one added", {"a_fold", "d_mutant", "x_unrelated"}, {"b_exact"}, {"d_mutant"}, false},
      {"a new representative", {"a_fold", "b_exact"}, {"x_unrelated", "c_rotated"}, {}, true},
      {"the representative removed", {"a_fold", "b_exact", "c_rotated", "x_unrelated"}, {}, {"a_fold"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string lib = temp_dir(), whole = temp_dir();
    fs::create_directories(lib + "protein");
    fs::create_directories(whole + "protein");
    for (const std::string& n : c.before) std::ofstream(lib + "protein/" + n + ".pdb") << text.at(n);
    std::ofstream(lib + groups_file_name) << library_groups_text(lib, nullptr, nullptr);
    std::set<std::string> changed;
    for (const std::string& n : c.added) std::ofstream(lib + "protein/" + n + ".pdb") << text.at(n), changed.insert(n);
    for (const std::string& n : c.removed) fs::remove(lib + "protein/" + n + ".pdb"), changed.insert(n);
    for (const auto& e : fs::directory_iterator(lib + "protein")) fs::copy(e.path(), whole + "protein/");
    size_t ncopies = 9, ngroups = 9, want_copies = 0, want_groups = 0;
    bool regrouped = !c.regrouped;
    EXPECT_EQ(update_groups_text(lib, changed, &ncopies, &ngroups, &regrouped),
              library_groups_text(whole, &want_copies, &want_groups));
    EXPECT_EQ(regrouped, c.regrouped);
    EXPECT_EQ(ncopies, want_copies);
    EXPECT_EQ(ngroups, want_groups);
  }
}

TEST(Groups, RnalibWritesThemBesideTheIndex) {
  const PredictFixture p = predict_fixture();
  EXPECT_NE(p.rnalib_err.find("rnalib: 4 templates are near-identical copies of 2 others; " + p.lib + "/groups.tsv "
                              "groups them\n"), std::string::npos) << p.rnalib_err;
  const std::vector<std::string> rows = lines_of(read_file(p.lib + "/groups.tsv"));
  ASSERT_EQ(rows.size(), 9u);
  EXPECT_EQ(rows[0], "#rnalib template groups 2");
  EXPECT_EQ(rows[8].substr(0, 10), "#checksum ");
  const char* const reps[][2] = {{"f1_A", "f1_A"}, {"f2_A", "f1_A"}, {"f3_A", "f1_A"},
                                 {"n1_A", "n1_A"}, {"n2_A", "n1_A"}, {"n3_A", "n1_A"}};
  for (size_t i = 0; i < std::size(reps); ++i) {
    const std::vector<std::string> f = split_at(rows[i + 2], '\t');
    ASSERT_EQ(f.size(), 8u) << rows[i + 2];
    EXPECT_EQ(f[0], reps[i][0]);
    EXPECT_EQ(f[1], reps[i][1]);
    EXPECT_EQ(f[7], checksum_hex(checksum64(read_file(p.lib + "/protein/" + f[0] + ".pdb"))));
  }
}

// The derived transform is the one TMalign finds on the copy itself.
TEST(Groups, DerivedTransformIsTheCopysOwnAlignment) {
  if (!have_tmalign()) GTEST_SKIP() << "TMalign is not installed (Debian package tm-align)";
  const PredictFixture p = predict_fixture();
  std::map<std::string, GroupMember> groups;
  std::string why;
  ASSERT_TRUE(load_groups(p.lib, {"f1_A", "f2_A", "f3_A", "n1_A", "n2_A", "n3_A"}, groups, &why)) << why;
  const struct { const char* rep; const char* copy; double tolerance; } cases[] = {
      {"n1_A", "n2_A", 0.01},  // moved exactly: the same alignment
      {"n1_A", "n3_A", 0.1},   // mutated and jittered: TMalign's own fit differs a little
  };
  const std::string matrix = temp_dir() + "m.txt";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.copy);
    TMalignResult rep, real;
    ASSERT_TRUE(run_tmalign(p.query, p.lib + "/protein/" + c.rep + ".pdb", matrix, rep, &why)) << why;
    ASSERT_TRUE(run_tmalign(p.query, p.lib + "/protein/" + c.copy + ".pdb", matrix, real, &why)) << why;
    const TMalignResult derived = derive_alignment(rep, groups.at(c.copy));
    EXPECT_EQ(derived.tm, rep.tm);
    EXPECT_LT(rms_between(moved_by(derived, p.query_ca), moved_by(real, p.query_ca)), c.tolerance);
    EXPECT_NEAR(derived.tm, real.tm, c.tolerance < 0.1 ? 0.001 : 0.02);
  }
}

// Copies of a representative far below the threshold are not aligned; the
// outputs are those of --exhaustive, which aligns every template, as does a
// run on a library whose groups file is missing or stale.
TEST(Groups, CopiesFarBelowTheThresholdAreNotAlignedAndNothingScoredChanges) {
  if (!have_tmalign()) GTEST_SKIP() << "TMalign is not installed (Debian package tm-align)";
  const PredictFixture p = predict_fixture();
  const PredictRun grouped = predict(p, ""), exhaustive = predict(p, "--exhaustive");
  EXPECT_EQ(grouped.aligned, "f1_A.pdb n1_A.pdb n2_A.pdb n3_A.pdb ");
  EXPECT_EQ(exhaustive.aligned, "f1_A.pdb f2_A.pdb f3_A.pdb n1_A.pdb n2_A.pdb n3_A.pdb ");
  EXPECT_NE(grouped.err.find("rnapredict: 2 templates not aligned: near-identical copies of a template whose TM-score "
                             "is below 0.251; their records are derived from it (groups.tsv; --exhaustive aligns them)\n"),
            std::string::npos) << grouped.err;
  EXPECT_EQ(exhaustive.err.find("groups.tsv"), std::string::npos) << exhaustive.err;
  const std::string json = read_file(grouped.out + "/summary.json");
  EXPECT_NE(json.find("\"aligned\": 4,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"derived_from_representative\": 2}"), std::string::npos) << json;
  EXPECT_NE(read_file(exhaustive.out + "/summary.json").find("\"aligned\": 6,"), std::string::npos);
  EXPECT_NE(read_file(exhaustive.out + "/summary.json").find("\"derived_from_representative\": 0}"), std::string::npos);
  const std::string scored = read_file(exhaustive.out + "/scored.tsv");
  EXPECT_EQ(lines_of(scored).size(), 4u) << scored;  // the n's
  size_t nfiles = 0;
  for (const auto& e : fs::directory_iterator(exhaustive.out)) {
    const std::string f = e.path().filename().string();
    if (f != "scored.tsv" && f != "summary.tsv" && f.rfind("model_", 0) != 0) continue;
    ++nfiles;
    EXPECT_EQ(read_file(grouped.out + "/" + f), read_file(exhaustive.out + "/" + f)) << f;
  }
  EXPECT_EQ(nfiles, 5u);

  const std::string groups = p.lib + "/groups.tsv", saved = read_file(groups);
  const struct { const char* name; std::function<void()> spoil; std::string message; } cases[] = {
      {"missing", [&] { fs::remove(groups); }, "groups.tsv is missing;"},
      {"another version",
       [&] { std::ofstream(groups) << "#rnalib template groups 0\n" << saved.substr(saved.find('\n') + 1); },
       "groups.tsv is stale: not a groups file of this version;"},
      {"a row edited",
       [&] {
         std::string edited = saved;
         edited.replace(edited.find("f2_A\tf1_A"), 9, "f2_A\tf2_A");
         std::ofstream(groups) << edited;
       },
       "groups.tsv is stale: its content is not what its checksum says (edited, damaged or cut short);"},
      {"a FIFO in its place",
       [&] {
         fs::remove(groups);
         ASSERT_EQ(mkfifo(groups.c_str(), 0600), 0);
       },
       "groups.tsv is stale: not a regular file;"},
      {"a template it does not list",
       [&] {
         fs::remove(groups);
         std::ofstream(groups) << saved;
         fs::copy_file(p.lib + "/protein/f3_A.pdb", p.lib + "/protein/f4_A.pdb");
         fs::copy_file(p.lib + "/rna/f3_A.pdb", p.lib + "/rna/f4_A.pdb");
         fs::last_write_time(groups, fs::last_write_time(p.lib + "/protein/f4_A.pdb") + std::chrono::seconds(10));
       },
       "groups.tsv is stale: it does not list the template f4_A;"},
      // Put back with an older date (cp -p, rsync -a, tar): changed all the same.
      {"a template put back older",
       [&] {
         fs::remove(p.lib + "/protein/f4_A.pdb");
         fs::remove(p.lib + "/rna/f4_A.pdb");
         std::ofstream(groups) << saved;
         const std::string f2 = p.lib + "/protein/f2_A.pdb";
         std::ofstream(f2, std::ios::app) << "REMARK   1 put back\n";
         fs::last_write_time(f2, fs::last_write_time(groups) - std::chrono::hours(1));
       },
       "groups.tsv is stale: the template f2_A has changed since it was grouped;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    const PredictRun r = predict(p, "");
    EXPECT_NE(r.err.find(c.message + std::string(" every template is aligned (rnalib rewrites it)\n")), std::string::npos)
        << r.err;
    EXPECT_NE(r.aligned.find("f2_A.pdb f3_A.pdb"), std::string::npos) << r.aligned;
    EXPECT_EQ(read_file(r.out + "/scored.tsv"), scored);
  }
}

// The index holds the templates' own binding residues: one missing or
// emptied loses none of them (they are found from the template files), a
// row that is not one is refused by line, escaped, and rnalib does not carry
// it on; a FIFO in its place is not waited on.
TEST(Index, NoBindingResidueIsLostAndNoFalseRowIsCarriedOn) {
  if (!have_tmalign()) GTEST_SKIP() << "TMalign is not installed (Debian package tm-align)";
  const PredictFixture p = predict_fixture();
  const PredictRun with = predict(p, "--exhaustive");
  const std::string residues = read_file(with.out + "/residues.tsv"), scored = read_file(with.out + "/scored.tsv");
  const std::string index = p.lib + "/index.tsv", saved = read_file(index);
  const struct { const char* name; std::string text; const char* said; } gone[] = {
      {"missing", "", "is missing"}, {"emptied", "", "lists no template"},
      {"its header alone", saved.substr(0, saved.find('\n') + 1), "lists no template"}};
  for (const auto& c : gone) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "missing") fs::remove(index);
    else std::ofstream(index) << c.text;
    const PredictRun r = predict(p, "--exhaustive");
    EXPECT_EQ(read_file(r.out + "/residues.tsv"), residues);
    EXPECT_EQ(read_file(r.out + "/scored.tsv"), scored);
    EXPECT_NE(r.err.find("rnapredict: " + index + " " + c.said + "; the binding residues of the templates it does not "
                         "list are found from their files"), std::string::npos) << r.err;
  }

  const struct { std::string row, why; } bad[] = {
      {"f9_A\tonly\n", "2 fields, not 6 or 10"},
      {"f9_A\tsrc\x1b[31m\tA\t60\t2\tH5\n", "a control character"},
      {"f9_A\tsrc\tA\tsixty\t2\tH5\n", "its residue counts (fields 4 and 5) are not whole numbers"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.why);
    std::ofstream(index) << saved << c.row;
    const std::string said = "index.tsv line 8 is not a row of the index (" + c.why + "): ";
    std::string out, err;
    EXPECT_EQ(run(rnapredict + " -l " + q(p.lib) + " -o " + q(p.dir + "bad") + " " + q(p.query), &out, &err), 1);
    EXPECT_NE(err.find("rnapredict: " + index.substr(0, index.size() - 9) + said), std::string::npos) << err;
    EXPECT_EQ(err.find('\x1b'), std::string::npos);
    EXPECT_EQ(run(rnalib + " " + q(p.lib) + " " + q(p.dir + "n1.pdb"), &out, &err), 1);
    EXPECT_NE(err.find(said), std::string::npos) << err;
    EXPECT_EQ(err.find('\x1b'), std::string::npos);
    EXPECT_EQ(read_file(index), saved + c.row);
  }

  fs::remove(index);
  ASSERT_EQ(mkfifo(index.c_str(), 0600), 0);
  std::string out, err;
  EXPECT_EQ(run("timeout 20 " + rnapredict + " -l " + q(p.lib) + " -o " + q(p.dir + "fifo") + " " + q(p.query), &out,
                &err), 1);
  EXPECT_NE(err.find("rnapredict: cannot read the index " + index + ": not a regular file\n"), std::string::npos) << err;
  EXPECT_EQ(run("timeout 20 " + rnalib + " " + q(p.lib) + " " + q(p.dir + "n1.pdb"), &out, &err), 1);
  EXPECT_NE(err.find("index.tsv: not a regular file\n"), std::string::npos) << err;
}

// summary.json records how the search was run: prefilter, exhaustive,
// whether groups.tsv was used and the length rule's cut, so that a result
// can be reproduced.
TEST(Groups, SummaryRecordsTheSearchSettings) {
  if (!have_tmalign()) GTEST_SKIP() << "TMalign is not installed (Debian package tm-align)";
  if (run("python3 -c 'import json'", nullptr, nullptr) != 0) GTEST_SKIP() << "python3 is not installed";
  const PredictFixture p = predict_fixture();
  const std::string script = temp_file(
      "import json,sys\n"
      "d = json.load(open(sys.argv[1]))\n"
      "s = d['settings']\n"
      "c = d['chains'][0]\n"
      "assert len(d['chains']) == 1 and d['format_version'] == 2\n"
      "print(json.dumps([s['prefilter'], s['exhaustive'], s['tm_threshold'], s['rank'], c['prefilter_used'],\n"
      "                  c['groups_used'], c['length_cut'], c['templates']['too_short'], c.get('prefilter_min_score')]))\n",
      ".py");
  const struct { const char* args; bool drop_groups; const char* expect; } cases[] = {
      {"", false,
       "[{\"k\": 10, \"min_score\": 0.34, \"min_score_below\": {\"query_residues\": 250, \"min_score\": 0.29}, "
       "\"min_query_residues\": 100}, false, 0.401, \"combined\", false, true, "
       "{\"query_length\": 60, \"min_template_length\": 18}, 0, null]"},
      {"--no-prefilter", false, "[null, false, 0.401, \"combined\", false, true, "
       "{\"query_length\": 60, \"min_template_length\": 18}, 0, null]"},
      {"--exhaustive --rank tm", false, "[null, true, 0.401, \"tm\", false, false, null, 0, null]"},
      {"--prefilter 3 --prefilter-score 0.5", false,
       "[{\"k\": 3, \"min_score\": 0.5}, false, 0.401, \"combined\", true, true, "
       "{\"query_length\": 60, \"min_template_length\": 18}, 0, 0.5]"},
      // A short query's cut-off by its length.
      {"--prefilter 3", false,
       "[{\"k\": 3, \"min_score\": 0.34, \"min_score_below\": {\"query_residues\": 250, \"min_score\": 0.29}}, "
       "false, 0.401, \"combined\", true, true, {\"query_length\": 60, \"min_template_length\": 18}, 0, 0.29]"},
      {"--prefilter 3 --exhaustive", false, "[null, true, 0.401, \"combined\", false, false, null, 0, null]"},
      // Last: the groups file stays away.
      {"", true,
       "[{\"k\": 10, \"min_score\": 0.34, \"min_score_below\": {\"query_residues\": 250, \"min_score\": 0.29}, "
       "\"min_query_residues\": 100}, false, 0.401, \"combined\", false, false, "
       "{\"query_length\": 60, \"min_template_length\": 18}, 0, null]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.args) + (c.drop_groups ? " without groups.tsv" : ""));
    if (c.drop_groups) fs::remove(p.lib + "/groups.tsv");
    const PredictRun r = predict(p, c.args);
    std::string out, err;
    ASSERT_EQ(run("python3 " + q(script) + " " + q(r.out + "/summary.json"), &out, &err), 0) << err;
    EXPECT_EQ(out, std::string(c.expect) + "\n");
  }
}

// The length rule's cut as summary.json gives it: the fewest residues of a
// template that is aligned.
TEST(Groups, ShortestTemplateAligned) {
  const struct { size_t query, shortest; } cases[] = {{0, 0}, {1, 1}, {17, 7}, {60, 25}, {100, 41}, {1000, 401}};
  for (const auto& c : cases) {
    EXPECT_EQ(shortest_template_aligned(c.query, 0.401), c.shortest) << c.query;
    if (c.shortest > 0) {
      EXPECT_TRUE(too_short_for_threshold(c.query, c.shortest - 1)) << c.query;
    }
  }
}
