// The chain TMalign reads from a PDB file: per residue (columns 18-27 of the
// ATOM records of the first model) its first CA. The prefilter's descriptors
// and the groups of near-identical templates both read it, so that they agree
// on which residues a chain has.
#pragma once

#include <array>
#include <string>
#include <vector>

using CaTrace = std::vector<std::array<double, 3>>;

struct ChainTrace {
  std::string sequence;  // one letter per residue of ca
  CaTrace ca;
};

// Empty when the file cannot be read. A CA whose coordinate fields (columns
// 31-38, 39-46, 47-54) do not each hold one finite number is no CA: its
// residue is taken from its next CA record, if any.
ChainTrace read_chain_trace(const std::string& pdb_path);

// The trace alone.
CaTrace read_ca_trace(const std::string& pdb_path);
