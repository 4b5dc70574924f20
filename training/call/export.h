// One chain's inputs and what rnapredict must give for it (--export): its
// leave-out potential, its templates, the ranking, the residues' evidence
// and the calls, for a check of the product against the evaluation.
#pragma once
#include <vector>

#include "training/call/methods.h"

namespace loo_sites {

// The potential, the templates linked into a library of their own, the
// entries left out and the expected ranking; fatal when the chain is not
// among the queries or a file cannot be written.
void export_query(const Options& o, const Setup& s, const std::vector<QueryRow>& qs);

// The template and weak evidence as residues.tsv shows it and the calls by
// the bundled structure model and call trees, under the method chosen on
// all chains.
void export_evidence(const Options& o, const Setup& s, const std::vector<QueryRow>& qs, const MethodResult& chosen);

}  // namespace loo_sites
