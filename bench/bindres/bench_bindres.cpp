// The contact search of bindres on the largest shared complex: the cell grid
// against the plain double loop over all atom pairs, and the reader.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bindres/pred_bres2.h"

namespace {

const std::string largest = std::string(RNA_PRDB_DIR) + "7K98.pdb";

void read(benchmark::State& state) {
  if (!std::filesystem::exists(largest)) return state.SkipWithError("the shared complexes are not present");
  for (auto _ : state) {
    reset_tables();
    rdpdb(largest.c_str());
    benchmark::DoNotOptimize(natm);
  }
  state.counters["atoms"] = natm;
}

void search(benchmark::State& state, void (*find)(const bool*, bool*)) {
  if (!std::filesystem::exists(largest)) return state.SkipWithError("the shared complexes are not present");
  reset_tables();
  rdpdb(largest.c_str());
  static bool isrna[maxres], isbind[maxres];
  markrna(isrna);
  for (auto _ : state) {
    find(isrna, isbind);
    benchmark::ClobberMemory();
  }
  int nbind = 0;
  for (int r = 0; r < nres; ++r) nbind += isbind[r];
  state.counters["atoms"] = natm;
  state.counters["binding"] = nbind;
}

}  // namespace

BENCHMARK(read)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(search, grid, bindgrid)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(search, double_loop, bindloop)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
