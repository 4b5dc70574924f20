// Leave one out of the template evidence about binding residues, on every
// protein chain of a library built by rnalib from the shared set, from
// TMalign's table between the chains and its cache: nothing is aligned here,
// and pairs that neither holds are counted and reported. For each query chain
// the templates are the chains outside its own entry and of at most 30 %
// sequence identity with it either way round (with --leave-out group, outside
// its whole homology group: also whatever joins such chains), as models at
// the TM-score threshold; the potential is trained on every complex but those
// of the chains left out. Models are built and scored by rnapredict's own
// scoring. Ranking scores, sources of binding residues and the consensus of
// the best hits are compared by cross-validation over homology folds; the
// final combination with a structure predictor's out-of-fold probabilities
// (--structure) and the templates below the threshold (weak evidence, from
// TM-score 0.30) is fitted by the same folds, and its constants printed as
// sites/call.cpp holds them.
//
// The queries are computed by -j worker processes (the potential is a global
// of each process); everything after is fitted in the main process, on -j
// threads.
#include <chrono>
#include <cstdio>
#include <memory>

#include "app/program.h"
#include "training/call/evaluate.h"
#include "training/call/export.h"
#include "eval/loo_sites/options.h"
#include "training/call/workers.h"
#include "scoring/potential.h"
#include "types/restype.h"

using namespace loo_sites;

int main(int argc, char** argv) {
  const Options o = parse_options(argc, argv);
  flush_to_zero();
  load_prtypes();
  const auto start = std::chrono::steady_clock::now();
  auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  Setup s;
  read_chains(o, s);
  fprintf(stderr, "loo_sites: %zu chains, %zu pairs of TMalign's table and cache (%.1f s)\n", s.chains.size(),
          s.pairs.size(), seconds());
  check_alignments(s);
  const std::vector<int> queries = chosen_queries(o, s);

  std::vector<std::string> texts;
  if (!o.load_hits.empty()) {
    texts = read_saved_hits(o.load_hits, o.whole_group);
  } else {
    if (o.complexes.empty()) die("loo_sites: no complexes (the shared set is not present)\n");
    s.potential = std::make_unique<LeaveOutPotential>(o.complexes, o.nworkers);
    fprintf(stderr, "loo_sites: %d complexes counted (%.1f s); %zu queries on %d workers\n", s.potential->ncomplexes(),
            seconds(), queries.size(), o.nworkers);
    texts = run_workers(s, queries, o);
    fprintf(stderr, "loo_sites: models built and scored (%.1f s)\n", seconds());
    if (!o.save_hits.empty()) write_saved_hits(o.save_hits, o.whole_group, texts);
  }
  std::vector<QueryRow> qs = parse_queries(texts, s);
  if (!o.export_chain.empty()) {
    if (!s.potential) s.potential = std::make_unique<LeaveOutPotential>(o.complexes, o.nworkers);
    export_query(o, s, qs);
  }
  evaluate(o, s, qs);
  fprintf(stderr, "loo_sites: done (%.1f s)\n", seconds());
  return finish_output();
}
