#include "training/call/evaluate.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <utility>

#include "app/program.h"
#include "common/text.h"
#include "training/call/combination.h"
#include "training/call/export.h"
#include "training/call/trees.h"
#include "training/call/write_model.h"
#include "scoring/driver.h"
#include "sites/features.h"
#include "types/restype.h"

namespace loo_sites {

namespace {

std::map<std::pair<std::string, std::string>, double> read_structure(const std::string& path, size_t* nrows) {
  std::map<std::pair<std::string, std::string>, double> out;
  std::ifstream in(path);
  if (!in) die("%s: cannot read %s\n", program_name().c_str(), path.c_str());
  int col = 3;
  *nrows = 0;
  for (std::string line; std::getline(in, line);) {
    const std::vector<std::string> f = split_at(line, '\t');
    if (!line.empty() && line[0] == '#') {
      for (size_t k = 0; k < f.size(); ++k)
        if (f[k] == "structure") col = static_cast<int>(k);
      continue;
    }
    if (f.size() <= static_cast<size_t>(col)) die("%s: %s: short line %s\n", program_name().c_str(), path.c_str(), line.c_str());
    out[{f[0], f[1]}] = atof(f[col].c_str());
    ++*nrows;
  }
  return out;
}

// Per query and residue, the structure predictor's out-of-fold probability
// (0 where the file has none, or without one), and each hit's structure
// lifts from them: the combined ranking weighs each model by how its
// contacts sit with them.
std::vector<std::vector<double>> structure_probabilities(const std::string& path, const Setup& s,
                                                         std::vector<QueryRow>& qs, size_t* nrows, size_t* nmissing) {
  std::map<std::pair<std::string, std::string>, double> structure;
  *nrows = *nmissing = 0;
  if (!path.empty()) structure = read_structure(path, nrows);
  std::vector<std::vector<double>> sprob(qs.size());
  for (size_t i = 0; i < qs.size(); ++i) {
    sprob[i].assign(qs[i].nres, 0.0);
    if (path.empty()) continue;
    for (int r = 0; r < qs[i].nres; ++r) {
      const auto it = structure.find({s.chains[qs[i].chain].row.name, qs[i].labels[r]});
      if (it == structure.end()) ++*nmissing;
      else sprob[i][r] = it->second;
    }
    for (HitRow& h : qs[i].hits) {
      h.ev.structure_lift = structure_lift(h.ev.contact, sprob[i]);
      h.ev.transfer_lift = structure_lift(h.ev.transfer, sprob[i]);
    }
  }
  return sprob;
}

// What the evidence holds and lacks, summed over the queries.
void print_counts(const std::vector<QueryRow>& qs) {
  size_t nwith = 0, nhits = 0, nmissing = 0, nfailed = 0, nbad = 0, nunmatched = 0, nchecked = 0, nmismatch = 0,
         nqchecked = 0, nmessages = 0;
  for (const QueryRow& q : qs) {
    nwith += q.has_hit();
    nhits += q.hits.size();
    nmissing += q.nmissing, nfailed += q.nfailed, nbad += q.nbad, nunmatched += q.unmatched, nmessages += q.nmessages;
    if (q.nchecked >= 0) ++nqchecked, nchecked += q.nchecked, nmismatch += q.nmismatch;
  }
  printf("# %zu queries, %zu with a template at TM-score %.3f (%.1f%%), %zu models\n", qs.size(), nwith, tm_threshold,
         100.0 * nwith / std::max<size_t>(qs.size(), 1), nhits);
  printf("# pairs missing from the table and the cache: %zu (not aligned, left out); failed alignments: %zu\n",
         nmissing, nfailed);
  printf("# alignments whose residue lines do not fit the chain files (no transfer): %zu\n", nbad);
  printf("# true binding residues that are no residue of the chain's record (false negatives): %zu\n", nunmatched);
  printf("# atoms or residues of the templates' RNA the type library lacks, left out as rnascore leaves them: %zu\n",
         nmessages);
  if (nqchecked)
    printf("# checked against rnapredict's scoring on %zu queries: %zu models, %zu differ\n", nqchecked, nchecked,
           nmismatch);
}

// The features of every residue for each fold's model, from the method its
// training folds chose with their parameters; and [5] for the model of all
// chains.
std::vector<Features> fold_features(const std::vector<QueryRow>& qs, const MethodChoice& chosen,
                                    const std::vector<std::vector<double>>* sprob, int nthreads) {
  std::vector<Features> x_of_fold(6);
  for (int f = 0; f <= 5; ++f) {
    const MethodResult& m = chosen.of(f);
    x_of_fold[f].resize(qs.size());
    for_each_query(qs.size(), nthreads, [&](size_t i) {
      const SiteMethod method = site_method(m, f < 5 ? m.fold_weights[f] : m.all_weights,
                                            f < 5 ? m.fold_params[f] : m.all_params);
      x_of_fold[f][i] = residue_features(qs[i], method, rank_specs[m.rank].clash, m.source,
                                         sprob ? &(*sprob)[i] : nullptr);
    });
  }
  return x_of_fold;
}

void print_chosen(const MethodResult& m) {
  printf("\nTemplate evidence on all chains: %s, consensus of the first %d hits (0: all), weight power %g", m.name.c_str(),
         m.all_params.k, m.all_params.power);
  if (rank_specs[m.rank].rank == Ranking::combined) {
    printf(", ranking score %+.10g", m.all_weights.bias);
    for (int k = 0; k < nrank_terms; ++k) printf(" %+.10g*%s", m.all_weights.w[k], rank_term_names[k]);
  }
  printf("; clash cutoff %.1f\n", clash_cutoffs[rank_specs[m.rank].clash]);
}

void write_per_chain(const std::string& path, const Context& cx, const MethodChoice& chosen, const Outcome& final) {
  const std::vector<QueryRow>& qs = *cx.qs;
  FILE* f = fopen(path.c_str(), "w");
  if (!f) die("%s: cannot write %s\n", program_name().c_str(), path.c_str());
  fprintf(f, "#chain\tfold\tresidues\tbinding\tmodels\tbest_tm\tmcc_tm_top1\tmcc_energy_top1\tmcc_template\t"
             "mcc_final\tpredicted_final\n");
  const Outcome& tm_top = chosen.find(0, 0, false).outcome;
  const Outcome& energy_top = chosen.find(1, 0, false).outcome;
  for (size_t i = 0; i < qs.size(); ++i) {
    const Confusion& c = final[i];
    fprintf(f, "%s\t%d\t%d\t%.0f\t%zu\t%.4f\t%.4f\t%.4f\t%.4f\t%.4f\t%.0f\n",
            cx.s->chains[qs[i].chain].row.name.c_str(), cx.fold[i], qs[i].nres, c.tp + c.fn, qs[i].hits.size(),
            qs[i].best_tm, tm_top[i].mcc(), energy_top[i].mcc(), chosen.chosen[i].mcc(), c.mcc(), c.tp + c.fp);
  }
  if (fclose(f) != 0) die("%s: cannot write %s\n", program_name().c_str(), path.c_str());
}

// Per residue, its out-of-fold call features (the structure probability in
// place of its logit) and the logistic combination's probability and call.
void write_evidence(const std::string& path, const Context& cx, const Features& oof,
                    const std::vector<std::vector<double>>& sprob, const FinalCombination& final) {
  const std::vector<QueryRow>& qs = *cx.qs;
  constexpr int fstructure = 1 + ntemplate_features;  // structure_logit
  FILE* f = fopen(path.c_str(), "w");
  if (!f) die("%s: cannot write %s\n", program_name().c_str(), path.c_str());
  fprintf(f, "#chain\tresidue\ttruth");
  for (int k = 1; k < ncall_features; ++k) fprintf(f, "\t%s", k == fstructure ? "structure" : call_feature_names[k]);
  fprintf(f, "\tprobability\tpredicted\tfold\n");
  for (size_t i = 0; i < qs.size(); ++i)
    for (int r = 0; r < qs[i].nres; ++r) {
      fprintf(f, "%s\t%s\t%d", cx.s->chains[qs[i].chain].row.name.c_str(), qs[i].labels[r].c_str(), qs[i].truth[r]);
      for (int k = 1; k < ncall_features; ++k) fprintf(f, "\t%.4f", k == fstructure ? sprob[i][r] : oof[i][r][k]);
      fprintf(f, "\t%.4f\t%d\t%d\n", final.prob[i][r], final.predicted[i][r], cx.fold[i]);
    }
  if (fclose(f) != 0) die("%s: cannot write %s\n", program_name().c_str(), path.c_str());
}

}  // namespace

void evaluate(const Options& o, const Setup& s, std::vector<QueryRow>& qs) {
  const bool have_structure = !o.structure.empty();
  size_t nstructure_rows = 0, nstructure_missing = 0;
  const std::vector<std::vector<double>> sprob =
      structure_probabilities(o.structure, s, qs, &nstructure_rows, &nstructure_missing);
  Context cx{&s, &qs, {}};
  for (const QueryRow& q : qs) cx.fold.push_back(s.chains[q.chain].fold);
  print_counts(qs);
  const MethodChoice chosen = compare_methods(cx, o.nworkers, o.takeable_only);

  // The final combination.
  if (have_structure)
    printf("\n# structure probabilities: %zu rows of %s; %zu residues of the queries have none (taken as 0)\n",
           nstructure_rows, o.structure.c_str(), nstructure_missing);
  const std::vector<Features> x_of_fold = fold_features(qs, chosen, have_structure ? &sprob : nullptr, o.nworkers);
  // Out of fold: each query's evidence under its own fold's fit.
  Features oof(qs.size());
  for (size_t i = 0; i < qs.size(); ++i) oof[i] = x_of_fold[cx.fold[i]][i];
  const FinalCombination final = compare_combinations(cx, x_of_fold, have_structure);
  if (have_structure && o.trees) compare_trees(cx, x_of_fold, o.nworkers);
  if (!o.write_trees.empty())
    write_call_model(o.write_trees, cx, x_of_fold[5], chosen.methods[chosen.all], final.all, o.nworkers, o.fitted_potential,
                     o.fitted_site_model);
  if (!o.export_chain.empty()) export_evidence(o, s, qs, chosen.methods[chosen.all]);
  print_chosen(chosen.methods[chosen.all]);
  printf("\nThe call model (--write-trees FILE) takes this ranking, its consensus and the final combination with "
         "template + structure + neighbours, with its rules, beside the trees.\n");
  if (!o.per_chain.empty()) write_per_chain(o.per_chain, cx, chosen, final.outcome);
  if (!o.evidence_out.empty()) write_evidence(o.evidence_out, cx, oof, sprob, final);
}

}  // namespace loo_sites
