// What the structure-based predictor of RNA-binding residues sees of each
// residue of a protein chain: numbers computed from the chain's coordinates
// (no sequence database) and, for a chain of an assembly, the surface its
// partner chains leave free; the same whether the chain is a query of
// rnapredict or a chain of a training complex.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

class Protein;

struct SiteAtom {
  std::string name;  // as the structure record names it (CA, NZ, ...)
  std::array<double, 3> xyz;
};

struct SiteResidue {
  std::string name;   // three letters, as read
  char code = 'X';    // one-letter code
  std::string label;  // "K12", "S52A": code, number and insertion code, as the library's index writes it
  std::vector<SiteAtom> atoms;  // the heavy atoms that have coordinates
};

struct SiteChain {
  std::vector<SiteResidue> res;
};

// The residues of a structure record, in its order, with the atoms it placed.
SiteChain site_chain(const Protein& p);
// A PDB text read as the query reader reads it (the first model, the typed
// heavy atoms of ATOM records); its messages are dropped.
SiteChain site_chain_from_pdb(std::string_view text);

const std::vector<std::string>& site_feature_names();
// The group of each feature, in the same order: features that are left out
// together when the evaluation asks what a kind of feature brings (a
// neighbourhood average, nb10_ or nb16_, is in the group of what it averages).
const std::vector<std::string>& site_feature_groups();
int site_feature_count();

// The features, in the order of site_feature_names(), one row per residue.
struct SiteFeatures {
  int nres = 0;
  std::vector<double> x;  // row-major: nres rows of site_feature_count() numbers
  const double* row(int i) const { return x.data() + static_cast<size_t>(i) * site_feature_count(); }
};

// Radii of the features, in angstrom.
constexpr double site_neighbour_radius = 10.0;  // neighbourhood averages, local charge, atom density
constexpr double site_hse_radius = 13.0;        // half-sphere exposure

SiteFeatures site_features(const SiteChain& chain);
// The same for a chain of an assembly: the partners' atoms cover its
// surface, so what they bury is not accessible (the chain's shape, contacts
// and charges stay its own).
SiteFeatures site_features(const SiteChain& chain, const SiteChain& partners);

// Relative solvent accessibility per residue (total, side chain), computed by
// FreeSASA with its default radii and reference areas: exposed for the
// features, and for the tests.
std::vector<std::array<double, 2>> relative_accessibility(const SiteChain& chain);
// The same with the partners' atoms present.
std::vector<std::array<double, 2>> relative_accessibility(const SiteChain& chain, const SiteChain& partners);

// Secondary structure per residue from backbone hydrogen bonds: 'H' for an
// alpha helix, 'E' for a residue in a beta bridge, '-' otherwise.
std::string backbone_structure(const SiteChain& chain);
