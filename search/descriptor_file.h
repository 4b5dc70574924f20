// The prefilter's descriptors of a library's templates, computed once by
// rnalib and kept in LIBDIR/prefilter.bin, so that a search reads one file
// instead of every protein file. The file is laid out to be mapped into
// memory as it is (one section each of names, states, words and traces, in
// the machine's byte order): a search reads the words of every template but
// the traces of the few it scores, and loading costs no copy. It is
// versioned and checksummed; one that is missing, not a regular file, of
// another version or layout, not of the content its checksum says, without
// one of the templates or made from a protein file whose content has changed
// since (a checksum per template) is not used and the descriptors are
// computed from the protein files instead.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "formats/ca_trace.h"
#include "search/prefilter.h"

constexpr const char* descriptor_file_name = "prefilter.bin";

// Writes LIBDIR/prefilter.bin for every protein file of the library (read on
// nthreads threads), through a temporary file renamed into place. Returns
// false, with why, on failure.
bool write_descriptor_file(const std::string& libdir, std::string* why, int nthreads = 1);

// The file brought to the library's protein files as they are now: the
// templates named in changed (written or removed) and those the file lacks
// are described from their protein files, every other is taken from the
// file as it stands, whose entries keep the checksum of what they were
// described from. The same bytes as write_descriptor_file when the file was
// current for the others; without a usable file, every template is
// described.
bool update_descriptor_file(const std::string& libdir, const std::set<std::string>& changed, std::string* why,
                            int nthreads = 1);

// The descriptors of some of a library's templates, in the order asked for,
// and the word weights of those templates.
class TemplateDescriptors {
 public:
  TemplateDescriptors();
  ~TemplateDescriptors();
  TemplateDescriptors(TemplateDescriptors&&) noexcept;
  TemplateDescriptors& operator=(TemplateDescriptors&&) noexcept;

  std::vector<ChainView> chains;
  WordWeights weights{};
  bool rebuilt = false;  // the file could not be used
  struct Mapping;

 private:
  friend TemplateDescriptors load_descriptors(const std::string&, const std::vector<std::string>&, int);
  std::unique_ptr<Mapping> mapping_;
  std::vector<ChainDescriptor> owned_;
};

// From the file when it is current, else from the protein files (described
// on nthreads threads).
TemplateDescriptors load_descriptors(const std::string& libdir, const std::vector<std::string>& names,
                                     int nthreads = 1);
