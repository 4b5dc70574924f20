// Native against decoys: for every complex, the native protein-RNA pose is
// scored against rigid-body decoys of the same protein placed around the RNA,
// with a potential trained on all the other complexes (the complex's own
// counts subtracted from the counts of all). A decoy turns the protein by a
// random rotation about its centre, then brings it in from far away along a
// random direction through the RNA's centre until a protein atom first comes
// within the clash distance of an RNA atom: the two touch and nothing
// overlaps. Seeded per complex, so the figures repeat with any thread count.
//
//   decoys [-j N] [-n DECOYS] [--seed S] [--clash D] [COMPLEX.pdb...]
//
// Without complexes it takes every complex of the shared set. One line per
// complex on standard output (ID, rank of the native among native and decoys,
// native energy, lowest decoy energy), then the summary.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "eval/lib/shared_set.h"
#include "app/cli.h"
#include "training/contacts.h"
#include "scoring/potential.h"
#include "types/restype.h"

namespace {

constexpr int nnuckind = nkind - nprotkind;

struct Options {
  int nthreads = 1;
  int ndecoys = 50;
  uint64_t seed = 20240601;
  double clash = 3.0;
};

struct Atoms {
  std::vector<double> xyz;  // x, y, z of each atom
  std::vector<int> kind;
  size_t size() const { return kind.size(); }
};

// The protein-nucleotide energies of one potential: [protein kind][nucleotide kind - 167][bin].
struct Energies {
  std::vector<double> e = std::vector<double>(static_cast<size_t>(nprotkind) * nnuckind * nbin);
  const double* row(int kp, int kn) const { return &e[(static_cast<size_t>(kp) * nnuckind + kn - nprotkind) * nbin]; }
};

// The RNA atoms in 5 A cells, z fastest, so that the cells of one (x, y)
// column within reach of an atom hold one contiguous run of atoms.
class RnaGrid {
 public:
  static constexpr double cell = 5.0;
  static constexpr int reach = 3;

  explicit RnaGrid(const Atoms& rna) {
    for (int k = 0; k < 3; ++k) lo_[k] = hi_[k] = rna.xyz[k];
    for (size_t i = 0; i < rna.size(); ++i)
      for (int k = 0; k < 3; ++k) {
        lo_[k] = std::min(lo_[k], rna.xyz[3 * i + k]);
        hi_[k] = std::max(hi_[k], rna.xyz[3 * i + k]);
      }
    for (int k = 0; k < 3; ++k) n_[k] = static_cast<int>((hi_[k] - lo_[k]) / cell) + 1;
    const size_t ncell = static_cast<size_t>(n_[0]) * n_[1] * n_[2];
    if (ncell > (size_t{1} << 26)) die("decoys: the RNA spans too large a box for the scoring grid\n");
    std::vector<uint32_t> cellof(rna.size());
    start_.assign(ncell + 1, 0);
    for (size_t i = 0; i < rna.size(); ++i) {
      int c[3];
      for (int k = 0; k < 3; ++k) c[k] = std::min(n_[k] - 1, static_cast<int>((rna.xyz[3 * i + k] - lo_[k]) / cell));
      cellof[i] = static_cast<uint32_t>((static_cast<size_t>(c[0]) * n_[1] + c[1]) * n_[2] + c[2]);
      ++start_[cellof[i] + 1];
    }
    for (size_t c = 0; c < ncell; ++c) start_[c + 1] += start_[c];
    std::vector<uint32_t> at(start_.begin(), start_.end() - 1);
    x_.resize(rna.size());
    y_.resize(rna.size());
    z_.resize(rna.size());
    kind_.resize(rna.size());
    for (size_t i = 0; i < rna.size(); ++i) {
      const uint32_t p = at[cellof[i]]++;
      x_[p] = rna.xyz[3 * i];
      y_[p] = rna.xyz[3 * i + 1];
      z_[p] = rna.xyz[3 * i + 2];
      kind_[p] = rna.kind[i];
    }
    auto gap = [](int n) { return std::max(std::abs(n) - 1, 0); };
    for (int a = -reach; a <= reach; ++a)
      for (int b = -reach; b <= reach; ++b) {
        const int g2 = gap(a) * gap(a) + gap(b) * gap(b);
        if (g2 >= 9) continue;
        int r = 0;
        while (r < reach && g2 + gap(r + 1) * gap(r + 1) < 9) ++r;
        columns_.push_back({a, b, r});
      }
  }

  // The sum of the energies of the protein atoms with the RNA atoms closer than 15 A.
  double score(const Atoms& protein, const Energies& en) const {
    double sum = 0.0;
    for (size_t j = 0; j < protein.size(); ++j) {
      const double px = protein.xyz[3 * j], py = protein.xyz[3 * j + 1], pz = protein.xyz[3 * j + 2];
      const double f[3] = {(px - lo_[0]) / cell, (py - lo_[1]) / cell, (pz - lo_[2]) / cell};
      if (f[0] < -reach - 1 || f[1] < -reach - 1 || f[2] < -reach - 1 || f[0] > n_[0] + reach ||
          f[1] > n_[1] + reach || f[2] > n_[2] + reach)
        continue;
      const int cx = static_cast<int>(std::floor(f[0])), cy = static_cast<int>(std::floor(f[1])),
                cz = static_cast<int>(std::floor(f[2]));
      const double* erow = en.row(protein.kind[j], nprotkind);
      for (const Column& col : columns_) {
        const int x = cx + col.a, y = cy + col.b;
        if (x < 0 || y < 0 || x >= n_[0] || y >= n_[1]) continue;
        const int z0 = std::max(cz - col.r, 0), z1 = std::min(cz + col.r, n_[2] - 1);
        if (z0 > z1) continue;
        const size_t base = (static_cast<size_t>(x) * n_[1] + y) * n_[2];
        for (uint32_t i = start_[base + z0]; i < start_[base + z1 + 1]; ++i) {
          const double dx = x_[i] - px, dy = y_[i] - py, dz = z_[i] - pz;
          const double d2 = dx * dx + dy * dy + dz * dz;
          if (d2 > 225.0) continue;
          const double d = std::sqrt(d2);
          if (!(d < 15.0)) continue;
          sum += erow[(kind_[i] - nprotkind) * nbin + static_cast<int>(2.0 * d)];
        }
      }
    }
    return sum;
  }

 private:
  struct Column {
    int a, b, r;
  };
  double lo_[3], hi_[3];
  int n_[3];
  std::vector<uint32_t> start_;
  std::vector<double> x_, y_, z_;
  std::vector<int> kind_;
  std::vector<Column> columns_;
};

// splitmix64: small, and the same numbers on every platform.
struct Random {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

uint64_t id_hash(const std::string& id) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : id) h = (h ^ c) * 1099511628211ULL;
  return h;
}

void centre(const Atoms& a, double* c) {
  c[0] = c[1] = c[2] = 0.0;
  for (size_t i = 0; i < a.size(); ++i)
    for (int k = 0; k < 3; ++k) c[k] += a.xyz[3 * i + k];
  for (int k = 0; k < 3; ++k) c[k] /= static_cast<double>(a.size());
}

// A uniformly random rotation, from a random unit quaternion.
void random_rotation(Random& rng, double r[3][3]) {
  const double u1 = rng.uniform(), u2 = 2 * std::numbers::pi * rng.uniform(), u3 = 2 * std::numbers::pi * rng.uniform();
  const double a = std::sqrt(1 - u1), b = std::sqrt(u1);
  const double w = a * std::sin(u2), x = a * std::cos(u2), y = b * std::sin(u3), z = b * std::cos(u3);
  const double m[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
                          {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
                          {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}};
  memcpy(r, m, sizeof m);
}

void random_direction(Random& rng, double* u) {
  const double z = 2 * rng.uniform() - 1, phi = 2 * std::numbers::pi * rng.uniform();
  const double s = std::sqrt(std::max(0.0, 1 - z * z));
  u[0] = s * std::cos(phi);
  u[1] = s * std::sin(phi);
  u[2] = z;
}

// Two unit vectors that with the unit vector u make a right-handed frame.
void plane_across(const double* u, double* e1, double* e2) {
  static const double ex[3] = {1, 0, 0}, ey[3] = {0, 1, 0};
  const double* ref = std::fabs(u[0]) < 0.9 ? ex : ey;
  e1[0] = ref[1] * u[2] - ref[2] * u[1];
  e1[1] = ref[2] * u[0] - ref[0] * u[2];
  e1[2] = ref[0] * u[1] - ref[1] * u[0];
  const double n1 = std::sqrt(e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2]);
  for (int k = 0; k < 3; ++k) e1[k] /= n1;
  e2[0] = u[1] * e1[2] - u[2] * e1[1];
  e2[1] = u[2] * e1[0] - u[0] * e1[2];
  e2[2] = u[0] * e1[1] - u[1] * e1[0];
}

// How far along u from the RNA's centre the protein's centre must stay so
// that no protein atom comes closer than clash to an RNA atom, coming in
// from far away: the largest t at which some pair is exactly at the clash
// distance. Projected on the plane across u, only pairs closer than clash
// there can meet; the RNA atoms are binned on that plane.
double first_touch(const Atoms& rna, const double* rc, const std::vector<double>& q, const double* u, double clash) {
  double e1[3], e2[3];
  plane_across(u, e1, e2);
  struct P { double a, b, h; };
  auto project = [&](const double* v) { return P{v[0] * e1[0] + v[1] * e1[1] + v[2] * e1[2], v[0] * e2[0] + v[1] * e2[1] + v[2] * e2[2], v[0] * u[0] + v[1] * u[1] + v[2] * u[2]}; };
  std::vector<P> r(rna.size());
  double amin = 1e300, bmin = 1e300, amax = -1e300, bmax = -1e300;
  for (size_t i = 0; i < rna.size(); ++i) {
    const double v[3] = {rna.xyz[3 * i] - rc[0], rna.xyz[3 * i + 1] - rc[1], rna.xyz[3 * i + 2] - rc[2]};
    r[i] = project(v);
    amin = std::min(amin, r[i].a), amax = std::max(amax, r[i].a);
    bmin = std::min(bmin, r[i].b), bmax = std::max(bmax, r[i].b);
  }
  const int na = static_cast<int>((amax - amin) / clash) + 1, nb = static_cast<int>((bmax - bmin) / clash) + 1;
  std::vector<uint32_t> start(static_cast<size_t>(na) * nb + 1, 0);
  std::vector<uint32_t> cellof(r.size());
  for (size_t i = 0; i < r.size(); ++i) {
    const int ia = std::min(na - 1, static_cast<int>((r[i].a - amin) / clash));
    const int ib = std::min(nb - 1, static_cast<int>((r[i].b - bmin) / clash));
    cellof[i] = static_cast<uint32_t>(ia * nb + ib);
    ++start[cellof[i] + 1];
  }
  for (size_t c = 0; c + 1 < start.size(); ++c) start[c + 1] += start[c];
  std::vector<P> sorted(r.size());
  std::vector<uint32_t> at(start.begin(), start.end() - 1);
  for (size_t i = 0; i < r.size(); ++i) sorted[at[cellof[i]]++] = r[i];
  // Highest first within a cell, so that a scan stops once no atom can beat the best.
  for (size_t c = 0; c + 1 < start.size(); ++c)
    std::sort(sorted.begin() + start[c], sorted.begin() + start[c + 1], [](const P& x, const P& y) { return x.h > y.h; });

  const double c2 = clash * clash;
  double best = -1e300;
  for (size_t j = 0; j < q.size() / 3; ++j) {
    const P p = project(&q[3 * j]);
    const int ia = static_cast<int>(std::floor((p.a - amin) / clash)), ib = static_cast<int>(std::floor((p.b - bmin) / clash));
    for (int a = ia - 1; a <= ia + 1; ++a)
      for (int b = ib - 1; b <= ib + 1; ++b) {
        if (a < 0 || b < 0 || a >= na || b >= nb) continue;
        const size_t c = static_cast<size_t>(a) * nb + b;
        for (uint32_t i = start[c]; i < start[c + 1]; ++i) {
          const P& s = sorted[i];
          if (s.h - p.h + clash <= best) break;
          const double da = s.a - p.a, db = s.b - p.b;
          const double planar = da * da + db * db;
          if (planar >= c2) continue;
          best = std::max(best, s.h - p.h + std::sqrt(c2 - planar));
        }
      }
  }
  return best;
}

struct Result {
  std::string id;
  bool scored = false;
  int rank = 0;
  double native = 0, best_decoy = 0;
};

std::string stem(const std::string& path) {
  std::string name = std::filesystem::path(path).filename().string();
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

// All complexes, typed atoms split into protein and RNA, and the contact
// counts of all of them together.
struct Loaded {
  std::vector<ComplexAtoms> complexes;
  std::vector<Atoms> protein, rna;
  std::vector<Result> results;  // the IDs; the rest is filled by the scoring
  ContactCounts total;
};

// Reads one complex into its slot; a complex that cannot be read or lacks
// protein or RNA stays empty and is not counted.
bool load_one(const std::string& path, Protein& scratch, ComplexAtoms& cx, Atoms& protein, Atoms& rna) {
  if (!read_complex(path, scratch, cx).empty() || cx.nprotein == 0 || cx.nnucleotide == 0) {
    cx.clear();
    return false;
  }
  for (const ContactAtom& a : cx.atoms) {
    if (a.kind == kbackground) continue;
    Atoms& to = a.kind < nprotkind ? protein : rna;
    to.xyz.insert(to.xyz.end(), a.xyz, a.xyz + 3);
    to.kind.push_back(a.kind);
  }
  return true;
}

void load_complexes(const std::vector<std::string>& paths, int nthreads, Loaded& l) {
  const size_t n = paths.size();
  l.complexes.resize(n);
  l.protein.resize(n);
  l.rna.resize(n);
  l.results.resize(n);
  std::atomic<size_t> next{0};
  std::mutex merge;
  std::vector<std::thread> pool;
  for (int t = 0; t < nthreads; ++t)
    pool.emplace_back([&] {
      Protein scratch;
      ContactCounter counter;
      for (size_t i; (i = next.fetch_add(1)) < n;) {
        l.results[i].id = stem(paths[i]);
        if (load_one(paths[i], scratch, l.complexes[i], l.protein[i], l.rna[i])) counter.count(l.complexes[i]);
      }
      std::lock_guard<std::mutex> lock(merge);
      counter.drain(l.total);
    });
  for (std::thread& t : pool) t.join();
}

// What one scoring thread reuses from complex to complex.
struct Workspace {
  ContactCounter counter;
  ContactCounts own, rest;
  std::unique_ptr<PotentialCounts> table = std::make_unique<PotentialCounts>();
  Energies en;
  std::vector<double> q;
};

std::mutex edis_lock;  // counts_to_edis fills the one global table

// The energies of the potential trained on all complexes but cx.
void leave_one_out_energies(const ContactCounts& total, const ComplexAtoms& cx, Workspace& w) {
  w.own.clear();
  w.counter.count(cx);
  w.counter.drain(w.own);
  w.rest.pair = total.pair;
  w.rest.subtract(w.own);
  to_potential_counts(w.rest, *w.table);
  std::lock_guard<std::mutex> lock(edis_lock);
  counts_to_edis(*w.table);
  for (int kp = 0; kp < nprotkind; ++kp)
    for (int kn = nprotkind; kn < nkind; ++kn)
      memcpy(&w.en.e[(static_cast<size_t>(kp) * nnuckind + kn - nprotkind) * nbin], Edis[kp][kn], sizeof Edis[kp][kn]);
}

// The native's energy, its rank among native and decoys and the lowest decoy energy.
void rank_native(const Atoms& protein, const Atoms& rna, const Options& opt, Workspace& w, Result& res) {
  const RnaGrid grid(rna);
  res.scored = true;
  res.native = grid.score(protein, w.en);
  res.rank = 1;
  res.best_decoy = 1e300;

  double pc[3], rc[3];
  centre(protein, pc);
  centre(rna, rc);
  Random rng{opt.seed ^ id_hash(res.id)};
  Atoms decoy = protein;
  std::vector<double>& q = w.q;
  q.resize(protein.xyz.size());
  for (int d = 0; d < opt.ndecoys; ++d) {
    double r[3][3], u[3];
    random_rotation(rng, r);
    random_direction(rng, u);
    for (size_t j = 0; j < protein.size(); ++j) {
      const double* x = &protein.xyz[3 * j];
      const double v[3] = {x[0] - pc[0], x[1] - pc[1], x[2] - pc[2]};
      for (int k = 0; k < 3; ++k) q[3 * j + k] = r[k][0] * v[0] + r[k][1] * v[1] + r[k][2] * v[2];
    }
    const double t = first_touch(rna, rc, q, u, opt.clash);
    for (size_t j = 0; j < protein.size(); ++j)
      for (int k = 0; k < 3; ++k) decoy.xyz[3 * j + k] = rc[k] + t * u[k] + q[3 * j + k];
    const double e = grid.score(decoy, w.en);
    if (e < res.native) ++res.rank;
    res.best_decoy = std::min(res.best_decoy, e);
  }
}

void score_complexes(Loaded& l, const Options& opt) {
  const size_t n = l.complexes.size();
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < opt.nthreads; ++t)
    pool.emplace_back([&] {
      Workspace w;
      for (size_t i; (i = next.fetch_add(1)) < n;) {
        if (l.protein[i].size() == 0) continue;
        leave_one_out_energies(l.total, l.complexes[i], w);
        rank_native(l.protein[i], l.rna[i], opt, w, l.results[i]);
      }
    });
  for (std::thread& t : pool) t.join();
}

void report(const std::vector<Result>& results, const Options& opt) {
  std::vector<int> ranks;
  int lowest = 0;
  for (const Result& r : results) {
    if (!r.scored) {
      printf("%s left out\n", r.id.c_str());
      continue;
    }
    printf("%s %d %.4f %.4f\n", r.id.c_str(), r.rank, r.native, r.best_decoy);
    ranks.push_back(r.rank);
    if (r.rank == 1) ++lowest;
  }
  if (ranks.empty()) die("decoys: no complex scored\n");
  std::sort(ranks.begin(), ranks.end());
  const size_t m = ranks.size();
  const double median = m % 2 ? ranks[m / 2] : 0.5 * (ranks[m / 2 - 1] + ranks[m / 2]);
  printf("native lowest in %d of %zu complexes (%.1f%%); median rank of the native %g of %d; %d decoys each, seed %llu, clash %.2f A\n",
         lowest, m, 100.0 * lowest / m, median, opt.ndecoys + 1, opt.ndecoys, static_cast<unsigned long long>(opt.seed),
         opt.clash);
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine cl({"decoys", "decoys [-j N] [-n DECOYS] [--seed S] [--clash D] [COMPLEX.pdb...]",
                  "Ranks every complex's native pose among rigid-body decoys, with a potential trained on the "
                  "other complexes.",
                  "per complex its ID, the rank of the native, the native energy and the lowest decoy energy; "
                  "then the summary"});
  Options opt;
  std::vector<std::string> paths;
  CLI::App& app = cl.app();
  cl.add_jobs(opt.nthreads);
  cl.add_count("-n", opt.ndecoys, 1, 1000000, "decoys per complex")->type_name("DECOYS");
  app.add_option("--seed", opt.seed, "seed of the decoys")->type_name("S")->default_str(std::to_string(opt.seed));
  cl.add_number("--clash", opt.clash, 0.0, 100.0, "the distance in A at which a decoy stops coming in")
      ->type_name("D");
  app.add_option("COMPLEX", paths, "protein-RNA complexes")->default_str("every complex of the shared set");
  cl.parse(argc, argv);
  if (paths.empty()) paths = shared_complexes();
  if (paths.empty()) die("decoys: no complexes (the shared set is not present)\n");
  load_prtypes();

  Loaded l;
  load_complexes(paths, opt.nthreads, l);
  score_complexes(l, opt);
  report(l.results, opt);
  return finish_output();
}
