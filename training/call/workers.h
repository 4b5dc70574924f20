// The evidence of each query, built on worker processes: its templates'
// models built and scored by rnapredict's own scoring with the query's
// leave-out potential, and the templates below the threshold, as the text
// saved_hits.h describes.
#pragma once
#include <string>
#include <vector>

#include "training/call/chains.h"
#include "training/call/run_options.h"

namespace loo_sites {

// One query's text; check: rnapredict's scoring of the same hits without
// the evaluation's hooks compared with it (the C line).
std::string evaluate_query(const Setup& s, int qi, bool check);

// Runs the queries on o.nworkers processes (the potential is a global of
// each), each taking the next query as it finishes one, the first o.ncheck
// checked; returns each query's text in the order given. The workers'
// messages are summed up on standard error; fatal when a worker fails.
std::vector<std::string> run_workers(const Setup& s, const std::vector<int>& queries, const Options& o);

}  // namespace loo_sites
