// The structural prefilter on synthetic Cα traces built from virtual bond
// angles and torsions: helices, strands and loops in a random order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "search/prefilter.h"

namespace {

using Vec = std::array<double, 3>;

// Each residue 3.8 Å from the last, at the given angle and torsion.
CaTrace build(const std::vector<std::pair<double, double>>& geometry) {
  CaTrace ca = {{0, 0, 0}, {3.8, 0, 0}, {5.0, 3.6, 0}};
  for (const auto& [angle_deg, torsion_deg] : geometry) {
    const double a = angle_deg * M_PI / 180, t = torsion_deg * M_PI / 180;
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
    const Vec bc = unit(sub(p3, p2));
    const Vec n = unit(cross(sub(p2, p1), bc));
    const Vec m = cross(n, bc);
    const Vec d = {-3.8 * std::cos(a), 3.8 * std::sin(a) * std::cos(t), 3.8 * std::sin(a) * std::sin(t)};
    ca.push_back({p3[0] + d[0] * bc[0] + d[1] * m[0] + d[2] * n[0], p3[1] + d[0] * bc[1] + d[1] * m[1] + d[2] * n[1],
                  p3[2] + d[0] * bc[2] + d[1] * m[2] + d[2] * n[2]});
  }
  return ca;
}

CaTrace random_fold(unsigned seed, int n) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<std::pair<double, double>> g;
  while (static_cast<int>(g.size()) < n - 3) {
    const double kind = u(rng);
    const int len = 4 + static_cast<int>(u(rng) * 10);
    for (int k = 0; k < len; ++k) {
      if (kind < 0.4) g.push_back({91 + 4 * u(rng), 50 + 6 * u(rng)});
      else if (kind < 0.7) g.push_back({120 + 6 * u(rng), -170 + 10 * u(rng)});
      else g.push_back({85 + 50 * u(rng), -180 + 360 * u(rng)});
    }
  }
  g.resize(n - 3);
  return build(g);
}

CaTrace moved(const CaTrace& ca, double angle, const Vec& shift) {
  // a rotation about the axis (1, 2, 2) / 3
  const double x = 1.0 / 3, y = 2.0 / 3, z = 2.0 / 3, c = std::cos(angle), s = std::sin(angle), t = 1 - c;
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

std::vector<ChainView> views(const std::vector<ChainDescriptor>& d) {
  std::vector<ChainView> out;
  for (const auto& x : d) out.push_back(x.view());
  return out;
}

PrefilterQuery query_of(const CaTrace& ca, const std::vector<ChainDescriptor>& library) {
  return PrefilterQuery(describe_chain(ca), word_weights(views(library)));
}

// A copy of the query among other folds comes first, by the vote too: with
// a first stage that keeps a single template it is that one.
TEST(Prefilter, ChainScoresItselfHighestAmongOtherFolds) {
  for (int n : {40, 150, 400}) {
    const CaTrace q = random_fold(1, n);
    std::vector<ChainDescriptor> library;
    for (unsigned seed = 2; seed < 8; ++seed) library.push_back(describe_chain(random_fold(seed, n)));
    library.insert(library.begin() + 3, describe_chain(q));
    const PrefilterQuery pq = query_of(q, library);
    for (int first_stage : {0, 1, 3}) {
      SCOPED_TRACE(n * 10 + first_stage);
      const auto ranked = rank_templates(pq, views(library), first_stage);
      ASSERT_EQ(ranked.size(), library.size());
      EXPECT_EQ(ranked[0].index, 3);
      EXPECT_NEAR(ranked[0].score, 1.0, 1e-3);
      EXPECT_LT(ranked[1].score, 0.9 * ranked[0].score);
      for (size_t k = 1; k < ranked.size(); ++k) EXPECT_GT(ranked[0].vote, ranked[k].vote);
      // those the first stage left out come last, unscored
      for (size_t k = 0; k < ranked.size(); ++k)
        EXPECT_EQ(ranked[k].score < 0, first_stage > 0 && static_cast<int>(k) >= first_stage) << k;
    }
  }
}

TEST(Prefilter, RigidMotionChangesNothing) {
  const CaTrace q = random_fold(11, 200), other = random_fold(12, 180);
  const std::vector<ChainDescriptor> library = {describe_chain(q), describe_chain(other)};
  const PrefilterQuery pq = query_of(q, library);
  for (const auto& [angle, shift] : std::vector<std::pair<double, Vec>>{
           {0.0, {100, -50, 30}}, {2.0, {0, 0, 0}}, {-1.0, {-300, 20, 999}}}) {
    const ChainDescriptor m = describe_chain(moved(q, angle, shift)), mo = describe_chain(moved(other, angle, shift));
    EXPECT_EQ(m.states, library[0].states);
    EXPECT_EQ(m.words, library[0].words);
    EXPECT_NEAR(pq.score(m.view()), 1.0, 1e-3);
    EXPECT_NEAR(pq.score(mo.view()), pq.score(library[1].view()), 1e-4);
    EXPECT_EQ(pq.vote(mo.view()), pq.vote(library[1].view()));
  }
}

// A copy trimmed at its ends, or with a stretch cut out of its middle (its
// two parts on two diagonals, a chain break between them), moved.
TEST(Prefilter, TrimmedCopyScoresHighBothWays) {
  const CaTrace full = random_fold(21, 250);
  struct Cut {
    int head, tail, from, length;
  };
  for (const Cut& c : std::vector<Cut>{{5, 0, 0, 0}, {0, 7, 0, 0}, {12, 9, 0, 0}, {0, 0, 120, 15}, {4, 3, 60, 25}}) {
    SCOPED_TRACE(testing::Message() << c.head << " " << c.tail << " " << c.from << " " << c.length);
    CaTrace kept_part(full.begin() + c.head, full.end() - c.tail);
    if (c.length > 0) kept_part.erase(kept_part.begin() + (c.from - c.head), kept_part.begin() + (c.from - c.head + c.length));
    const CaTrace trimmed = moved(kept_part, 1.1, {7, -3, 20});
    const double kept = static_cast<double>(trimmed.size()) / full.size();
    const std::vector<ChainDescriptor> library = {describe_chain(full), describe_chain(trimmed)};
    EXPECT_GT(query_of(full, library).score(library[1].view()), 0.97 * kept);
    EXPECT_GT(query_of(trimmed, library).score(library[0].view()), 0.97);
  }
}

TEST(Prefilter, SameRankingOnEveryRunAndThreadCount) {
  std::vector<ChainDescriptor> library;
  for (unsigned seed = 30; seed < 60; ++seed) library.push_back(describe_chain(random_fold(seed, 60 + seed % 7 * 30)));
  const PrefilterQuery q = query_of(random_fold(30, 60), library);
  for (const auto& [first_stage, quick] : std::vector<std::pair<int, int>>{{0, 0}, {7, 0}, {7, -1}, {3, 20}}) {
    const auto once = rank_templates(q, views(library), first_stage, 1, {}, 0, quick);
    for (int threads : {1, 3, 64}) {
      const auto again = rank_templates(q, views(library), first_stage, threads, {}, 0, quick);
      ASSERT_EQ(again.size(), once.size());
      for (size_t k = 0; k < once.size(); ++k) {
        EXPECT_EQ(again[k].index, once[k].index);
        EXPECT_EQ(again[k].score, once[k].score);
        EXPECT_EQ(again[k].vote, once[k].vote);
        EXPECT_EQ(again[k].quick, once[k].quick);
      }
    }
  }
}

// However many templates are like the query, each goes on past a first
// stage far smaller than their number when its quick estimate says so; a
// different fold does not, and a first stage by the vote alone keeps only
// as many as it holds.
TEST(Prefilter, QuickEstimateTakesOnEveryLikeTemplate) {
  const CaTrace q = random_fold(3, 220);
  std::vector<ChainDescriptor> library;
  for (unsigned seed = 40; seed < 52; ++seed) library.push_back(describe_chain(random_fold(seed, 200 + seed % 3 * 20)));
  const size_t nother = library.size();
  for (int k = 0; k < 12; ++k) {
    const CaTrace copy = moved(q, 0.3 * k, {3.0 * k, -1.0 * k, 40});
    library.push_back(describe_chain(CaTrace(copy.begin() + k % 4, copy.end() - k % 3)));
  }
  const PrefilterQuery pq = query_of(q, library);
  for (size_t k = nother; k < library.size(); ++k) EXPECT_GT(pq.quick(library[k].view()), 0.9) << k;
  for (size_t k = 0; k < nother; ++k) EXPECT_LT(pq.quick(library[k].view()), prefilter_quick_keep) << k;
  const int first_stage = 3;
  const auto ranked = rank_templates(pq, views(library), first_stage, 2, {}, 0, -1);
  for (const RankedTemplate& t : ranked) {
    SCOPED_TRACE(t.index);
    EXPECT_GE(t.quick, 0.0);
    EXPECT_EQ(t.score >= 0, static_cast<size_t>(t.index) >= nother || t.quick >= prefilter_quick_keep);
  }
  // Under a refine rule one at its hi is taken as it is, with no other estimate.
  const RefineRule rule = refine_around(0.34, 10);
  for (const RankedTemplate& t : rank_templates(pq, views(library), first_stage, 2, rule, 0, -1)) {
    if (t.quick >= rule.hi) {
      EXPECT_EQ(t.score, t.quick) << t.index;
    }
  }
  const auto by_vote = rank_templates(pq, views(library), first_stage, 2);
  EXPECT_EQ(std::count_if(by_vote.begin(), by_vote.end(), [](const RankedTemplate& t) { return t.score >= 0; }),
            first_stage);
}

// Templates too short for the query are neither voted for nor estimated and
// come last, in library order; the others rank as they rank alone.
TEST(Prefilter, ShortTemplatesRankLast) {
  std::vector<ChainDescriptor> library, long_ones;
  std::vector<int> long_index;
  for (unsigned seed = 30; seed < 60; ++seed) library.push_back(describe_chain(random_fold(seed, 60 + seed % 7 * 30)));
  const int min_residues = 120;
  for (size_t k = 0; k < library.size(); ++k)
    if (library[k].view().n >= min_residues) long_ones.push_back(library[k]), long_index.push_back(static_cast<int>(k));
  ASSERT_GT(long_ones.size(), 5u);
  ASSERT_LT(long_ones.size(), library.size());
  const PrefilterQuery q = query_of(random_fold(35, 180), library);
  for (int first_stage : {0, 5}) {
    const auto ranked = rank_templates(q, views(library), first_stage, 2, {}, min_residues);
    const auto alone = rank_templates(q, views(long_ones), first_stage, 2);
    ASSERT_EQ(ranked.size(), library.size());
    for (size_t k = 0; k < alone.size(); ++k) {
      EXPECT_EQ(ranked[k].index, long_index[alone[k].index]) << k;
      EXPECT_EQ(ranked[k].score, alone[k].score) << k;
      EXPECT_EQ(ranked[k].vote, alone[k].vote) << k;
    }
    for (size_t k = alone.size(); k < ranked.size(); ++k) {
      EXPECT_LT(library[ranked[k].index].view().n, min_residues);
      EXPECT_EQ(ranked[k].vote, -1.0);
      EXPECT_EQ(ranked[k].score, -1.0);
      if (k > alone.size()) {
        EXPECT_GT(ranked[k].index, ranked[k - 1].index);
      }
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
  for (size_t i : {size_t{0}, size_t{13}, size_t{14}, size_t{15}, ca.size() - 2, ca.size() - 1})
    for (int m = 0; m < prefilter_nneighbours; ++m) EXPECT_EQ(d.words[i * prefilter_nneighbours + m], prefilter_no_word) << i;
  const WordWeights w = word_weights({d.view()});
  const PrefilterQuery q(d, w);
  const ChainDescriptor tiny = describe_chain(CaTrace(ca.begin(), ca.begin() + 2)), none = describe_chain({});
  EXPECT_EQ(q.score(tiny.view()), 0.0);
  EXPECT_EQ(q.vote(none.view()), 0.0);
  EXPECT_EQ(PrefilterQuery(none, w).score(d.view()), 0.0);
  EXPECT_EQ(PrefilterQuery(none, w).vote(d.view()), 0.0);
  EXPECT_TRUE(rank_templates(q, {}, 0).empty());
}

// The vote is the best band of five diagonals, each diagonal summing the
// weights of the words its residue pairs share: what a look at every pair
// of words gives, for words shared once, a few times, many times (a helix
// against helices) and not at all.
TEST(Prefilter, VoteAsByEveryPairOfWords) {
  std::vector<std::pair<double, double>> helix(150, {91, 50});
  std::vector<ChainDescriptor> library;
  for (unsigned seed = 60; seed < 70; ++seed) library.push_back(describe_chain(random_fold(seed, 40 + 25 * (seed % 5))));
  library.push_back(describe_chain(build(helix)));
  const WordWeights weights = word_weights(views(library));
  for (const CaTrace& query : {random_fold(60, 40), random_fold(71, 230), build(helix)}) {
    const ChainDescriptor qd = describe_chain(query);
    const PrefilterQuery q(qd, weights);
    const int nq = static_cast<int>(query.size());
    for (const ChainDescriptor& t : library) {
      std::vector<double> diagonal(nq + t.states.size(), 0.0);
      for (int i = 0; i < nq * prefilter_nneighbours; ++i)
        for (size_t j = 0; j < t.words.size(); ++j)
          if (qd.words[i] == t.words[j] && qd.words[i] != prefilter_no_word)
            diagonal[nq + j / prefilter_nneighbours - i / prefilter_nneighbours] += weights[qd.words[i]];
      double best = 0;
      for (size_t g = 0; g < diagonal.size(); ++g) {
        double band = 0;
        for (size_t h = g < 2 ? 0 : g - 2; h <= g + 2 && h < diagonal.size(); ++h) band += diagonal[h];
        best = std::max(best, band);
      }
      EXPECT_NEAR(q.vote(t.view()), best / nq, 1e-5 * (1 + best / nq));
    }
  }
}

}  // namespace

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "testutil.h"
#include "search/descriptor_file.h"

namespace {

namespace fs = std::filesystem;

void write_ca_pdb(const std::string& path, const CaTrace& ca) {
  std::ofstream f(path);
  for (size_t i = 0; i < ca.size(); ++i) {
    AtomRecord a("CA", "ALA", 'A', int(i + 1), ca[i][0], ca[i][1], ca[i][2]);
    a.serial = int(i + 1);
    a.element = "C";
    f << pdb_line(a);
  }
}

// What the library's file gives is what the protein files give, words and
// weights too; a file that is stale, of another version, damaged or without
// a template is not used.
TEST(DescriptorFile, UsedOnlyWhenCurrent) {
  const std::string lib = temp_dir();
  fs::create_directories(lib + "protein");
  const std::vector<std::string> names = {"a_A", "b_B", "c_C", "e_E"};
  for (size_t k = 0; k < 3; ++k) write_ca_pdb(lib + "protein/" + names[k] + ".pdb", random_fold(50 + k, 40 + 20 * k));
  // A template without a CA has empty sections, written and read as such.
  write_ca_pdb(lib + "protein/e_E.pdb", {});
  std::string why;
  ASSERT_TRUE(write_descriptor_file(lib, &why, 2)) << why;
  auto same = [&](const TemplateDescriptors& d, const std::vector<std::string>& want_names) {
    ASSERT_EQ(d.chains.size(), want_names.size());
    std::vector<ChainDescriptor> want;
    for (const std::string& name : want_names) want.push_back(describe_chain(read_ca_trace(lib + "protein/" + name + ".pdb")));
    for (size_t k = 0; k < want.size(); ++k) {
      const ChainView& v = d.chains[k];
      ASSERT_EQ(v.n, want[k].view().n);
      EXPECT_EQ(std::vector<std::uint8_t>(v.states, v.states + v.n), want[k].states);
      EXPECT_EQ(std::vector<std::uint16_t>(v.words, v.words + 2 * v.n), want[k].words);
      EXPECT_TRUE(std::equal(v.ca, v.ca + v.n, want[k].ca.begin(), want[k].ca.end()));
    }
    EXPECT_EQ(d.weights, word_weights(views(want)));
  };
  const TemplateDescriptors all = load_descriptors(lib, names);
  same(all, names);
  EXPECT_FALSE(all.rebuilt);
  const TemplateDescriptors one = load_descriptors(lib, {"c_C"});
  same(one, {"c_C"});
  EXPECT_FALSE(one.rebuilt);

  const std::string file = lib + descriptor_file_name;
  const std::string good = read_file(file);
  // A word out of range: the first of the words, found from the header; a
  // trace of NaN, and one of other numbers.
  std::uint64_t header[4];
  std::memcpy(header, good.data() + 32, sizeof header);
  const size_t states = (64 + 16 * header[0] + header[2] + 7) / 8 * 8, words = (states + header[1] + 7) / 8 * 8;
  const size_t traces = (words + 2 * prefilter_nneighbours * header[1] + 7) / 8 * 8;
  std::string bad_word = good;
  bad_word[words] = static_cast<char>(0xfe), bad_word[words + 1] = static_cast<char>(0xff);
  std::string nan_trace = good, moved_trace = good;
  const float nan = std::nanf(""), far = 123.5f;
  for (size_t k = 0; k < 12; ++k) std::memcpy(&nan_trace[traces + 4 * k], &nan, 4);
  std::memcpy(&moved_trace[traces + 4], &far, 4);
  const struct { const char* what; std::string content; std::vector<std::string> names; } cases[] = {
      {"the version before", "rnalib prefilter descriptors 1\n" + good.substr(good.find('\n') + 1), names},
      {"cut short", good.substr(0, good.size() - 5), names},
      {"longer", good + '\0', names},
      {"a word out of range", bad_word, names},
      {"a trace of NaN", nan_trace, names},
      {"a trace moved", moved_trace, names},
      {"a template it lacks", good, {"a_A", "d_D"}},
      {"empty", "", names},
  };
  write_ca_pdb(lib + "protein/d_D.pdb", random_fold(60, 30));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(file, std::ios::binary) << c.content;
    const TemplateDescriptors d = load_descriptors(lib, c.names, 3);
    EXPECT_TRUE(d.rebuilt);
    same(d, c.names);
  }
  fs::remove(lib + "protein/d_D.pdb");
  ASSERT_TRUE(write_descriptor_file(lib, &why)) << why;
  EXPECT_EQ(read_file(file), good);
  EXPECT_FALSE(load_descriptors(lib, names).rebuilt);
  // A protein file rewritten after the descriptors, and one put back older
  // than them (cp -p, rsync -a, tar): by content, neither is current.
  for (const int seconds : {2, -3600}) {
    SCOPED_TRACE(seconds);
    write_ca_pdb(lib + "protein/b_B.pdb", random_fold(70 + seconds, 90));
    fs::last_write_time(lib + "protein/b_B.pdb", fs::last_write_time(file) + std::chrono::seconds(seconds));
    const TemplateDescriptors replaced = load_descriptors(lib, names);
    EXPECT_TRUE(replaced.rebuilt);
    same(replaced, names);
  }
  // A FIFO in its place is not waited on.
  fs::remove(file);
  ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
  const TemplateDescriptors fifo = load_descriptors(lib, names);
  EXPECT_TRUE(fifo.rebuilt);
  same(fifo, names);
  fs::remove(file);
  const TemplateDescriptors none = load_descriptors(lib, names);
  EXPECT_TRUE(none.rebuilt);
  same(none, names);
}

}  // namespace

// Refining by a rule changes the estimates only where the rule says: of the
// estimates on every second residue below hi, those among the best or at lo
// or above are refined as when all are, the others stay as they were; one
// at hi or above is taken as it is (its search may stop there, not below).
// The file an update writes is the file written from every protein file:
// templates added are described, removed ones left out, a rewritten one
// described again, the others copied; without a usable file, all described.
TEST(DescriptorFile, UpdateWritesTheFileOfTheWholeLibrary) {
  const std::string lib = temp_dir(), whole = temp_dir();
  fs::create_directories(lib + "protein");
  fs::create_directories(whole + "protein");
  auto put = [&](const std::string& name, int n, unsigned seed) {
    write_ca_pdb(lib + "protein/" + name + ".pdb", random_fold(seed, n));
  };
  put("a_A", 40, 1), put("b_B", 50, 2), put("c_C", 60, 3), put("d_D", 45, 4);
  std::string why;
  ASSERT_TRUE(write_descriptor_file(lib, &why)) << why;
  put("aa_A", 55, 5), put("z_Z", 30, 6), put("c_C", 61, 7);
  fs::remove(lib + "protein/b_B.pdb");
  const std::set<std::string> changed = {"aa_A", "z_Z", "c_C", "b_B"};
  for (const auto& e : fs::directory_iterator(lib + "protein")) fs::copy(e.path(), whole + "protein/");
  ASSERT_TRUE(write_descriptor_file(whole, &why)) << why;
  const std::string want = read_file(whole + descriptor_file_name);
  ASSERT_TRUE(update_descriptor_file(lib, changed, &why)) << why;
  EXPECT_EQ(read_file(lib + descriptor_file_name), want);
  std::ofstream(lib + descriptor_file_name) << "damaged";
  ASSERT_TRUE(update_descriptor_file(lib, {}, &why)) << why;
  EXPECT_EQ(read_file(lib + descriptor_file_name), want);
}

TEST(Prefilter, RefineRuleRefinesWhatItSaysAndStopsOnlyAboveItsBand) {
  const CaTrace q = random_fold(70, 220);
  std::vector<ChainDescriptor> library;
  for (unsigned seed = 71; seed < 83; ++seed) library.push_back(describe_chain(random_fold(seed, 150 + seed % 5 * 30)));
  library.push_back(describe_chain(moved(q, 1.0, {5, 6, 7})));
  for (int keep : {60, 110, 160}) {  // part of the query joined to another fold: estimates between
    CaTrace chimera(q.begin(), q.begin() + keep);
    const CaTrace other = moved(random_fold(90 + keep, 220 - keep), 0.3, {40, 0, 0});
    chimera.insert(chimera.end(), other.begin(), other.end());
    library.push_back(describe_chain(chimera));
  }
  const PrefilterQuery pq = query_of(q, library);
  const auto all = rank_templates(pq, views(library), 0);
  std::vector<double> coarse(library.size()), score(library.size());
  for (const auto& r : all) coarse[r.index] = r.coarse, score[r.index] = r.score;
  bool between = false, above = false, below = false;
  for (const RefineRule rule : {refine_around(0.34, 10), RefineRule{2, 0.3, 0.6}, RefineRule{1, 0.05, 0.25}}) {
    SCOPED_TRACE(rule.best * 100 + rule.lo);
    const auto ranked = rank_templates(pq, views(library), 0, 1, rule);
    ASSERT_EQ(ranked.size(), all.size());
    for (size_t k = 0; k < ranked.size(); ++k) {
      const RankedTemplate& r = ranked[k];
      if (coarse[r.index] >= rule.hi) {
        above = true;
        EXPECT_GE(r.coarse, rule.hi) << r.index;
        EXPECT_EQ(r.score, r.coarse) << r.index;
        continue;
      }
      EXPECT_EQ(r.coarse, coarse[r.index]) << r.index;
      const bool best = std::count_if(all.begin(), all.end(), [&](const RankedTemplate& a) {
                          return a.coarse > r.coarse || (a.coarse == r.coarse && a.index < r.index);
                        }) < rule.best;
      const bool refined = best || r.coarse >= rule.lo;
      (refined ? between : below) = true;
      EXPECT_EQ(r.score, refined ? score[r.index] : r.coarse) << r.index;
    }
    for (size_t k = 1; k < ranked.size(); ++k) EXPECT_GE(ranked[k - 1].score, ranked[k].score);
  }
  EXPECT_TRUE(between && above && below);
}
