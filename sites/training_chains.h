// The training data of the site predictor: every protein chain of a complex
// that touches its RNA, as rnalib makes it (the same name, the same records),
// with its features (its surface as the complex's other chains that touch the
// RNA leave it, as rnapredict sees a chain of a query of several) and, per
// residue, the truth: a heavy atom within 4.5 A of a heavy atom of the
// complex's RNA.
#pragma once

#include <string>
#include <vector>

#include "sites/features.h"
#include "sites/structure_model.h"

struct SiteTrainingChain {
  std::string name;   // <stem>_<chain>, as the library names the template
  std::string entry;  // the complex's stem (its PDB entry)
  std::vector<std::string> labels;  // per residue, as the library's index writes them
  SiteFeatures features;
  std::vector<unsigned char> truth;
};

// The truth of each residue of a chain, given the binding residues as the
// library's index lists them ("K12 R15 S52A").
std::vector<unsigned char> site_truth(const SiteChain& chain, const std::string& binding);

// The chain of a library's protein file (its text) and its binding residues;
// partners_pdb: the records of the complex's other chains that touch its RNA
// (the library's other chains of the entry), whose atoms cover its surface.
SiteTrainingChain site_training_chain(const std::string& name, const std::string& protein_pdb,
                                      const std::string& binding, std::string_view partners_pdb = {});

// The chains of one complex (PDB, mmCIF, gzip); false, with why, when it
// gives none (it cannot be read, holds no RNA, no chain touches the RNA).
bool complex_site_chains(const std::string& path, std::vector<SiteTrainingChain>& out, std::string* why);

// The chains of many complexes, nthreads at a time, sorted by name (so the
// order of the paths does not matter). A complex that gives none is reported
// on standard error and skipped.
std::vector<SiteTrainingChain> read_site_chains(const std::vector<std::string>& paths, int nthreads);

// The rows of the chains chosen (all when select is empty: select[k] for
// chain k), in the order given.
SiteSet site_set(const std::vector<SiteTrainingChain>& chains, const std::vector<bool>& select = {});
