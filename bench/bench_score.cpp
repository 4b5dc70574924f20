// Interface energy with the cell grid against the plain all-pairs sum on a
// small, a medium and the largest complexes of the shared set; records per
// second of the driver on 100 alignment records over real complexes.
//
//   build/bench/bench_score --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "scoring/driver.h"
#include "scoring/molecule.h"
#include "scoring/potential.h"
#include "types/restype.h"

namespace fs = std::filesystem;

namespace {

// Keeps the reader's messages about unknown residues and atoms out of the report.
struct Quiet {
  int saved;
  Quiet() {
    fflush(stderr);
    saved = dup(2);
    FILE* null = fopen("/dev/null", "w");
    if (null) {
      dup2(fileno(null), 2);
      fclose(null);
    }
  }
  ~Quiet() {
    fflush(stderr);
    if (saved >= 0) {
      dup2(saved, 2);
      close(saved);
    }
  }
};

void fill_edis() {
  static bool done = false;
  if (done) return;
  std::mt19937_64 gen(3);
  std::uniform_real_distribution<double> u(-0.1, 0.1);
  for (auto& a : Edis)
    for (auto& b : a)
      for (double& e : b) e = u(gen);
  done = true;
}

Molecule* complex_model(const std::string& name) {
  static std::vector<std::pair<std::string, std::unique_ptr<Molecule>>> cache;
  for (auto& [n, m] : cache)
    if (n == name) return m.get();
  const std::string path = std::string(RNA_PRDB_DIR) + name + ".pdb";
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return nullptr;
  std::unique_ptr<Molecule> m;
  {
    Quiet q;
    m = std::make_unique<Molecule>(f);
  }
  fclose(f);
  m->determineRNA();
  cache.emplace_back(name, std::move(m));
  return cache.back().second.get();
}

enum Route { route_all_pairs, route_packed, route_score };

void BM_energy(benchmark::State& state, const char* name, Route route) {
  load_prtypes();
  fill_edis();
  Molecule* m = complex_model(name);
  if (!m) {
    state.SkipWithError("the shared complexes (prdb288) are not present");
    return;
  }
  for (auto _ : state) {
    double e = route == route_all_pairs ? m->score_allpairs() : route == route_packed ? m->score_grid(0, 0) : m->score();
    benchmark::DoNotOptimize(e);
  }
}

#define ENERGY(name)                                                                  \
  BENCHMARK_CAPTURE(BM_energy, allpairs_##name, #name, route_all_pairs)->Unit(benchmark::kMillisecond); \
  BENCHMARK_CAPTURE(BM_energy, packed_##name, #name, route_packed)->Unit(benchmark::kMillisecond);     \
  BENCHMARK_CAPTURE(BM_energy, score_##name, #name, route_score)->Unit(benchmark::kMillisecond)

ENERGY(5SZE);  // 43 x 590 atoms, the smallest
ENERGY(1ASY);  // 1598 x 3945
ENERGY(6DTD);  // 780 x 8486, a wide interface
ENERGY(2DU3);  // 3038 x 16164
ENERGY(7K98);  // 3254 x 17796, the largest

// 100 records: the first 100 complexes of the set, each split into a query
// protein and a template RNA in a scratch directory, scored with the identity.
struct Records {
  std::string dir, list;
  bool ok = false;

  Records() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(RNA_PRDB_DIR, ec))
      if (e.path().extension() == ".pdb") names.push_back(e.path().stem().string());
    if (names.size() < 100) return;
    std::sort(names.begin(), names.end());
    names.resize(100);
    char tmpl[] = "/tmp/bench_score.XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    fs::create_directories(dir + "/q");
    fs::create_directories(dir + "/t");
    std::ofstream lst(dir + "/list.txt");
    for (const std::string& n : names) {
      std::ifstream in(std::string(RNA_PRDB_DIR) + n + ".pdb");
      std::ofstream q(dir + "/q/" + n + ".pdb"), t(dir + "/t/" + n + ".pdb");
      std::string line;
      while (std::getline(in, line)) {
        if (line.compare(0, 4, "ATOM") != 0 || line.size() < 20) continue;
        std::string res = line.substr(17, 3);
        res.erase(0, res.find_first_not_of(' '));
        res.erase(res.find_last_not_of(' ') + 1);
        (res.size() < 3 ? t : q) << line << '\n';
      }
      lst << n << ".pdb " << n << ".pdb 100 100 0.9\n 0 1 0 0\n 0 0 1 0\n 0 0 0 1\n";
    }
    list = dir + "/list.txt";
    ok = true;
  }
  ~Records() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

Records& records() {
  static Records r;
  return r;
}

// The whole driver loop, and, as the baseline, only reading the two files of
// every record into a model.
void BM_records(benchmark::State& state, bool score) {
  load_prtypes();
  fill_edis();
  Records& r = records();
  if (!r.ok) {
    state.SkipWithError("the shared complexes (prdb288) are not present");
    return;
  }
  FILE* out = fopen("/dev/null", "w");
  Quiet quiet;
  for (auto _ : state) {
    if (score) {
      FILE* list = fopen(r.list.c_str(), "r");
      scorelist(list, r.list, r.dir + "/t/", r.dir + "/q/", out);
      fclose(list);
    } else {
      for (const auto& e : fs::directory_iterator(r.dir + "/q")) {
        FILE* q = fopen(e.path().c_str(), "r");
        auto m = std::make_unique<Molecule>(q);
        fclose(q);
        FILE* t = fopen((r.dir + "/t/" + e.path().filename().string()).c_str(), "r");
        m->rdpdb(t);
        fclose(t);
        benchmark::DoNotOptimize(m->nres);
      }
    }
  }
  fclose(out);
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK_CAPTURE(BM_records, driver, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_records, read_only, false)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
