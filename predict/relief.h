// A rigid model of a real interface places its RNA a little off, and a
// model built on another protein's RNA runs into side chains the template
// did not have. The relief moves the query rigidly, by small rotations about
// its interface and small translations, to a pose where its heavy atoms stay
// clear of the RNA's while the interface it had is kept. The scorer is not
// touched: the relieved pose is scored as any model is.
#pragma once

#include "scoring/molecule.h"
#include "search/align.h"

// How far the relief may move the query, and what it trades: each clash
// pair (closer than clash_pair_distance) costs clash_cost energy units, and
// a pose may keep no fewer than keep_share of the model's interface contacts
// (pairs within contact_distance). Chosen, not fitted: the moves are those a
// rigid superposition is off by on the shared complexes (an RMSD of 1-3 A
// between a query and its template), the cost one that no favourable pair
// energy of the potential outweighs.
struct ReliefLimits {
  double max_shift = 3.0;   // A, of the interface centre
  double max_turn = 10.0;   // degrees, about it
  double clash_cost = 5.0;
  double keep_share = 0.5;
};

// A rigid motion of the query in the template's frame, and what it did.
struct Relief {
  bool moved = false;
  double shift = 0.0, turn = 0.0;  // A and degrees
  double motion[3][4] = {{0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};  // as TMalignResult::m
  int clash_pairs_before = 0, clash_pairs_after = 0;
};

// The relief of a built model (query residues [0, nquery), then the RNA),
// by pattern search over the six degrees of freedom from the pose given;
// the model's coordinates are left as they were. Not moved when the model
// has no clash pair or no pose within the limits has fewer.
Relief relieve(Molecule& model, int nquery, const ReliefLimits& limits = {});

// The alignment's transform followed by the relief's motion.
void compose_relief(TMalignResult& aln, const Relief& r);
