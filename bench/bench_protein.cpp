// Reading PDB files into the structure record, against reading the same file
// line by line with fgets and doing nothing else; and the cost of a record.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "structure/protein.h"
#include "types/restype.h"

namespace {

// The name is appended with no separator, so RNA_PRDB_DIR has to end in a slash.
std::string prdb(const char* name) { return std::string(RNA_PRDB_DIR) + name; }

// Opening and closing the file are timed here as in BM_ReadRecord, so the gap between the two is
// the cost of building the record.
void BM_FgetsBaseline(benchmark::State& state, const char* name) {
  const std::string path = prdb(name);
  // A line longer than 119 characters comes back in pieces and counts more than once; n serves
  // just to keep the reads from being optimized away.
  char buf[120];
  for (auto _ : state) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) { state.SkipWithError("shared complexes not present"); return; }
    size_t n = 0;
    while (fgets(buf, sizeof buf, f)) ++n;
    benchmark::DoNotOptimize(n);
    fclose(f);
  }
}

void BM_ReadRecord(benchmark::State& state, const char* name) {
  const std::string path = prdb(name);
  // Loaded ahead of the loop to keep its cost out of the timing.
  load_prtypes();
  // The reader reports unknown residues; keep the benchmark's own output clean.
  FILE* saved = fdopen(dup(fileno(stderr)), "w");
  if (!freopen("/dev/null", "w", stderr)) return;
  for (auto _ : state) {
    FILE* f = fopen(path.c_str(), "r");
    // Leaves the loop rather than the function, so that stderr is still restored below.
    if (!f) { state.SkipWithError("shared complexes not present"); break; }
    Protein p(f);
    benchmark::DoNotOptimize(p.nres);
    fclose(f);
  }
  // Pending text has to go to /dev/null before the descriptor is switched back.
  fflush(stderr);
  dup2(fileno(saved), fileno(stderr));
  fclose(saved);
}

// Builds and destroys a record without a file: the fixed part of what BM_ReadRecord measures.
void BM_EmptyRecord(benchmark::State& state) {
  load_prtypes();
  for (auto _ : state) {
    Protein p;
    benchmark::DoNotOptimize(p.nres);
  }
}

}  // namespace

BENCHMARK_CAPTURE(BM_FgetsBaseline, 7K98, "7K98.pdb")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReadRecord, 7K98, "7K98.pdb")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_FgetsBaseline, 2DU3, "2DU3.pdb")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReadRecord, 2DU3, "2DU3.pdb")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_FgetsBaseline, 6DTD, "6DTD.pdb")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReadRecord, 6DTD, "6DTD.pdb")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_FgetsBaseline, 1B23_400KB, "1B23.pdb")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReadRecord, 1B23_400KB, "1B23.pdb")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EmptyRecord)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
