// Leave one out, on real complexes: every protein chain of a library built by
// rnalib from the shared set is a query. Its own PDB entry is excluded from
// the templates, templates above a sequence identity are left out, and the
// potential is trained on all complexes but the query's own (its counts
// subtracted from the counts of all, which gives the table rnapot --exclude
// writes). The top-ranked model's binding residues are scored against the
// native ones (the library index: the chain's residues within 4.5 A of its
// complex's RNA), once ranking by energy as rnapredict does and once by
// TM-score alone.
//
//   loo_predict -l LIBDIR [-j N] [--max-seqid F] [--sample K] [--seed S] [COMPLEX.pdb...]
//
// The complexes train the potentials (default: every .pdb of the shared set).
// Queries run in a seeded random order, so that the first K lines are a
// random sample; --sample K stops after K. One line per query on standard
// output, then the summary.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/text.h"
#include "training/leave_out.h"
#include "library/index.h"
#include "eval/lib/shared_set.h"
#include "app/cli.h"
#include "app/interrupt.h"
#include "scoring/potential.h"
#include "library/library.h"
#include "predict/predict.h"
#include "sites/structure_model.h"
#include "search/align.h"
#include "types/restype.h"
#include "common/path.h"

namespace {

struct Entry {
  std::string name, id, source;
  std::set<std::string> truth;
};

struct Metrics {
  double precision = NAN, recall = 0.0, mcc = 0.0;
};

Metrics compare(const std::set<std::string>& pred, const std::set<std::string>& truth, int nres) {
  double tp = 0, fp = 0, fn = 0;
  for (const std::string& r : pred) (truth.count(r) ? tp : fp) += 1;
  for (const std::string& r : truth)
    if (!pred.count(r)) fn += 1;
  const double tn = std::max(0.0, nres - tp - fp - fn);
  Metrics m;
  if (tp + fp > 0) m.precision = tp / (tp + fp);
  m.recall = tp + fn > 0 ? tp / (tp + fn) : 0.0;
  m.mcc = Confusion{tp, fp, fn, tn}.mcc();
  return m;
}

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

double mean(const std::vector<double>& v) {
  if (v.empty()) return NAN;
  double s = 0;
  for (double x : v) s += x;
  return s / v.size();
}

struct Summary {
  std::vector<double> mcc, precision, recall, mcc_hit;
};

void print_summary(const char* what, const Summary& s, size_t nqueries, size_t nhit) {
  printf("%-9s mean MCC %.3f, median MCC %.3f over %zu queries (no template: MCC 0); over the %zu with a template: mean %.3f, median %.3f; mean precision %.3f (%zu queries with predicted residues), mean recall %.3f\n",
         what, mean(s.mcc), median(s.mcc), nqueries, nhit, mean(s.mcc_hit), median(s.mcc_hit), mean(s.precision),
         s.precision.size(), mean(s.recall));
}

struct Run {
  std::string libdir;
  int nthreads = 1, sample = 0;
  double max_seqid = 0.3;
  uint64_t seed = 20240601;
  std::vector<std::string> paths;  // the training complexes
};

// The queries: every chain of the library, with its native binding residues.
std::vector<Entry> read_queries(const std::string& libdir) {
  std::vector<Entry> entries;
  for (IndexRow& r : read_library_index(libdir))
    entries.push_back({r.name, file_stem(r.source), r.source, std::move(r.binding)});
  return entries;
}

// The queries in the seeded order, the first K of them with --sample K.
void shuffle_and_sample(std::vector<Entry>& entries, uint64_t seed, int sample) {
  std::mt19937_64 rng(seed);
  for (size_t i = entries.size(); i > 1; --i) std::swap(entries[i - 1], entries[rng() % i]);
  if (sample > 0 && static_cast<size_t>(sample) < entries.size()) entries.resize(sample);
}

// Sets the potential trained on all complexes but the query's own.
void leave_out_own_complex(const Entry& e, const LeaveOutPotential& tr) {
  if (!tr.has(e.id))
    fprintf(stderr, "loo_predict: %s: its complex %s is not among the training complexes\n", e.name.c_str(),
            e.id.c_str());
  tr.load_without({e.id});
}

// The hit of the highest TM-score; ties go to the lower energy, then the name.
const Hit* top_by_tm(const std::vector<Hit>& scored) {
  const Hit* top = nullptr;
  for (const Hit& h : scored)
    if (!top || h.aln.tm > top->aln.tm ||
        (h.aln.tm == top->aln.tm && (h.energy < top->energy || (h.energy == top->energy && h.name < top->name))))
      top = &h;
  return top;
}

struct Tally {
  Summary by_energy, by_tm;
  size_t nhit = 0, nused = 0;
};

void add_metrics(Tally& tally, const Metrics& me, const Metrics& mt, bool have_hit) {
  for (auto [s, m] : {std::pair{&tally.by_energy, me}, std::pair{&tally.by_tm, mt}}) {
    s->mcc.push_back(m.mcc);
    s->recall.push_back(m.recall);
    if (!std::isnan(m.precision)) s->precision.push_back(m.precision);
    if (have_hit) s->mcc_hit.push_back(m.mcc);
  }
  if (have_hit) ++tally.nhit;
}

// Predicts one query's binding residues and prints its line.
void predict_query(const Run& run, const Entry& e, const LeaveOutPotential& tr, Tally& tally) {
  Query q;
  const std::string why = load_query(join_path(join_path(run.libdir, "protein"), e.name + ".pdb"), q);
  if (!why.empty()) {
    fprintf(stderr, "loo_predict: %s left out: %s\n", e.name.c_str(), why.c_str());
    return;
  }
  ++tally.nused;
  leave_out_own_complex(e, tr);

  std::vector<std::string> templates = library_templates(run.libdir, {e.id + "_"}, nullptr);
  size_t nfailed = 0;
  std::vector<Hit> hits = align_query(q, run.libdir, templates, run.nthreads, &nfailed);
  hits = at_threshold(filter_seqid(std::move(hits), run.max_seqid, nullptr));
  const std::vector<Hit> scored = score_hits(q, run.libdir, std::move(hits));

  auto labels = [&](const Hit* h) {
    std::set<std::string> s;
    if (h)
      for (int ir : h->binding) s.insert(residue_label(q, ir));
    return s;
  };
  const Hit* top_e = scored.empty() ? nullptr : &scored[0];
  const Hit* top_t = top_by_tm(scored);
  const int nres = q.mol->nres;
  const Metrics me = compare(labels(top_e), e.truth, nres);
  const Metrics mt = compare(labels(top_t), e.truth, nres);
  add_metrics(tally, me, mt, top_e != nullptr);
  printf("%s\t%d\t%zu\t%zu\t%s\t%.3f\t%.3f\t%.3f\t%s\t%.3f\t%.3f\t%.3f\n", e.name.c_str(), nres, e.truth.size(),
         scored.size(), top_e ? top_e->name.c_str() : "-", me.precision, me.recall, me.mcc,
         top_t ? top_t->name.c_str() : "-", mt.precision, mt.recall, mt.mcc);
  fflush(stdout);
}

void print_report(const Run& run, const Tally& t) {
  printf("# %zu queries (seed %llu%s), --max-seqid %g, own PDB entry excluded, leave-one-out potentials\n", t.nused,
         static_cast<unsigned long long>(run.seed), run.sample ? ", sampled" : "", run.max_seqid);
  printf("# with a template at TM-score 0.401: %zu of %zu (%.1f%%)\n", t.nhit, t.nused,
         t.nused ? 100.0 * t.nhit / t.nused : 0.0);
  print_summary("# energy:", t.by_energy, t.nused, t.nhit);
  print_summary("# TM-score:", t.by_tm, t.nused, t.nhit);
}

void run_queries(const Run& run) {
  std::vector<Entry> entries = read_queries(run.libdir);
  shuffle_and_sample(entries, run.seed, run.sample);
  const LeaveOutPotential tr(run.paths, run.nthreads);
  fprintf(stderr, "loo_predict: %d complexes counted; %zu queries, seed %llu, --max-seqid %g, %d threads\n",
          tr.ncomplexes(), entries.size(), static_cast<unsigned long long>(run.seed), run.max_seqid,
          run.nthreads);

  Tally tally;
  printf("#query\tnres\tntrue\tnhits\tenergy_top\tP\tR\tMCC\ttm_top\tP\tR\tMCC\n");
  fflush(stdout);
  for (const Entry& e : entries) predict_query(run, e, tr, tally);
  print_report(run, tally);
}

}  // namespace

int main(int argc, char** argv) {
  stop_on_signals();  // its TMalign runs have process groups of their own
  CommandLine cl({"loo_predict", "loo_predict -l LIBDIR [-j N] [--max-seqid F] [--sample K] [--seed S] [COMPLEX.pdb...]",
                  "Leave-one-out prediction of binding residues for every chain of a library built from the "
                  "shared set.",
                  "per query the metrics of the top model by energy and by TM-score, then the summary",
                  reports_tmalign});
  Run run;
  CLI::App& app = cl.app();
  app.add_option("-l", run.libdir, "a library built by rnalib from the shared set")->type_name("LIBDIR")->required();
  cl.add_jobs(run.nthreads);
  cl.add_number("--max-seqid", run.max_seqid, 0.0, 1.0, "leave out templates of a higher sequence identity");
  cl.add_count("--sample", run.sample, 0, 100000000, "stop after K queries (0: all)")->type_name("K");
  app.add_option("--seed", run.seed, "seed of the order of the queries")
      ->type_name("S")
      ->default_str(std::to_string(run.seed));
  app.add_option("COMPLEX", run.paths, "the complexes that train the potentials")
      ->default_str("every complex of the shared set");
  cl.parse(argc, argv);
  if (run.paths.empty()) run.paths = shared_complexes();
  if (run.paths.empty()) die("loo_predict: no complexes (the shared set is not present)\n");
  flush_to_zero();
  load_prtypes();
  run_queries(run);
  return finish_output();
}
