// The prefilter's costs: a chain's descriptor (once per chain, at library
// build and per query), the first stage's vote and the TM-score estimate of
// a query against one template, on synthetic traces of realistic local
// geometry; and, when RNA_BENCH_LIBRARY names a library (a large synthetic
// one, say), loading its descriptor file and ranking all of its templates
// for one of them as the query.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>

#include "search/descriptor_file.h"
#include "predict/predict.h"
#include "search/prefilter.h"

namespace {

// A self-avoiding-enough walk of 3.8 Å steps with helix-, strand- and
// loop-like runs: what matters here is the size and the state mix.
CaTrace trace(unsigned seed, int n) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  CaTrace ca = {{0, 0, 0}, {3.8, 0, 0}, {5.0, 3.6, 0}};
  double angle = 91, torsion = 50;
  int left = 0;
  while (static_cast<int>(ca.size()) < n) {
    if (left-- <= 0) {
      const double kind = u(rng);
      left = 4 + static_cast<int>(u(rng) * 10);
      angle = kind < 0.4 ? 91 : kind < 0.7 ? 120 : 85 + 50 * u(rng);
      torsion = kind < 0.4 ? 50 : kind < 0.7 ? -170 : -180 + 360 * u(rng);
    }
    const double a = angle * M_PI / 180, t = torsion * M_PI / 180;
    const auto& p1 = ca[ca.size() - 3];
    const auto& p2 = ca[ca.size() - 2];
    const auto& p3 = ca[ca.size() - 1];
    std::array<double, 3> bc{p3[0] - p2[0], p3[1] - p2[1], p3[2] - p2[2]}, ab{p2[0] - p1[0], p2[1] - p1[1], p2[2] - p1[2]};
    const double lb = std::sqrt(bc[0] * bc[0] + bc[1] * bc[1] + bc[2] * bc[2]);
    for (auto& x : bc) x /= lb;
    std::array<double, 3> nn{ab[1] * bc[2] - ab[2] * bc[1], ab[2] * bc[0] - ab[0] * bc[2], ab[0] * bc[1] - ab[1] * bc[0]};
    const double ln = std::sqrt(nn[0] * nn[0] + nn[1] * nn[1] + nn[2] * nn[2]);
    for (auto& x : nn) x /= ln;
    const std::array<double, 3> m{nn[1] * bc[2] - nn[2] * bc[1], nn[2] * bc[0] - nn[0] * bc[2], nn[0] * bc[1] - nn[1] * bc[0]};
    const double d0 = -3.8 * std::cos(a), d1 = 3.8 * std::sin(a) * std::cos(t), d2 = 3.8 * std::sin(a) * std::sin(t);
    ca.push_back({p3[0] + d0 * bc[0] + d1 * m[0] + d2 * nn[0], p3[1] + d0 * bc[1] + d1 * m[1] + d2 * nn[1],
                  p3[2] + d0 * bc[2] + d1 * m[2] + d2 * nn[2]});
  }
  return ca;
}

void BM_Describe(benchmark::State& state) {
  const CaTrace ca = trace(1, static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(describe_chain(ca));
  state.SetItemsProcessed(state.iterations());
}

std::vector<ChainDescriptor> synthetic_library(int n) {
  std::vector<ChainDescriptor> out;
  for (unsigned seed = 100; seed < 140; ++seed) out.push_back(describe_chain(trace(seed, n)));
  return out;
}

WordWeights weights_of(const std::vector<ChainDescriptor>& library) {
  std::vector<ChainView> views;
  for (const auto& d : library) views.push_back(d.view());
  return word_weights(views);
}

// Query and template of the same length, of different folds.
void BM_Similarity(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const PrefilterQuery q(describe_chain(trace(1, n)), weights_of(synthetic_library(n)));
  const ChainDescriptor t = describe_chain(trace(2, n));
  for (auto _ : state) benchmark::DoNotOptimize(q.score(t.view()));
  state.SetItemsProcessed(state.iterations());
}

void BM_Vote(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const PrefilterQuery q(describe_chain(trace(1, n)), weights_of(synthetic_library(n)));
  const ChainDescriptor t = describe_chain(trace(2, n));
  for (auto _ : state) benchmark::DoNotOptimize(q.vote(t.view()));
  state.SetItemsProcessed(state.iterations());
}

void BM_Quick(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const PrefilterQuery q(describe_chain(trace(1, n)), weights_of(synthetic_library(n)));
  const ChainDescriptor t = describe_chain(trace(2, n));
  for (auto _ : state) benchmark::DoNotOptimize(q.quick(t.view()));
  state.SetItemsProcessed(state.iterations());
}

// The library's templates, named by its index.tsv.
std::vector<std::string> library_names(const std::string& libdir) {
  std::vector<std::string> names;
  std::ifstream in(libdir + "/index.tsv");
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') names.push_back(line.substr(0, line.find('\t')));
  return names;
}

const char* bench_library() { return std::getenv("RNA_BENCH_LIBRARY"); }

void BM_LoadDescriptors(benchmark::State& state) {
  if (!bench_library()) return state.SkipWithError("set RNA_BENCH_LIBRARY to a library");
  const std::vector<std::string> names = library_names(bench_library());
  for (auto _ : state) {
    const TemplateDescriptors d = load_descriptors(bench_library(), names);
    if (d.rebuilt) return state.SkipWithError("the library's descriptor file is missing or stale");
    benchmark::DoNotOptimize(d.chains.data());
  }
  state.counters["templates"] = static_cast<double>(names.size());
}

// The PDB entry a template of a synthetic library was copied from: its name
// up to the '-' that numbers the copy.
std::string entry_of(const std::string& name) { return name.substr(0, name.find_first_of("-_")); }

// Arguments: the query's index in the library, the first stage's M, how
// many of those are refined (0: all; -1: as rnapredict refines by default),
// threads, 1 to leave out the copies of the query's own entry (as
// rnapredict --exclude ENTRY, weighing the words over the others), else 0,
// and rank_templates' quick_stage (0: the first stage by the vote alone).
void BM_RankLibrary(benchmark::State& state) {
  if (!bench_library()) return state.SkipWithError("set RNA_BENCH_LIBRARY to a library");
  static const std::vector<std::string> names = library_names(bench_library());
  static const TemplateDescriptors d = load_descriptors(bench_library(), names);
  const size_t qi = static_cast<size_t>(state.range(0)) % d.chains.size();
  const ChainView& v = d.chains[qi];
  ChainDescriptor query{{v.states, v.states + v.n}, {v.ca, v.ca + v.n},
                        {v.words, v.words + static_cast<size_t>(v.n) * prefilter_nneighbours}};
  std::vector<ChainView> templates;
  for (size_t k = 0; k < d.chains.size(); ++k)
    if (state.range(4) == 0 || entry_of(names[k]) != entry_of(names[qi])) templates.push_back(d.chains[k]);
  const PrefilterQuery q(std::move(query), state.range(4) == 0 ? d.weights : word_weights(templates));
  RefineRule refine{static_cast<int>(state.range(2))};
  if (refine.best < 0) refine = refine_around(prefilter_default_score, prefilter_default_k);
  for (auto _ : state)
    benchmark::DoNotOptimize(rank_templates(q, templates, static_cast<int>(state.range(1)),
                                            static_cast<int>(state.range(3)), refine, prefilter_min_residues(v.n),
                                            static_cast<int>(state.range(5))));
  state.counters["query_residues"] = v.n;
  state.counters["templates"] = static_cast<double>(templates.size());
}

}  // namespace

BENCHMARK(BM_Describe)->Arg(100)->Arg(300)->Arg(800)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Similarity)->Arg(100)->Arg(300)->Arg(800)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Vote)->Arg(100)->Arg(300)->Arg(800)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Quick)->Arg(100)->Arg(300)->Arg(800)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadDescriptors)->Unit(benchmark::kMillisecond)->Iterations(3);
// In a library made by synth_library from the shared one, queries 1 and 47
// are copies of 1AV6_A (289 residues) and 1N78_A (468); M = 1 times the vote
// alone. The query's other copies are the best templates it can have: with
// them left out the estimates stop less often.
BENCHMARK(BM_RankLibrary)
    ->ArgNames({"query", "M", "refined", "threads", "own_out", "quick"})
    ->Args({1, 1, 1, 1, 0, 0})->Args({1, 300, 0, 1, 0, 0})->Args({1, 300, -1, 1, 0, 0})->Args({1, 300, -1, 4, 0, 0})
    ->Args({1, 300, 0, 1, 1, 0})->Args({1, 300, -1, 1, 1, 0})
    ->Args({47, 1, 1, 1, 0, 0})->Args({47, 300, 0, 1, 0, 0})->Args({47, 300, -1, 1, 0, 0})->Args({47, 300, -1, 4, 0, 0})
    ->Args({47, 300, 0, 1, 1, 0})->Args({47, 300, -1, 1, 1, 0})
    // the first stage by the quick estimate, as rnapredict ranks, against the vote alone
    ->Args({1, 300, -1, 4, 1, 0})->Args({1, 300, -1, 4, 1, -1})->Args({47, 300, -1, 4, 1, 0})->Args({47, 300, -1, 4, 1, -1})
    ->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_MAIN();
