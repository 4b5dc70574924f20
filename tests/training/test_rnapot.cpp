// Training a pair potential: reading complexes as the structure record reads
// them, counting contacts with the grid against counting all pairs, the
// potential file rnapot writes, and the bundled potential.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "training/contacts.h"
#include "scoring/potential.h"
#include "structure/protein.h"
#include "testutil.h"
#include "types/restype.h"

namespace {

std::string line(const char* rec, const char* name, const char* res, char chain, int num, double x, double y,
                 double z, char altloc = ' ') {
  AtomRecord a(name, res, chain, num, x, y, z);
  a.record = rec;
  a.altloc = altloc;
  a.name_at_column_13 = true;  // these fixtures have always put the name in column 13
  return pdb_line(a);
}
std::string atom(const char* name, const char* res, char chain, int num, double x, double y, double z) {
  return line("ATOM", name, res, chain, num, x, y, z);
}

int kind(const char* res, const char* atom) {
  load_prtypes();
  return atomDefine_all(res, atom);
}

struct Read {
  ComplexAtoms cx;
  std::string error;
  std::string err;  // standard error while reading
};

Read read_text(const std::string& pdb) {
  Read r;
  Protein scratch;
  FILE* f = text_stream(pdb);
  testing::internal::CaptureStderr();
  r.error = read_complex(f, scratch, r.cx);
  r.err = testing::internal::GetCapturedStderr();
  fclose(f);
  return r;
}

// The typed atoms must be the record's flagged slots, in order, with their
// kinds, residues and coordinates.
void expect_typed_as_record(const ComplexAtoms& cx, FILE* pdb) {
  testing::internal::CaptureStderr();
  Protein p(pdb);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(cx.nresidues, p.nres);
  size_t k = 0;
  for (int ir = 0; ir < p.nres; ++ir)
    for (int ia = 0; ia < p.natm[ir]; ++ia) {
      if (!p.isxyz[ir][ia]) continue;
      ASSERT_LT(k, cx.atoms.size());
      const ContactAtom& a = cx.atoms[k++];
      ASSERT_EQ(a.kind, p.ikind[ir][ia]) << "residue " << ir << " slot " << ia;
      ASSERT_EQ(a.res, ir);
      for (int c = 0; c < 3; ++c) ASSERT_EQ(a.xyz[c], p.xyz[ir][ia][c]);
    }
  EXPECT_EQ(k, static_cast<size_t>(cx.nprotein + cx.nnucleotide));
  EXPECT_EQ(cx.atoms.size(), k + cx.nbackground);
}

void expect_typed_as_record(const ComplexAtoms& cx, const std::string& pdb) {
  FILE* f = text_stream(pdb);
  expect_typed_as_record(cx, f);
  fclose(f);
}

std::vector<ContactAtom> background(const ComplexAtoms& cx) {
  return std::vector<ContactAtom>(cx.atoms.end() - cx.nbackground, cx.atoms.end());
}

}  // namespace

TEST(ReadComplex, TypesAtomsAsTheRecordAndKeepsTheRestAsBackground) {
  const std::string pdb =
      atom("N", "ALA", 'A', 1, 0, 0, 0) + atom("H", "ALA", 'A', 1, 0, 0, 1) + atom("CB", "ALA", 'A', 1, 1, 0, 0) +
      atom("XX", "ALA", 'A', 1, 2, 0, 0) +  // unknown to ALA: skipped, and silently
      atom("OXT", "ALA", 'A', 1, 3, 0, 0) +
      atom("N", "MSE", 'A', 2, 4, 0, 0) + atom("SE", "MSE", 'A', 2, 5, 0, 0) +  // unknown residue: background
      atom("H1", "MSE", 'A', 2, 5, 1, 0) +
      // The same key as residue 1 after another residue: a residue of its own.
      atom("CA", "ALA", 'A', 1, 6, 0, 0) +
      atom("OP1", "  G", 'B', 7, 7, 0, 0) + atom("OP2", "  G", 'B', 7, 8, 0, 0) + atom("OP3", "  G", 'B', 7, 9, 0, 0) +
      atom("P", "  G", 'B', 7, 10, 0, 0) +
      line("HETATM", "MG", " MG", 'B', 101, 11, 0, 0) + line("HETATM", "O", "HOH", 'B', 102, 12, 0, 0) +
      line("HETATM", "C1", "GOL", 'B', 103, 13, 0, 0, 'A') + line("HETATM", "C1", "GOL", 'B', 103, 14, 0, 0, 'B') +
      line("HETATM", "H11", "GOL", 'B', 103, 15, 0, 0) + atom("N", "HOH", 'C', 1, 16, 0, 0) + "END\n";
  const Read r = read_text(pdb);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.err, "");
  expect_typed_as_record(r.cx, pdb);
  EXPECT_EQ(r.cx.nresidues, 3);
  EXPECT_EQ(r.cx.nprotein, 3);     // N, CB; CA
  EXPECT_EQ(r.cx.nnucleotide, 3);  // O1P, O2P, P
  EXPECT_EQ(r.cx.unknown_atoms, 1);
  EXPECT_EQ(r.cx.unknown_examples, "ALA XX");
  EXPECT_EQ(r.cx.unknown_residues, 1);
  EXPECT_FALSE(r.cx.later_models);
  // MSE N and SE, MG, and one GOL C1 at the coordinates of its last location.
  const std::vector<ContactAtom> bg = background(r.cx);
  ASSERT_EQ(bg.size(), 4u);
  const double xs[] = {4, 5, 11, 14};
  for (size_t i = 0; i < bg.size(); ++i) {
    EXPECT_EQ(bg[i].xyz[0], xs[i]);
    EXPECT_EQ(bg[i].kind, kbackground);
    EXPECT_EQ(bg[i].res, -1);
  }
}

// Atoms without three readable coordinates are not counted at the origin:
// typed ones and background ones alike are left out.
TEST(ReadComplex, LeavesOutAtomsWithoutCoordinates) {
  const std::string good = atom("N", "ALA", 'A', 1, 0, 0, 0) + atom("P", "  G", 'B', 7, 3, 0, 0) +
                           line("HETATM", "MG", " MG", 'B', 101, 11, 0, 0);
  const std::string bad = std::string("ATOM      9  CB  ALA A   1         nan   1.000   1.000\n") +
                          "ATOM     10  C1'   G B   7\n" + "ATOM     11  C4    G B   7       1.000     inf   1.0\n" +
                          "HETATM   12 MG    MG B 102       1.0 1e999 1.0\n";
  const Read with = read_text(good + bad), without = read_text(good);
  EXPECT_EQ(with.error, "");
  EXPECT_EQ(with.err, "");  // the trainer counts instead of speaking
  EXPECT_EQ(with.cx.nprotein, without.cx.nprotein);
  EXPECT_EQ(with.cx.nnucleotide, without.cx.nnucleotide);
  EXPECT_EQ(with.cx.nbackground, without.cx.nbackground);
  ASSERT_EQ(with.cx.atoms.size(), without.cx.atoms.size());
  for (size_t i = 0; i < with.cx.atoms.size(); ++i)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(with.cx.atoms[i].xyz[c], without.cx.atoms[i].xyz[c]);
}

TEST(ReadComplex, ReadsTheFirstModelOnly) {
  const std::string model1 = "MODEL        1\n" + atom("N", "ALA", 'A', 1, 0, 0, 0) + atom("P", "  G", 'B', 2, 5, 0, 0) +
                             line("HETATM", "MG", " MG", 'B', 101, 9, 0, 0) + "ENDMDL\n";
  const std::string model2 = "MODEL        2\n" + atom("N", "ALA", 'A', 1, 1, 0, 0) + atom("P", "  G", 'B', 2, 6, 0, 0) +
                             line("HETATM", "MG", " MG", 'B', 101, 9, 0, 0) + "ENDMDL\n";
  for (const std::string& text : {model1 + model2, model1 + model2.substr(model2.find('\n') + 1)}) {
    const Read r = read_text(text);
    EXPECT_TRUE(r.cx.later_models);
    expect_typed_as_record(r.cx, model1);
    EXPECT_EQ(r.cx.nbackground, 1);
  }
  EXPECT_FALSE(read_text(model1 + "END\n").cx.later_models);
}

TEST(ReadComplex, RefusesMoreResiduesThanTheRecordHolds) {
  for (int n : {Protein::mres - 1, Protein::mres}) {
    std::string pdb;
    for (int i = 0; i < n; ++i) pdb += atom("CA", "GLY", 'A', i % 9999 + 1, i * 0.01, 0, 0);
    const Read r = read_text(pdb);
    EXPECT_EQ(r.error, n < Protein::mres ? "" : "more than 14999 residues") << n;
  }
}

TEST(ReadComplex, SharedComplexesAsTheRecordReadsThem) {
  if (!have_prdb()) GTEST_SKIP() << "shared complexes not present";
  Protein scratch;
  ComplexAtoms cx;
  for (const auto& e : std::filesystem::directory_iterator(RNA_PRDB_DIR)) {
    if (e.path().extension() != ".pdb") continue;
    SCOPED_TRACE(e.path().string());
    FILE* f = fopen(e.path().c_str(), "r");
    ASSERT_EQ(read_complex(f, scratch, cx), "");
    rewind(f);
    expect_typed_as_record(cx, f);
    fclose(f);
    EXPECT_GT(cx.nprotein, 0);
    EXPECT_GT(cx.nnucleotide, 0);
  }
}

TEST(DistanceBins, AgreeWithTheSquareRoot) {
  const DistanceBins& bins = distance_bins();
  EXPECT_LE(bins.first[nbin], 225.0);
  auto check = [&](double d2) {
    const double d = std::sqrt(d2);
    ASSERT_EQ(d2 < bins.first[nbin], d < 15.0) << d2;
    if (d < 15.0) {
      ASSERT_EQ(bins.bin(d2), static_cast<int>(2.0 * d)) << d2;
    }
  };
  for (int k = 1; k <= nbin; ++k) {
    double up = k * k / 4.0, down = up;
    for (int i = 0; i < 3000; ++i) {
      check(up);
      check(down);
      up = std::nextafter(up, 1e9);
      down = std::nextafter(down, 0.0);
    }
  }
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(0.0, 226.0);
  for (int i = 0; i < 200000; ++i) check(u(rng));
  check(0.0);
}

namespace {

// Every pair, measured as the scorer measures it.
void count_all_pairs(const std::vector<ContactAtom>& atoms, std::vector<int64_t>& typed, std::vector<int64_t>& bg) {
  typed.assign(static_cast<size_t>(nkind) * nkind * nbin, 0);
  bg.assign(static_cast<size_t>(nkind) * nbin, 0);
  for (size_t i = 0; i < atoms.size(); ++i)
    for (size_t j = i + 1; j < atoms.size(); ++j) {
      const ContactAtom &a = atoms[i], &b = atoms[j];
      if (a.kind == kbackground && b.kind == kbackground) continue;
      if (a.kind != kbackground && a.res == b.res) continue;
      const double dx = a.xyz[0] - b.xyz[0], dy = a.xyz[1] - b.xyz[1], dz = a.xyz[2] - b.xyz[2];
      const double d2 = dx * dx + dy * dy + dz * dz;
      if (d2 > 225.0) continue;
      const double d = std::sqrt(d2);
      if (!(d < 15.0)) continue;
      const int bin = static_cast<int>(2 * d);
      if (a.kind == kbackground || b.kind == kbackground)
        ++bg[(a.kind == kbackground ? b.kind : a.kind) * nbin + bin];
      else
        ++typed[(static_cast<size_t>(std::min(a.kind, b.kind)) * nkind + std::max(a.kind, b.kind)) * nbin + bin];
    }
}

// A crowded box of random atoms in residues of eight, some background, and
// a few far away, some of them close to each other.
ComplexAtoms random_complex(unsigned seed, int n) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> pos(0.0, 35.0);
  std::uniform_int_distribution<int> k(0, nkind - 1);
  ComplexAtoms cx;
  for (int i = 0; i < n; ++i) {
    ContactAtom a{{pos(rng), pos(rng), pos(rng)}, k(rng), i / 8};
    if (i % 10 == 3) a.kind = kbackground, a.res = -1;
    cx.atoms.push_back(a);
  }
  for (double far : {1e5, -3e7, 1e12}) {
    cx.atoms.push_back({{far, 0, 0}, 5, n + 1});
    cx.atoms.push_back({{far, 7.5, 0}, 200, n + 2});
    cx.atoms.push_back({{far, 0, 14.9}, kbackground, -1});
  }
  return cx;
}

void expect_counts(const ContactCounts& counts, const std::vector<int64_t>& typed, const std::vector<int64_t>& bg) {
  for (int k1 = 0; k1 < nkind; ++k1)
    for (int b = 0; b < nbin; ++b) {
      ASSERT_EQ(counts.count(k1, kbackground, b), bg[k1 * nbin + b]) << k1 << " bin " << b;
      for (int k2 = k1; k2 < nkind; ++k2)
        ASSERT_EQ(counts.count(k1, k2, b), typed[(static_cast<size_t>(k1) * nkind + k2) * nbin + b])
            << k1 << " " << k2 << " bin " << b;
    }
}

}  // namespace

TEST(ContactCounter, CountsWhatAllPairsCount) {
  ContactCounter counter;
  for (unsigned seed : {1u, 2u}) {
    const ComplexAtoms cx = random_complex(seed, 2500);
    std::vector<int64_t> typed, bg;
    count_all_pairs(cx.atoms, typed, bg);
    ContactCounts counts;
    counter.count(cx);
    counter.drain(counts);
    EXPECT_EQ(counts.ncomplexes, 1);
    expect_counts(counts, typed, bg);
    int64_t ntyped = 0, nbg = 0;
    for (int64_t v : typed) ntyped += v;
    for (int64_t v : bg) nbg += v;
    EXPECT_EQ(counts.typed_pairs(), ntyped);
    EXPECT_EQ(counts.background_pairs(), nbg);
    EXPECT_GT(nbg, 0);
  }
}

TEST(ContactCounter, BinsDistancesAsTheScorer) {
  struct Case { double d; int bin; };  // bin -1: not counted
  const Case cases[] = {{0.49, 0}, {0.5, 1}, {2.8, 5}, {14.999, 29}, {15.0, -1}, {15.001, -1}};
  const int kp = kind("LYS", "NZ"), kn = kind("G", "O1P");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d);
    for (int other : {kn, kbackground}) {
      ComplexAtoms cx;
      cx.atoms.push_back({{1.0, 2.0, 3.0}, kp, 0});
      cx.atoms.push_back({{1.0, 2.0, 3.0 + c.d}, other, other == kbackground ? -1 : 1});
      cx.atoms.push_back({{-9.0, 2.0, -8.0}, kp, 0});  // 14.9 A from the first, its residue: not counted
      ContactCounter counter;
      ContactCounts counts;
      counter.count(cx);
      counter.drain(counts);
      for (int b = 0; b < nbin; ++b) EXPECT_EQ(counts.count(kp, other, b), b == c.bin ? 1 : 0) << "bin " << b;
      EXPECT_EQ(counts.typed_pairs() + counts.background_pairs(), c.bin < 0 ? 0 : 1);
    }
  }
}

TEST(ContactCounter, KeepsCountsPastTheNarrowTable) {
  // Moved to the wide table every 50000 pairs or so, as if each were near 2^31.
  const ComplexAtoms cx = random_complex(3, 1500);
  std::vector<int64_t> typed, bg;
  count_all_pairs(cx.atoms, typed, bg);
  ContactCounter counter(50000);
  ContactCounts counts;
  counter.count(cx);
  counter.count(cx);
  counter.drain(counts);
  for (int64_t& v : typed) v *= 2;
  for (int64_t& v : bg) v *= 2;
  expect_counts(counts, typed, bg);
  EXPECT_GT(counts.typed_pairs(), 4 * 50000);
}

TEST(PotentialCounts, EachPairOnceAfterTheLoaderSymmetrises) {
  const int kp = kind("ARG", "NH1"), kn = kind("U", "O2P"), kq = kind("ALA", "CB");
  ComplexAtoms cx;
  cx.atoms.push_back({{0, 0, 0}, kn, 0});
  cx.atoms.push_back({{3.1, 0, 0}, kp, 1});   // bin 6
  cx.atoms.push_back({{0, 4.2, 0}, kq, 2});   // bin 8 with kn
  cx.atoms.push_back({{0, 0, 1.2}, kbackground, -1});  // bin 2 with kn
  ContactCounter counter;
  ContactCounts counts;
  counter.count(cx);
  counter.drain(counts);
  auto table = std::make_unique<PotentialCounts>();
  to_potential_counts(counts, *table);
  const std::string path = temp_file("");
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_TRUE(write_potential(f, *table));
  fclose(f);
  auto back = std::make_unique<PotentialCounts>();
  testing::internal::CaptureStderr();
  read_potential(path, *back);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(back->nobs[kp][kn][6] + back->nobs[kn][kp][6], 1);
  EXPECT_EQ(back->nobs[kq][kn][8] + back->nobs[kn][kq][8], 1);
  EXPECT_EQ(back->nobs[std::min(kp, kq)][std::max(kp, kq)][10], 1);  // 5.22 A
  EXPECT_EQ(back->nobs0[kn][2], 1);
  int64_t total = 0;
  for (int i = 0; i < nkind; ++i)
    for (int j = 0; j < nkind; ++j)
      for (int b = 0; b < nbin; ++b) total += back->nobs[i][j][b];
  EXPECT_EQ(total, 3);
}

TEST(PotentialCountsDeathTest, RefusesCountsPast32Bits) {
  ContactCounts counts;
  counts.row(7, 9)[4] = INT32_MAX;
  counts.row(9, 7)[4] = 1;
  auto table = std::make_unique<PotentialCounts>();
  EXPECT_EXIT(to_potential_counts(counts, *table), testing::ExitedWithCode(1),
              "^Error: 2147483648 contacts of kinds 7 and 9 in bin 4 do not fit the 32-bit counts of a potential file\n$");
}

TEST(CountComplexes, SameCountsWithAnyNumberOfThreads) {
  std::vector<std::string> paths;
  if (have_prdb()) {
    for (const char* id : {"1ASY", "1B23", "2DU3", "1AV6", "3D2S", "4QU6", "5AOX", "6DTD", "7K5L", "1C9S"})
      paths.push_back(prdb_path(std::string(id) + ".pdb"));
  } else {
    for (int i = 0; i < 6; ++i)
      paths.push_back(temp_file(atom("NZ", "LYS", 'A', 1, 0, 0, i) + atom("P", "  G", 'B', 1, 3, 0, 0)));
  }
  paths.push_back("/nonexistent/complex.pdb");
  paths.push_back(temp_file(atom("NZ", "LYS", 'A', 1, 0, 0, 0) + atom("CA", "GLY", 'A', 2, 3, 0, 0)));
  ContactCounts one, four;
  std::vector<ComplexReport> r1, r4;
  count_complexes(paths, 1, one, r1);
  count_complexes(paths, 4, four, r4);
  EXPECT_EQ(one.ncomplexes, static_cast<int>(paths.size()) - 2);
  EXPECT_EQ(four.ncomplexes, one.ncomplexes);
  EXPECT_TRUE(one.pair == four.pair);
  const size_t n = paths.size();
  EXPECT_TRUE(r1[n - 2].cannot_open);
  EXPECT_EQ(r1[n - 1].error, "no nucleotide atom of a known residue");
  for (size_t i = 0; i + 2 < n; ++i) EXPECT_EQ(r4[i].error, "") << paths[i];
}

namespace {

const std::string rnapot = std::string(RNA_BIN_DIR) + "tools/rnapot";

}  // namespace

TEST(RnapotCommand, WritesAPotentialTheLoaderReads) {
  const std::string pdb = temp_file(atom("NZ", "LYS", 'A', 1, 0, 0, 0) + atom("O1P", "  G", 'B', 1, 2.8, 0, 0));
  std::string text, err;
  ASSERT_EQ(run(rnapot + " -j 2 " + pdb, &text, &err), 0);
  EXPECT_EQ(err, "rnapot: counted 1 complexes (0 left out): 1 atom pairs, 1 of two typed atoms, 0 with a background atom\n");
  EXPECT_EQ(text.substr(0, 17), "bin 0: 0.0-0.5 A\n");
  const std::string pot = temp_file(text);
  auto back = std::make_unique<PotentialCounts>();
  testing::internal::CaptureStderr();
  read_potential(pot, *back);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const int kp = kind("LYS", "NZ"), kn = kind("G", "O1P");
  EXPECT_EQ(back->nobs[kp][kn][5], 1);
  EXPECT_EQ(back->nobs[kn][kp][5], 0);
}

TEST(RnapotCommand, LeavesOutBadComplexesAndExcludedOnes) {
  const std::string dir = temp_dir();
  auto put = [&](const char* name, const std::string& text) {
    const std::string p = dir + name;
    FILE* f = fopen(p.c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
    return p;
  };
  const std::string good = put("1ABC.pdb", atom("NZ", "LYS", 'A', 1, 0, 0, 0) + atom("P", "  G", 'B', 1, 4, 0, 0));
  const std::string other = put("2XYZ.pdb", atom("NZ", "LYS", 'A', 1, 0, 0, 0) + atom("P", "  U", 'B', 1, 4, 0, 0));
  const std::string protein = put("prot.pdb", atom("NZ", "LYS", 'A', 1, 0, 0, 0));
  const std::string rna = put("rna.pdb", atom("P", "  G", 'B', 1, 4, 0, 0) + line("HETATM", "MG", " MG", 'B', 2, 0, 0, 0));
  const std::string missing = dir + "missing.pdb";
  const std::string list = put("list.txt", "# complexes\n" + good + "\n\n" + other + "\n");

  struct Case {
    std::string args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {good + " " + missing + " " + protein + " " + rna, 0,
       "rnapot: " + missing + ": cannot be opened: No such file or directory; left out\nrnapot: " + protein +
           ": no nucleotide atom of a known residue; left out\nrnapot: " + rna +
           ": no protein atom of a known residue; left out\n"
           "rnapot: counted 1 complexes (3 left out): 1 atom pairs, 1 of two typed atoms, 0 with a background atom\n"},
      {good + " " + dir, 0,
       "rnapot: " + dir + ": cannot be read: Is a directory; left out\n"
       "rnapot: counted 1 complexes (1 left out): 1 atom pairs, 1 of two typed atoms, 0 with a background atom\n"},
      {missing + " " + protein, 1,
       "rnapot: " + missing + ": cannot be opened: No such file or directory; left out\nrnapot: " + protein +
           ": no nucleotide atom of a known residue; left out\nrnapot: no complex counted\n"},
      {"--list " + list + " --exclude 1ABC --exclude 1abc", 0,
       "rnapot: --exclude 1abc matches no complex\n"
       "rnapot: counted 1 complexes (0 left out): 1 atom pairs, 1 of two typed atoms, 0 with a background atom\n"},
      {"--exclude 1ABC " + good, 1, "rnapot: no complex counted\n"},
      {"", 2, "rnapot: no complexes given (COMPLEX.pdb... or --list FILE)\nTry 'rnapot --help'.\n"},
      {"-j 0 " + good, 2, "rnapot: -j takes a whole number from 1 to 1024, not \"0\"\nTry 'rnapot --help'.\n"},
      {"--frobnicate " + good, 2, "rnapot: unknown option --frobnicate\nTry 'rnapot --help'.\n"},
      {"--list " + missing, 1, "rnapot: cannot read the list " + missing + ": No such file or directory\n"},
      {"--list " + put("empty.txt", "# none\n"), 1, "rnapot: the lists name no complex\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    std::string out, err;
    EXPECT_EQ(run(rnapot + " " + c.args, &out, &err), c.status);
    EXPECT_EQ(err.substr(0, c.err.size()), c.err);
    if (c.status != 0) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_EQ(out.substr(0, 17), "bin 0: 0.0-0.5 A\n");
    }
  }
}

TEST(RnapotCommand, PrintsEnergiesOfChosenPairs) {
  std::string out, err;
  ASSERT_EQ(run(rnapot + " --energies " + RNA_DATA_DIR + "potential.txt LYS:NZ,G:O1P", &out, &err), 0) << err;
  EXPECT_EQ(out.substr(0, 27), "distance LYS:NZ,G:O1P\n0.25 ");
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), nbin + 1);
  EXPECT_EQ(run(rnapot + " --energies " + RNA_DATA_DIR + "potential.txt LYS:NZ,ALA:CB", &out, &err), 1);
  EXPECT_EQ(err, "rnapot: pair LYS:NZ,ALA:CB is not of a protein atom and a nucleotide atom; only those have energies\n");
  EXPECT_EQ(run(rnapot + " --energies " + RNA_DATA_DIR + "potential.txt LYS:QQ,G:P", &out, &err), 1);
  EXPECT_EQ(err.substr(err.size() - 32), "rnapot: no atom kind for LYS:QQ\n");
  // A missing potential is the tool's fatal error, not the loader's warning.
  EXPECT_EQ(run(rnapot + " --energies /nonexistent/potential.txt LYS:NZ,G:O1P", &out, &err), 1);
  EXPECT_EQ(err, "rnapot: cannot read the potential /nonexistent/potential.txt: No such file or directory\n");
  const struct { std::string args, message; } usage[] = {
      {"--energies " + std::string(RNA_DATA_DIR) + "potential.txt", "--energies needs pairs of atoms, for example LYS:NZ,G:O1P"},
      {"--energies " + std::string(RNA_DATA_DIR) + "potential.txt LYS:NZ",
       "pair \"LYS:NZ\" is not of the form RES:ATOM,RES:ATOM, for example LYS:NZ,G:O1P"},
      {"--energies x --exclude 1ABC LYS:NZ,G:O1P", "--exclude and --energies cannot be given together"},
  };
  for (const auto& c : usage) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(run(rnapot + " " + c.args, &out, &err), 2);
    EXPECT_EQ(err, "rnapot: " + c.message + "\nTry 'rnapot --help'.\n");
    EXPECT_EQ(out, "");
  }
}

// -o writes the file that standard output would get, whole or not at all;
// the potential never goes to a terminal; the names of today's files (OP1,
// OP2) give the energies of the type library's (O1P, O2P).
TEST(RnapotCommand, WritesToAFileNeverToATerminal) {
  const std::string pdb = temp_file(atom("NZ", "LYS", 'A', 1, 0, 0, 0) + atom("O1P", "  G", 'B', 1, 2.8, 0, 0));
  std::string want, out, err;
  ASSERT_EQ(run(rnapot + " " + pdb, &want, &err), 0) << err;
  const std::string dir = temp_dir(), file = dir + "pot.txt";
  std::ofstream(file) << "an earlier file\n";
  ASSERT_EQ(run(rnapot + " -o " + file + " " + pdb, &out, &err), 0) << err;
  EXPECT_EQ(out, "");
  EXPECT_EQ(read_file(file), want);
  EXPECT_EQ(run(rnapot + " -o " + dir + "none/pot.txt " + pdb, &out, &err), 1);
  EXPECT_EQ(err, "rnapot: cannot write " + dir + "none/pot.txt: No such file or directory\n");
  if (access("/dev/full", W_OK) == 0) {
    EXPECT_EQ(run("(" + rnapot + " " + pdb + " >/dev/full)", nullptr, &err), 1);
  }
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"pot.txt"});  // no temporary left beside it
  if (run("command -v script >/dev/null") == 0) {
    EXPECT_EQ(run("script -qec " + q(rnapot + " " + pdb) + " /dev/null", &out, &err), 2);
    EXPECT_EQ(out.substr(0, 73), "rnapot: the potential is not written to a terminal; give -o POTENTIAL or ");
  }

  std::string old_names, new_names;
  ASSERT_EQ(run(rnapot + " --energies " + RNA_DATA_DIR + "potential.txt LYS:NZ,G:O1P ARG:NH1,A:O2P", &old_names, &err), 0)
      << err;
  ASSERT_EQ(run(rnapot + " --energies " + RNA_DATA_DIR + "potential.txt LYS:NZ,G:OP1 ARG:NH1,A:OP2", &new_names, &err), 0)
      << err;
  EXPECT_EQ(new_names.substr(new_names.find('\n')), old_names.substr(old_names.find('\n')));
  EXPECT_EQ(new_names.substr(0, new_names.find('\n')), "distance LYS:NZ,G:OP1 ARG:NH1,A:OP2");
}

// A file that is no potential (the operands swapped, another model file) is
// refused by name before the loader, whose message would name neither the
// program nor the file.
TEST(PotentialShape, WrongFilesAreRefusedByName) {
  const std::string dir = temp_dir();
  auto put = [&dir](const std::string& name, const std::string& text) {
    std::ofstream(dir + name, std::ios::binary) << text;
    return dir + name;
  };
  const std::string complex = put("cx.pdb", atom("NZ", "LYS", 'A', 1, 0, 0, 0) + atom("O1P", "  G", 'B', 1, 2.8, 0, 0));
  const std::string not_pot = " is not a pair-potential file (line ";
  const struct {
    std::string file, message;
  } cases[] = {
      {complex, complex + not_pot + "1: \"" + read_file(complex).substr(0, 60) +
                    "...\" is not a block header such as \"bin 0: 0.0-0.5 A\")"},
      {std::string(RNA_DATA_DIR) + "rnasite.model",
       std::string(RNA_DATA_DIR) + "rnasite.model" + not_pot +
           "1: \"rnasite-model 1\" is not a block header such as \"bin 0: 0.0-0.5 A\")"},
      {put("short.txt", "bin 0: 0.0-0.5 A\n1 2 3\n"),
       dir + "short.txt" + not_pot + "2: \"1 2 3\" holds 3 counts where a row holds 253)"},
      {put("header.txt", "bin 0: 0.0-0.5 A\n"),
       dir + "header.txt" + not_pot + "2: the file ends where the first row of counts was expected)"},
      {put("empty.txt", ""), dir + "empty.txt" + not_pot + "1: the file is empty)"},
      {dir, "cannot read the potential " + dir + ": Is a directory"},
      {dir + "missing.txt", "cannot read the potential " + dir + "missing.txt: No such file or directory"},
  };
  const std::string rnamut = std::string(RNA_BIN_DIR) + "tools/rnamut";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string out, err;
    EXPECT_EQ(run(rnamut + " " + c.file + " " + complex, &out, &err), 1);
    EXPECT_EQ(err, "rnamut: " + c.message + "\n");
    EXPECT_EQ(run(rnapot + " --energies " + c.file + " LYS:NZ,G:O1P", &out, &err), 1);
    EXPECT_EQ(err, "rnapot: " + c.message + "\n");
    EXPECT_EQ(out, "");
  }
}

TEST(BundledPotential, SaltBridgesAttractAndCloserContactsRepel) {
  initEobs(std::string(RNA_DATA_DIR) + "potential.txt");
  for (const char* pa : {"LYS:NZ", "ARG:NH1", "ARG:NH2"})
    for (const char* res : {"A", "C", "G", "U"})
      for (const char* oxygen : {"O1P", "O2P"}) {
        const std::string p = pa;
        const int kp = kind(p.substr(0, 3).c_str(), p.substr(4).c_str()), kn = kind(res, oxygen);
        SCOPED_TRACE(p + " " + res + ":" + oxygen);
        for (int b = 0; b < 4; ++b) EXPECT_GE(Edis[kp][kn][b], 0.0) << "below 2 A, bin " << b;
        for (int b = 5; b < 7; ++b) EXPECT_LT(Edis[kp][kn][b], 0.0) << "2.5-3.5 A, bin " << b;
      }
}

TEST(BundledPotential, IsWhatTrainingOnTheSharedComplexesGives) {
  if (!have_prdb()) GTEST_SKIP() << "shared complexes not present";
  std::vector<std::string> paths;
  for (const auto& e : std::filesystem::directory_iterator(RNA_PRDB_DIR))
    if (e.path().extension() == ".pdb") paths.push_back(e.path().string());
  ContactCounts counts;
  std::vector<ComplexReport> reports;
  count_complexes(paths, 4, counts, reports);
  auto trained = std::make_unique<PotentialCounts>();
  to_potential_counts(counts, *trained);
  auto bundled = std::make_unique<PotentialCounts>();
  read_potential(std::string(RNA_DATA_DIR) + "potential.txt", *bundled);
  EXPECT_EQ(memcmp(trained.get(), bundled.get(), sizeof(PotentialCounts)), 0);
}
