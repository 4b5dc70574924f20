// The evaluation of the queries' evidence, in the order its report prints
// it: the counts, the template methods, the combinations, the call trees,
// the constants for the product, and the tables asked for.
#pragma once
#include <vector>

#include "training/call/chains.h"
#include "training/call/run_options.h"
#include "training/call/saved_hits.h"

namespace loo_sites {

// Prints the report on standard output; the hits gain their structure
// lifts when the options give structure probabilities.
void evaluate(const Options& o, const Setup& s, std::vector<QueryRow>& qs);

}  // namespace loo_sites
