// A query of several protein chains modelled as one assembly: its chains
// mapped onto different protein chains of one template complex through each
// chain's own alignment, the mapping kept only where the template's
// arrangement agrees with the query's, and the whole assembly moved by one
// superposition of every mapped chain's aligned residues.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "search/superpose.h"

struct Hit;
struct Prediction;
struct Query;
struct SiteChain;
class TempPdbFile;

// One query chain's alignment onto one template chain, as the mapping sees
// it: the Cα atoms of its aligned pairs, query and template side by side.
struct ChainAlignment {
  int chain = 0;           // the query chain (its place among the query's chains)
  size_t hit = 0;          // the hit it comes from, in the caller's list for that chain
  std::string templ;       // the template chain
  std::string entry;       // the complex the template chain comes from
  double tm = 0.0;         // TMalign's TM-score, normalised by the query chain
  int length = 0;          // the query chain's residues as TMalign counts them (TM-score's normalisation)
  RigidMotion motion;      // TMalign's: the query chain onto the template chain
  std::vector<Point> query, templ_ca;  // per aligned pair
  std::vector<char> close;             // per pair: TMalign marks it closer than 5 A
};

// TMalign's distance scale d0 of a chain of so many residues.
double tm_d0(int length);
// The TM-score of aligned pairs (query onto template) under a motion,
// normalised by a chain of length residues.
double pairs_tm(const std::vector<Point>& query, const std::vector<Point>& templ, const RigidMotion& motion,
                int length);

// The one motion of an assembly: the least-squares superposition of the
// close pairs of every part (all its pairs where a part has fewer than
// three close ones), refined twice on the pairs it brings within 5 A (while
// at least three are). Null parts are skipped.
RigidMotion joint_superposition(const std::vector<const ChainAlignment*>& parts);

// The rules a mapping must meet. Every chain's alignment must reach
// min_partner_tm, where a template starts to count as evidence, and one of
// them min_anchor_tm, where a template gets a model of its own. Under the
// joint motion each chain keeps at least min_kept of its own TM-score: a
// residue displaced by d0 scores half, so a chain that keeps half lies, on
// the whole, within the TM-score's own distance scale of where its own
// superposition puts it; a partner in another arrangement keeps far less.
struct AssemblyRules {
  double min_anchor_tm = 0.0;   // tm_threshold by default (set by the caller)
  double min_partner_tm = 0.0;  // weak_tm by default
  double min_kept = 0.5;
  size_t per_chain = 3;  // of each query chain, its best alignments onto an entry's chains that are tried
};

// One chain of an assembly.
struct AssemblyChain {
  int chain = 0;
  size_t hit = 0;
  std::string templ;
  double own_tm = 0.0;    // pairs_tm under the chain's own motion
  double joint_tm = 0.0;  // pairs_tm under the assembly's
  double kept() const { return own_tm > 0.0 ? joint_tm / own_tm : 0.0; }
};

// An assembly: query chains on template chains of one complex, in the
// order of the query's chains, and the one motion that moves them all.
struct Assembly {
  std::string entry;
  std::vector<AssemblyChain> chains;
  RigidMotion motion;
  // Of the model of every mapped chain beside the complex's RNA (score_assembly).
  double energy = 0.0;
  int clash_pairs = 0, contact_pairs = 0, nbinding = 0;
  double score = 0.0;  // its rank: the sum of its chains' combined ranking scores that are finite
  std::string name;    // "assembly_1_2EZ6", by its rank
};

// The best mapping of each complex among the alignments given (any query
// chains, any template chains): at least two query chains, each on a
// different chain of the complex, every chain meeting the rules under the
// joint motion. Of a complex the mapping of the most chains is kept, then
// that of the highest summed joint TM-score. Best first by the same order,
// ties by the complex's name.
std::vector<Assembly> map_assemblies(const std::vector<ChainAlignment>& alignments, const AssemblyRules& rules);

// The complex a library's template comes from: its index row's entry, else
// its source file, else its name up to the last '_'.
std::map<std::string, std::string> template_entries(const std::string& libdir, const std::vector<std::string>& names);

// The assemblies of a query of several chains from each chain's hits
// (hits[k] for chain k; those below weak_tm, derived ones and those without
// residue alignment are not tried); an assembly whose RNA cannot be read is
// left out with a message. Messages go to standard error.
std::vector<Assembly> query_assemblies(const Prediction& p, const std::string& libdir,
                                       const std::vector<std::vector<Hit>>& hits);

// The hit of one chain of an assembly: the chain's own alignment onto its
// template chain, moved by the assembly's motion; index: the assembly's place.
Hit assembly_hit(const Assembly& a, const Hit& own, int index);

// The query of an assembly's chains alone: the residues of the mapped
// chains, in the query's order.
void assembly_query(const Prediction& p, const Assembly& a, Query& part);

// The RNA of an assembly's complex: the one file when the mapped chains'
// RNA files hold the same text (rnalib writes each chain's complex whole),
// else their records once each (by atom, residue and chain), written to
// copy. Returns the path to read, "" with why when a file cannot be read.
std::string assembly_rna(const std::string& libdir, const Assembly& a, TempPdbFile& copy, std::string* why);

// Builds the model of every mapped chain beside the RNA and fills the
// assembly's energy, clashes and interface; false, with why, when it
// cannot be built.
bool score_assembly(const Prediction& p, const std::string& libdir, Assembly& a, std::string* why);

// The hits chain k takes from the assemblies, each its part of one, scored
// as score_hits scores (never relieved: the motion is the assembly's);
// hits: the chain's as query_assemblies was given them.
std::vector<Hit> assembly_hits(const Prediction& p, size_t k, const std::vector<Hit>& hits, const std::string& libdir,
                               const std::vector<double>& structure);

// Once every chain's hits are ranked (combined scores given): each
// assembly's score, their order by it (the hits' places follow), their
// names, and each whole model scored (score_assembly); fatal when one
// cannot be built.
void rank_assemblies(Prediction& p, const std::string& libdir);

// The other chains of the query beside chain k, as the structure features
// take them: what they cover is no free surface.
SiteChain partner_chains(const Prediction& p, size_t k);
