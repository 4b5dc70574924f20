// Paths and file times, as every tool names and compares its files.
#pragma once

#include <ctime>
#include <string>

// dir joined with name by one slash.
std::string join_path(const std::string& dir, const std::string& name);

// The stem of a complex's file name: the last path component without ".gz"
// and without its last extension; "stdin" for "-", standard input.
std::string file_stem(const std::string& path);

// The files rnalib derives from a library's templates (prefilter.bin,
// groups.tsv) are stale when a template's file is newer: its modification
// time, false when it cannot be read, and which of two times is earlier.
bool mtime_of(const std::string& path, timespec* t);
bool older(const timespec& a, const timespec& b);
