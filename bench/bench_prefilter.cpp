// The prefilter's two costs: a chain's descriptor (once per chain, at library
// build and per query) and the similarity of a query to one template (once
// per template and query), on synthetic traces of realistic local geometry.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "toolkit/prefilter.h"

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

// Query and template of the same length, of different folds.
void BM_Similarity(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const PrefilterQuery q(describe_chain(trace(1, n)));
  const ChainDescriptor t = describe_chain(trace(2, n));
  for (auto _ : state) benchmark::DoNotOptimize(q.score(t));
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_Describe)->Arg(100)->Arg(300)->Arg(800)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Similarity)->Arg(100)->Arg(300)->Arg(800)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
