// The prefilter's descriptors of a library's templates, computed once by
// rnalib and kept in LIBDIR/prefilter.bin, so that a search reads one file
// instead of every protein file. The file is versioned; one that is missing,
// of another version, older than a template's protein file or without one of
// the templates is not used and the descriptors are computed from the
// protein files instead.
#pragma once

#include <string>
#include <vector>

#include "toolkit/prefilter.h"

constexpr const char* descriptor_file_name = "prefilter.bin";

// The first Cα of every residue (columns 18-27) of the ATOM records of a PDB
// file's first model, as TMalign reads a chain; empty when it cannot be read.
CaTrace read_ca_trace(const std::string& pdb_path);

// Writes LIBDIR/prefilter.bin for every protein file of the library, through
// a temporary file renamed into place. Returns false, with why, on failure.
bool write_descriptor_file(const std::string& libdir, std::string* why);

// The descriptors of the named templates; rebuilt tells whether the file
// could not be used.
std::vector<ChainDescriptor> load_descriptors(const std::string& libdir, const std::vector<std::string>& names,
                                              bool* rebuilt);
