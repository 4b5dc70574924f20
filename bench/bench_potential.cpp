// Loading a full-size potential file, against counting the words of the same
// file in one pass. The file is generated at start with counts shaped like
// real ones: large within the protein and within the RNA, smaller across the
// interface, growing with the shell volume of the bin, many zeros for rare
// kinds.
//   bench_potential --write=PATH  writes the file and exits (for timing whole
//   programs on it).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "scoring/potential.h"

namespace {

std::string g_path;

void make_counts(PotentialCounts& c) {
  std::mt19937 gen(42);
  std::uniform_real_distribution<double> u(0.02, 1.0);
  std::normal_distribution<double> noise(0, 1);
  std::vector<double> abundance(nkind);
  for (double& a : abundance) a = u(gen) * u(gen);
  for (int i = 0; i < nkind; ++i)
    for (int j = 0; j < nkind; ++j) {
      const bool pi = i < nprotkind, pj = j < nprotkind;
      const double scale = pi && pj ? 2e5 : (!pi && !pj ? 1e5 : 5e3);
      for (int b = 0; b < nbin; ++b) {
        const double shell = (b + 0.5) * (b + 0.5) / 225;
        const double lambda = scale * abundance[i] * abundance[j] * shell;
        const double x = lambda + std::sqrt(lambda) * noise(gen);
        c.nobs[i][j][b] = x < 0.5 ? 0 : static_cast<int32_t>(x + 0.5);
      }
    }
  for (int k = 0; k < nkind; ++k)
    for (int b = 0; b < nbin; ++b)
      c.nobs0[k][b] = static_cast<int32_t>(1e6 * abundance[k] * (b + 0.5) * (b + 0.5) / 225);
}

bool write_file(const std::string& path) {
  auto counts = std::make_unique<PotentialCounts>();
  make_counts(*counts);
  FILE* f = fopen(path.c_str(), "w");
  if (!f) return false;
  const bool ok = write_potential(f, *counts);
  return fclose(f) == 0 && ok;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// What wc -w does: one pass, counting the starts of words.
size_t count_words(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return 0;
  std::vector<char> buf(1 << 20);
  size_t words = 0;
  bool in_word = false;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), f)) > 0)
    for (size_t i = 0; i < n; ++i) {
      const bool word = !is_space(buf[i]);
      words += word && !in_word;
      in_word = word;
    }
  fclose(f);
  return words;
}

void BM_WordCount(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(count_words(g_path));
}

void BM_initEobs(benchmark::State& state) {
  for (auto _ : state) {
    initEobs(g_path);
    benchmark::DoNotOptimize(Edis[0][200][3]);
  }
}

void BM_read_potential(benchmark::State& state) {
  auto counts = std::make_unique<PotentialCounts>();
  for (auto _ : state) {
    read_potential(g_path, *counts);
    benchmark::DoNotOptimize(counts->nobs[0][0][0]);
  }
}

void BM_counts_to_edis(benchmark::State& state) {
  auto counts = std::make_unique<PotentialCounts>();
  read_potential(g_path, *counts);
  for (auto _ : state) {
    counts_to_edis(*counts);
    benchmark::DoNotOptimize(Edis[0][200][3]);
  }
}

}  // namespace

BENCHMARK(BM_WordCount)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_initEobs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_read_potential)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_counts_to_edis)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (strncmp(argv[i], "--write=", 8) == 0) return write_file(argv[i] + 8) ? 0 : 1;

  char dir[] = "/tmp/bench_potential.XXXXXX";
  if (!mkdtemp(dir)) return 1;
  g_path = std::string(dir) + "/potential.txt";
  if (!write_file(g_path)) return 1;
  fprintf(stderr, "potential file: %s, %zu words\n", g_path.c_str(), count_words(g_path));

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  unlink(g_path.c_str());
  rmdir(dir);
  return 0;
}
