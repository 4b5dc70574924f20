// Training throughput on the shared complexes: the structure reader alone,
// reading complexes for the counts, counting their contacts, and the whole
// training on one thread and on several.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "eval/lib/shared_set.h"
#include "training/contacts.h"
#include "structure/protein.h"
#include "types/restype.h"

namespace {

// The list is built on the first call and kept. Each benchmark calls this in its check for an
// empty set, before its loop, so the directory search is not timed.
const std::vector<std::string>& complexes() {
  static const std::vector<std::string> paths = shared_complexes();
  return paths;
}

// The structure reader reports unknown residues and atoms; keep the output clean.
struct QuietStderr {
  // A duplicate of the original stderr; null after a failed redirection, which tells the
  // destructor to restore nothing.
  FILE* saved;
  QuietStderr() : saved(fdopen(dup(fileno(stderr)), "w")) {
    if (!freopen("/dev/null", "w", stderr)) saved = nullptr;
  }
  // Flushes first, so that pending text still goes to /dev/null, then points the descriptor back
  // at the original.
  ~QuietStderr() {
    if (!saved) return;
    fflush(stderr);
    dup2(fileno(saved), fileno(stderr));
    fclose(saved);
  }
};

// One iteration reads the whole set, so the reported time is per set, not per file.
void BM_ReadRecord(benchmark::State& state) {
  if (complexes().empty()) return state.SkipWithError("shared complexes not present");
  load_prtypes();
  QuietStderr quiet;
  for (auto _ : state)
    for (const std::string& path : complexes()) {
      FILE* f = fopen(path.c_str(), "r");
      Protein p(f);
      benchmark::DoNotOptimize(p.nres);
      fclose(f);
    }
}

void BM_ReadComplex(benchmark::State& state) {
  if (complexes().empty()) return state.SkipWithError("shared complexes not present");
  // The record and the atom list are reused across files and iterations, which leaves their
  // construction out of the timing.
  Protein scratch;
  ComplexAtoms cx;
  for (auto _ : state)
    for (const std::string& path : complexes()) {
      read_complex(path, scratch, cx);
      benchmark::DoNotOptimize(cx.atoms.data());
    }
}

// Counting alone, on complexes read beforehand.
void BM_CountContacts(benchmark::State& state) {
  if (complexes().empty()) return state.SkipWithError("shared complexes not present");
  Protein scratch;
  std::vector<ComplexAtoms> all(complexes().size());
  for (size_t i = 0; i < all.size(); ++i) read_complex(complexes()[i], scratch, all[i]);
  ContactCounter counter;
  ContactCounts counts;
  for (auto _ : state) {
    for (const ComplexAtoms& cx : all) counter.count(cx);
    counter.drain(counts);
  }
  // Nothing clears counts between iterations, so its totals are taken as covering the whole run
  // and are not multiplied by the iterations, unlike in BM_Train.
  state.counters["pairs/s"] = benchmark::Counter(
      static_cast<double>(counts.typed_pairs() + counts.background_pairs()), benchmark::Counter::kIsRate);
}

// The whole training as rnapot runs it, with state.range(0) threads.
void BM_Train(benchmark::State& state) {
  if (complexes().empty()) return state.SkipWithError("shared complexes not present");
  ContactCounts counts;
  std::vector<ComplexReport> reports;
  for (auto _ : state) {
    // Leaves the counts of a single pass at the end, as the rate below requires.
    counts.clear();
    count_complexes(complexes(), static_cast<int>(state.range(0)), counts, reports);
  }
  // Pairs of one pass times the passes, divided by the elapsed time: 1000 pairs in 5 iterations
  // over 2 s give 2500 pairs/s.
  state.counters["pairs/s"] = benchmark::Counter(
      static_cast<double>(counts.typed_pairs() + counts.background_pairs()) * state.iterations(),
      benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_ReadRecord)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ReadComplex)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_CountContacts)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
// Timed by the wall clock, since the default CPU time covers the main thread and would miss work
// done on others. hardware_concurrency may return 0 when the number is unknown; max turns that
// into one thread.
BENCHMARK(BM_Train)
    ->Arg(1)
    ->Arg(4)
    ->Arg(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
