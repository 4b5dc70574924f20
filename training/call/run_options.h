// What one run of loo_sites is asked to do, read from its command line.
#pragma once
#include <set>
#include <string>
#include <vector>

namespace loo_sites {

struct Options {
  std::string libdir;     // a library built by rnalib from the shared set
  std::string table;      // TMalign's table between the shared chains
  std::string cache;      // the rows the table lacks
  std::string save_hits;  // the evidence of every query written there ("": not)
  std::string load_hits;  // the evidence read from there instead of building the models ("": built)
  std::string structure;  // the structure predictor's out-of-fold probabilities ("": none)
  std::string evidence_out, per_chain;  // the per-residue and per-chain tables ("": not written)
  std::string export_chain, export_dir;  // one chain's inputs and expected outputs for rnapredict ("": none)
  std::string only;         // a file of the chains to evaluate ("": every chain)
  std::string write_trees;  // the call trees rnapredict takes, fitted on every chain ("": not written)
  int nworkers = 1;
  int ncheck = 0;  // the first N queries' hits scored by rnapredict's own call too
  int limit = 0;   // the first N chains of the index only (0: all)
  int prefilter = 0;  // > 0: only the templates rnapredict's prefilter keeps (K); -1: its default by length
  double prefilter_score = 2.0;
  bool whole_group = false;  // --leave-out group
  bool relief = false;       // models relieved of their clashes before they are scored, as rnapredict --relief
  bool trees = false;        // compare the call trees with the logistic combination out of fold
  std::vector<std::string> complexes;  // that train the potentials
  std::vector<std::string> complex_ids;  // the entry of each complex ("": its file stem; empty: every stem)
  std::set<std::string> excluded;  // entries whose chains are neither queries nor templates
  // The potential and structure model the call model goes with (their
  // checksums go into it; "": the bundled ones).
  std::string fitted_potential, fitted_site_model;
  bool takeable_only = false;  // choose among the methods rnapredict takes only
};

}  // namespace loo_sites
