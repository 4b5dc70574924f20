// The library's derived files (prefilter.bin, groups.tsv) record the
// checksum of every template's protein file they were made from, so that a
// template changed behind them is never searched by stale descriptors. Read
// on every query, that is every protein file of the library read whole: at
// 10,000 templates more than the search itself. A file whose stamp (device,
// inode, size, modification and change times to the nanosecond) is the one
// its checksum was taken at is not read again: within a process, and across
// processes through LIBDIR/checksums.cache, which rnalib writes. A change
// time cannot be set back by the tools that copy files (cp -p, rsync -a,
// tar), and a file that moves to another inode has no stamp recorded, so a
// changed file is always read again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr const char* checksum_cache_name = "checksums.cache";

// The checksum64 of a template file's content, from the memo when its stamp
// matches; false when it cannot be read.
bool template_checksum(const std::string& path, std::uint64_t* sum);

// Takes LIBDIR/checksums.cache into the memo, once per library and process;
// a missing, damaged or foreign cache is no fault (the files are read).
void load_checksum_cache(const std::string& libdir);

// The text of LIBDIR/checksums.cache for the library's protein files
// (protein/NAME.pdb of each name), taken at their stamps as they are now: a
// version line, a line per file (device, inode, size, modification and
// change times in ns, checksum, name), and the checksum of the lines before.
// Files that cannot be read are left out.
std::string checksum_cache_text(const std::string& libdir, const std::vector<std::string>& names);
