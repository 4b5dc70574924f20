// The four-base mutation scan of every nucleotide of 1ASY (a tRNA complex of
// 75 nucleotides) against one whole-interface score of the same complex.
// Start-up (type library, templates, reading the complex) is outside both.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "scoring/molecule.h"
#include "scoring/potential.h"
#include "types/restype.h"

namespace {

// A potential with a distinct value in every protein-nucleotide entry: the
// cost does not depend on the values.
void fill_edis() {
  for (int p = 0; p < nprotkind; ++p)
    for (int n = nprotkind; n < nkind; ++n)
      for (int b = 0; b < nbin; ++b)
        Edis[p][n][b] = Edis[n][p][b] = b == nbin - 1 ? 0.0 : 0.1 * std::sin(0.37 * p + 1.3 * n + 0.11 * b);
}

std::unique_ptr<Molecule> complex_1asy() {
  load_prtypes();
  FILE* f = fopen((std::string(RNA_PRDB_DIR) + "1ASY.pdb").c_str(), "r");
  if (!f) return nullptr;
  // The reader reports the residues it skips; keep the benchmark's output clean.
  FILE* saved = fdopen(dup(fileno(stderr)), "w");
  if (!freopen("/dev/null", "w", stderr)) return nullptr;
  auto m = std::make_unique<Molecule>(f);
  fflush(stderr);
  dup2(fileno(saved), fileno(stderr));
  fclose(saved);
  fclose(f);
  m->determineRNA();
  return m;
}

void BM_Score(benchmark::State& state) {
  auto m = complex_1asy();
  if (!m) { state.SkipWithError("shared complexes not present"); return; }
  fill_edis();
  for (auto _ : state) benchmark::DoNotOptimize(m->score());
}

void BM_Mutall(benchmark::State& state) {
  auto m = complex_1asy();
  if (!m) { state.SkipWithError("shared complexes not present"); return; }
  fill_edis();
  m->fout = fopen("/dev/null", "w");
  m->mutRes0(0, m->rnam[0].str());  // the templates are read once, on first use
  for (auto _ : state) m->Mutall();
  fclose(m->fout);
  state.counters["nucleotides"] = m->determineRNA();
}

void BM_Score1(benchmark::State& state) {
  auto m = complex_1asy();
  if (!m) { state.SkipWithError("shared complexes not present"); return; }
  fill_edis();
  const int ir = 0;  // a nucleotide: the RNA chain comes first in 1ASY
  for (auto _ : state) benchmark::DoNotOptimize(m->score1(ir));
}

void BM_MutRes0(benchmark::State& state) {
  auto m = complex_1asy();
  if (!m) { state.SkipWithError("shared complexes not present"); return; }
  const char* bases[] = {"A", "C", "G", "U"};
  int k = 0;
  for (auto _ : state) m->mutRes0(0, bases[k++ & 3]);
}

}  // namespace

BENCHMARK(BM_Score)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mutall)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Score1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MutRes0)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
