// rnapredict's model complexes as PDB files that a viewer takes as the
// source: the query's residues with its own chains, numbers and insertion
// codes, moved into the template's frame, then the template's RNA with its
// own; full ATOM records (occupancy, B-factor and element from the files the
// atoms came from; segment QRY for the query, RNA for the template's), TER
// after each chain, END, and REMARK 999 lines naming what made the model.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "scoring/molecule.h"
#include "search/align.h"
#include "predict/predict.h"

// What the REMARK lines say about a model.
struct ModelInfo {
  int rank = 0;
  std::string query;          // the query as given
  std::string template_name;
  const TMalignResult* aln = nullptr;
  double energy = 0.0;
  std::string chain = {};  // the query's chain the model is of, for a query of several chains; "" otherwise
  // Per query residue, the binding probability its atoms carry in the
  // B-factor column instead of their own; null: their own.
  const std::vector<double>* probability = nullptr;
  // What the read of the query left out; null: nothing said.
  const QueryRead* read = nullptr;
  // The model's clashes and interface (HitEvidence); clash_pairs < 0: not said.
  int clash_pairs = -1;
  int contact_pairs = 0;
  int nbinding = 0;
  const Hit* relieved = nullptr;  // the hit, when the relief was tried on it
  // A predicted model as the query: per query residue, whether it is below
  // the confidence cut plddt_cut. Those residues were left out of the
  // alignment, the scoring and the call, so the energy, clashes and
  // interface above are of the others; they are moved with the rest and
  // written at occupancy 0. Null: an ordinary query.
  const std::vector<bool>* low_confidence = nullptr;
  double plddt_cut = 0.0;
  // The atom pairs the low-confidence residues would add to the clashes and
  // the interface (write_model_file counts them in the model it builds;
  // < 0: not said).
  int low_clash_pairs = -1;
  int low_contact_pairs = 0;
  // A model of an assembly: what its REMARKs say of the assembly, a line each.
  std::vector<std::string> assembly = {};
};

// A name as a PDB text line may hold it: printable ASCII stays, a backslash
// and every other byte become \\ and \xNN.
std::string pdb_text_safe(std::string_view s);

// Per slot of a residue, what its record gave beyond names and coordinates.
using SlotExtras = std::array<RecordExtras, Protein::mratm>;

// The records of a built model: residues [0, nquery) are the query's, the
// rest the template RNA's; extras (per residue of the model) give each atom's
// occupancy, B-factor and element (1.00, 0.00 and the first letter of its
// name where they do not).
void write_model_records(FILE* out, const Protein& model, int nquery, const std::vector<SlotExtras>& extras,
                         const ModelInfo& info);

// Builds the model of one alignment as the scorer does and writes it; false,
// with why, when it cannot be built.
bool write_model_file(const Query& q, const std::string& rna_path, const ModelInfo& info, FILE* out,
                      std::string* why);
