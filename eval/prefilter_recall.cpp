// Recall of the structural prefilter against TMalign's exhaustive results,
// with no new alignment: for every query whose rows of the table and its
// cache are complete (its own PDB entry left out of the templates), which
// templates the prefilter keeps among those TMalign finds at TM-score >=
// 0.401, and among its top 5.
//
//   prefilter_recall [-j N] [-M M] [-R R] [-Q Q] [-K K] [--every E] [--dump FILE] LIBDIR [TABLE.tsv.gz [CACHE]]
//
// LIBDIR is a library rnalib built from the shared complexes; N threads rank
// (default 1); the first stage keeps the M best voted; the R best of those
// are refined, and those rnapredict's default cut-off needs (defaults: as
// rnapredict; R 0: all, which the rows of other cut-offs need to be exactly
// rnapredict's); with Q the Q best voted (-1: all) get the quick estimate,
// and the first stage keeps the M best by it and every one it puts at K or
// more (default: as rnapredict, by the query's length). --dump writes every pair's TM-score, vote, score and
// estimate on every second residue. The last table asks what the first
// stage keeps in a larger library of the same kind: one where every
// template below the threshold comes F times (126 times: about 50,000).
//
// LIBDIR may be one synth_library made of such a library: a copy
// <entry>-<k>_<chain> takes the TM-scores of its original <entry>_<chain>
// (the copies are moved rigidly and cut by a few residues), every copy of the
// query's entry is left out, and the queries are the originals' first copies
// (k = 0). --every E takes every E-th query only, for libraries where each
// query costs seconds; the times per query are then given as quartiles.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/text.h"
#include "training/tmalign_table.h"
#include "search/descriptor_file.h"
#include "predict/predict.h"
#include "library/index.h"
#include "search/prefilter.h"

namespace {

constexpr double threshold = 0.401;

const std::string shared_dir = std::string(RNA_PRDB_DIR) + "../";

double secs(std::chrono::steady_clock::time_point a) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

struct QueryResult {
  std::vector<int> good_rank;  // prefilter rank (0-based) of each template at >= threshold
  std::vector<int> top5_rank;  // of TMalign's top 5 among them
  std::vector<double> score_of_good, score_of_top5;
  int ntemplates = 0;
  int length = 0;  // the query's residues
  double time = 0;  // of its ranking, s
  std::vector<double> scores;  // prefilter scores, in rank order
  std::vector<int> vote_rank_of_good;  // rank by the first stage alone
};

}  // namespace

int main(int argc, char** argv) {
  int nthreads = 1, first_stage = prefilter_first_stage;
  // As rnapredict refines for its cut-off of long queries and its K (for
  // shorter queries it refines around their lower cut-off, a band 0.05
  // lower).
  RefineRule refine = refine_around(prefilter_default_score, prefilter_default_k);
  std::string dump;
  int every = 1, quick_stage = 0;
  double quick_keep = -1;  // below 0: rnapredict's, by the query's length
  while (argc > 2 && argv[1][0] == '-') {
    if (std::strcmp(argv[1], "-j") == 0) nthreads = std::max(1, std::atoi(argv[2]));
    else if (std::strcmp(argv[1], "-M") == 0) first_stage = std::max(0, std::atoi(argv[2]));
    else if (std::strcmp(argv[1], "-R") == 0) refine.best = std::max(0, std::atoi(argv[2]));
    else if (std::strcmp(argv[1], "--dump") == 0) dump = argv[2];
    else if (std::strcmp(argv[1], "-Q") == 0) quick_stage = std::atoi(argv[2]);
    else if (std::strcmp(argv[1], "-K") == 0) quick_keep = std::atof(argv[2]);
    else if (std::strcmp(argv[1], "--every") == 0) every = std::max(1, std::atoi(argv[2]));
    else break;
    argv += 2, argc -= 2;
  }
  if (argc < 2 || argc > 4) {
    fprintf(stderr, "usage: prefilter_recall [-j N] [-M M] [-R R] [-Q Q] [--every E] [--dump FILE] LIBDIR [TABLE.tsv.gz [CACHE]]\n");
    return 2;
  }
  const std::string libdir = std::string(argv[1]) + "/";
  const std::string table = argc >= 3 ? argv[2] : shared_dir + "prdb288-tmalign.tsv.gz";
  const std::string cache = argc == 4 ? argv[3] : default_tmalign_cache();

  std::vector<std::string> names, entries, original;  // original: the name of the chain a copy was made from
  // As the library's readers see it: with a running rnalib's journal.
  for (const IndexRow& row : read_library_index(libdir)) {
    names.push_back(row.name);
    const size_t chain = row.name.rfind('_'), dash = row.name.rfind('-', chain);
    original.push_back(dash == std::string::npos ? row.name : row.name.substr(0, dash) + row.name.substr(chain));
    entries.push_back(original.back().substr(0, original.back().rfind('_')));
  }
  std::map<std::string, int> index_of;
  for (size_t k = 0; k < names.size(); ++k) index_of[names[k]] = static_cast<int>(k);

  const bool synthetic = original != names;
  auto t0 = std::chrono::steady_clock::now();
  std::vector<ChainDescriptor> desc;
  std::vector<ChainView> view;
  TemplateDescriptors mapped;
  size_t nres = 0;
  double read_time = 0, desc_time = 0;
  if (!synthetic) {
    std::vector<CaTrace> traces;
    for (const auto& n : names) traces.push_back(read_ca_trace(libdir + "protein/" + n + ".pdb"));
    read_time = secs(t0);
    t0 = std::chrono::steady_clock::now();
    for (const auto& t : traces) desc.push_back(describe_chain(t)), nres += t.size();
    desc_time = secs(t0);
    for (const auto& d : desc) view.push_back(d.view());
  } else {
    // Tens of thousands of protein files: from the library's descriptor file.
    mapped = load_descriptors(libdir, names, nthreads);
    read_time = secs(t0);
    view = mapped.chains;
    for (const auto& v : view) nres += v.n;
  }

  std::map<std::string, std::map<std::string, double>> tm;  // query -> template -> tm_query
  for (auto& [key, r] : load_pairs(table, cache)) tm[key.first][key.second] = r.failed ? -1.0 : r.aln.tm;
  std::vector<std::string> queries;
  if (!synthetic) {
    // A query's rows are complete when every template long enough to reach
    // the table's TM-score has one.
    std::vector<int> length;
    for (const auto& n : names) length.push_back(static_cast<int>(tmalign_length(libdir + "protein/" + n + ".pdb").lower));
    for (size_t q = 0; q < names.size(); ++q) {
      size_t expected = 0;
      for (size_t t = 0; t < names.size(); ++t) expected += t != q && length[t] >= table_min_tm * length[q];
      if (tm[names[q]].size() >= expected) queries.push_back(names[q]);
    }
  } else {
    // The copies are cut, so their lengths do not tell whether the table is
    // complete for them; the shared table is (prdb288-tmalign.queries).
    for (size_t q = 0; q < names.size(); ++q)
      if (names[q].find("-0_") != std::string::npos && tm.count(original[q])) queries.push_back(names[q]);
  }
  fprintf(stderr, "prefilter_recall: %zu of %zu queries have complete rows\n", queries.size(), names.size());
  if (every > 1) {
    std::vector<std::string> some;
    for (size_t q = 0; q < queries.size(); q += every) some.push_back(queries[q]);
    queries.swap(some);
  }

  std::vector<QueryResult> results;
  double rank_time = 0;

  FILE* dump_file = dump.empty() ? nullptr : fopen(dump.c_str(), "w");
  if (!dump.empty() && !dump_file) { fprintf(stderr, "prefilter_recall: cannot write %s\n", dump.c_str()); return 1; }
  if (dump_file) fprintf(dump_file, "query\ttemplate\tquery_len\ttemplate_len\ttm\tvote\tscore\tcoarse\tquick\n");
  for (const auto& qname : queries) {
    const auto it = index_of.find(qname);
    if (it == index_of.end()) { fprintf(stderr, "prefilter_recall: %s is not in the library\n", qname.c_str()); return 1; }
    const std::string& entry = entries[it->second];
    std::vector<ChainView> templ;
    std::vector<int> which;
    for (size_t k = 0; k < names.size(); ++k)
      if (entries[k] != entry) templ.push_back(view[k]), which.push_back(static_cast<int>(k));
    t0 = std::chrono::steady_clock::now();
    // As rnapredict --exclude <entry> weighs the words: over the templates searched.
    const WordWeights weights = word_weights(templ);
    const ChainView& qv = view[it->second];
    ChainDescriptor qd;
    qd.states.assign(qv.states, qv.states + qv.n);
    qd.ca.assign(qv.ca, qv.ca + qv.n);
    qd.words.assign(qv.words, qv.words + static_cast<size_t>(qv.n) * prefilter_nneighbours);
    const PrefilterQuery pq(std::move(qd), weights);
    const auto ranked = rank_templates(pq, templ, first_stage, nthreads, refine, prefilter_min_residues(pq.length()),
                                      quick_stage, quick_keep >= 0 ? quick_keep : prefilter_quick_keep_for(pq.length()));
    const double this_time = secs(t0);
    rank_time += this_time;

    QueryResult r;
    r.ntemplates = static_cast<int>(templ.size());
    r.length = pq.length();
    r.time = this_time;
    const auto& row = tm[original[it->second]];
    std::vector<std::pair<double, int>> good;  // tm, rank
    for (size_t rank = 0; rank < ranked.size(); ++rank) {
      r.scores.push_back(ranked[rank].score);
      const auto t = row.find(original[which[ranked[rank].index]]);
      if (t != row.end() && t->second >= threshold) good.push_back({t->second, static_cast<int>(rank)});
      if (dump_file)
        fprintf(dump_file, "%s\t%s\t%d\t%d\t%.4f\t%.4f\t%.4f\t%.4f\t%.4f\n", qname.c_str(), names[which[ranked[rank].index]].c_str(),
                pq.length(), templ[ranked[rank].index].n, t == row.end() ? -2.0 : t->second,
                ranked[rank].vote, ranked[rank].score, ranked[rank].coarse, ranked[rank].quick);
    }
    r.vote_rank_of_good.clear();
    {
      std::vector<std::pair<double, int>> by_vote;  // of every template: -vote, whether good
      for (const auto& x : ranked) {
        const auto t = row.find(original[which[x.index]]);
        by_vote.push_back({-x.vote, t != row.end() && t->second >= threshold});
      }
      std::stable_sort(by_vote.begin(), by_vote.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (size_t k = 0; k < by_vote.size(); ++k)
        if (by_vote[k].second) r.vote_rank_of_good.push_back(static_cast<int>(k));
    }
    std::sort(good.begin(), good.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (size_t k = 0; k < good.size(); ++k) {
      r.good_rank.push_back(good[k].second);
      r.score_of_good.push_back(r.scores[good[k].second]);
      if (k < 5) r.top5_rank.push_back(good[k].second), r.score_of_top5.push_back(r.scores[good[k].second]);
    }
    results.push_back(std::move(r));
  }

  // A selection keeps the top K and everything scoring at least cut; of the
  // queries of min_len to max_len residues.
  auto evaluate = [&](int k, double cut, const char* label, int min_len = 0, int max_len = 1 << 30) {
    long good = 0, kept_good = 0, calls = 0, all = 0;
    int with_good = 0, top5_all = 0;
    double mean_recall = 0;
    std::vector<double> saved;
    for (const auto& r : results) {
      if (r.length < min_len || r.length > max_len) continue;
      auto keeps = [&](int rank) { return rank < k || r.scores[rank] >= cut; };
      int n = 0;
      while (n < r.ntemplates && keeps(n)) ++n;
      calls += n, all += r.ntemplates;
      saved.push_back(static_cast<double>(r.ntemplates) / std::max(1, n));
      int kg = 0;
      for (int rank : r.good_rank) kg += keeps(rank);
      good += r.good_rank.size(), kept_good += kg;
      if (!r.good_rank.empty()) {
        ++with_good;
        mean_recall += static_cast<double>(kg) / r.good_rank.size();
        bool all5 = true;
        for (int rank : r.top5_rank) all5 = all5 && keeps(rank);
        top5_all += all5;
      }
    }
    if (saved.empty()) return;
    std::sort(saved.begin(), saved.end());
    printf("%-20s %8.1f %9.1fx %9.1fx %10.1f %11.1f %11.1f\n", label, 100.0 * calls / all,
           static_cast<double>(all) / calls, saved[saved.size() / 2], 100.0 * kept_good / std::max(1L, good),
           100.0 * mean_recall / std::max(1, with_good), 100.0 * top5_all / std::max(1, with_good));
  };

  long ngood = 0;
  int with_good = 0;
  for (const auto& r : results) ngood += r.good_rank.size(), with_good += !r.good_rank.empty();
  printf("%zu chains, %zu residues: reading %.3f s, descriptors %.3f s (%.1f us per chain)\n", names.size(), nres,
         read_time, desc_time, 1e6 * desc_time / names.size());
  char refined[128] = "all";
  if (refine.best > 0)
    snprintf(refined, sizeof refined, "the %d best and those estimated at %.2f or more, below %.2f", refine.best,
             refine.lo, refine.hi);
  printf("%zu queries (%d with a template at >= %.3f, %ld such pairs): ranking %.3f s in all, %.1f ms per query "
         "(first stage %d; refined: %s)\n\n", queries.size(), with_good, threshold, ngood, rank_time,
         1e3 * rank_time / queries.size(), first_stage, refined);
  // The time per query by its length: quartiles, for a noisy shared machine.
  auto quartiles = [&](const char* label, int min_len, int max_len) {
    std::vector<double> t;
    for (const auto& r : results)
      if (r.length >= min_len && r.length <= max_len) t.push_back(1e3 * r.time);
    if (t.empty()) return;
    std::sort(t.begin(), t.end());
    printf("  %-20s %4zu queries: %8.1f %8.1f %8.1f ms (quartiles), most %.1f ms\n", label, t.size(),
           t[t.size() / 4], t[t.size() / 2], t[3 * t.size() / 4], t.back());
  };
  printf("time per query\n");
  quartiles("all", 0, 1 << 30);
  quartiles("under 100 residues", 0, 99);
  quartiles("100 to 249", 100, 249);
  quartiles("250 or more", 250, 1 << 30);
  printf("\n");
  printf("%-20s %8s %10s %10s %10s %11s %11s\n", "selection", "calls%", "fewer", "median", "recall%",
         "mean_rec%", "top5_all%");
  auto label = [](int k, double cut) {
    char s[40];
    if (cut > 1) snprintf(s, sizeof s, "K=%d", k);
    else if (k == 0) snprintf(s, sizeof s, "score>=%.2f", cut);
    else snprintf(s, sizeof s, "K=%d|>=%.2f", k, cut);
    return std::string(s);
  };
  for (int k : {5, 10, 20, 50, 100}) evaluate(k, 2.0, label(k, 2.0).c_str());
  for (double cut : {0.30, 0.32, 0.34, 0.36}) evaluate(0, cut, label(0, cut).c_str());
  for (int k : {5, 10, 20})
    for (double cut : {0.32, 0.34, 0.36}) evaluate(k, cut, label(k, cut).c_str());
  // rnapredict --prefilter K with its default cut-off; K as the README suggests
  const double cut = prefilter_default_score;
  const int suggested = 10;
  printf("\ncalls%%: share of the templates aligned; fewer: all / aligned, pooled and the median per query;\n"
         "recall%%: templates at >= %.3f kept, pooled; mean_rec%%: its mean per query; top5_all%%: queries\n"
         "keeping all of their top 5 (of those with any template at >= %.3f)\n\n", threshold, threshold);
  printf("# by the query's length: --prefilter %d (rnapredict's cut-off by the length: under %zu residues off, "
         "%.2f to %zu, %.2f above)\n", suggested, prefilter_min_length, prefilter_short_score, prefilter_long_length - 1,
         cut);
  evaluate(suggested, cut, "under 100 residues", 0, 99);
  evaluate(suggested, cut, "100 to 249", 100, 249);
  evaluate(suggested, prefilter_short_score, "100 to 249, at its cut-off", 100, 249);
  evaluate(suggested, cut, "250 or more", 250);
  printf("# curve: the best K and those at >= %.2f (rnapredict --prefilter K)\n", cut);
  for (int k : {1, 2, 3, 5, 10, 15, 20, 30, 50}) evaluate(k, cut, label(k, cut).c_str());
  printf("# curve: K = %d and those at >= S (rnapredict --prefilter %d --prefilter-score S)\n", suggested, suggested);
  for (double s : {0.26, 0.28, 0.30, 0.31, 0.32, 0.33, 0.34, 0.35, 0.36, 0.38, 0.40, 0.45, 0.50})
    evaluate(suggested, s, label(suggested, s).c_str());
  printf("\n# curve: K, pooled recall %%, queries with all of the top 5 %%\n");
  for (int k : {1, 2, 3, 5, 7, 10, 15, 20, 30, 40, 50, 75, 100, 150, 200, 300}) {
    long kept = 0;
    int all5 = 0;
    for (const auto& r : results) {
      for (int rank : r.good_rank) kept += rank < k;
      if (!r.good_rank.empty()) all5 += std::all_of(r.top5_rank.begin(), r.top5_rank.end(), [&](int x) { return x < k; });
    }
    printf("%d\t%.1f\t%.1f\n", k, 100.0 * kept / std::max(1L, ngood), 100.0 * all5 / std::max(1, with_good));
  }
  printf("\n# first stage alone: M, pooled recall %%\n");
  for (int m : {10, 20, 50, 100, 150, 200, 300}) {
    long kept = 0;
    for (const auto& r : results) for (int rank : r.vote_rank_of_good) kept += rank < m;
    printf("%d\t%.1f\n", m, 100.0 * kept / std::max(1L, ngood));
  }
  // The library grown with templates like the ones below the threshold here:
  // each F times over, voted as it is, so that the k-th of a query's good
  // templates by vote, with d others above it, would rank F d + k.
  if (first_stage > 0) {
    printf("\n# first stage alone, each template below %.3f counted F times: F, M, pooled recall %% (all; 250 residues or more)\n",
           threshold);
    for (int f : {1, 10, 25, 126}) {
      long kept = 0, kept_long = 0, ngood_long = 0;
      for (const auto& r : results)
        for (size_t k = 0; k < r.vote_rank_of_good.size(); ++k) {
          const long rank = static_cast<long>(f) * (r.vote_rank_of_good[k] - static_cast<long>(k)) + static_cast<long>(k);
          kept += rank < first_stage;
          if (r.length >= 250) kept_long += rank < first_stage, ++ngood_long;
        }
      printf("%d\t%d\t%.1f\t%.1f\n", f, first_stage, 100.0 * kept / std::max(1L, ngood),
             100.0 * kept_long / std::max(1L, ngood_long));
    }
  }
  if (dump_file && fclose(dump_file) != 0) { fprintf(stderr, "prefilter_recall: cannot write %s\n", dump.c_str()); return 1; }
  return 0;
}
