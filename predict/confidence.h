// Predicted structures as queries: a model from a structure predictor
// carries its per-residue confidence (pLDDT, 0-100) in the B-factor column,
// and its low-confidence stretches are extended coils that would mislead
// the alignment and the structure features. Those residues are left out of
// the search and still reported.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "predict/predict.h"


// The confidence of each residue of q: its CA atom's B-factor, else the mean
// of its atoms'.
std::vector<double> residue_confidence(const Query& q);

// The residues of whole at cut or above, as a query of their own (records,
// names and a private PDB file of their ATOM and HETATM records for TMalign);
// kept gets, per residue of whole, its index in part or -1. Returns "" or
// why the part cannot be made.
std::string confident_part(const Query& whole, const std::vector<double>& confidence, double cut, Query& part,
                           std::vector<int>& kept);

// When the query is a predicted model (o.predicted_model, or the file says
// so): p.query becomes its confident part and p.confidence holds the whole.
// Says on standard error how many residues were left out; fatal when none
// is left.
void apply_confidence_cut(const PredictOptions& o, Prediction& p);

// The whole of a chain searched, as its model files hold it: every residue
// of that chain in cut.whole, those below the cut too, so that the model
// shows the protein the user gave with its low-confidence stretches moved
// by the same superposition.
struct WholeChain {
  Query query;
  std::vector<bool> low;      // per residue of query: below the cut
  std::vector<int> searched;  // per residue of query: its index in the chain searched, -1 when left out
};
WholeChain whole_chain(const ConfidenceCut& cut, const Query& searched);
