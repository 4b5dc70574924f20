// The pair-potential file as the tools first look at it: its shape checked
// before the loader, whose message for another file ("Error, <its first
// line>") names neither the program nor the file.
#pragma once

#include <string>

// "" when the file begins as a pair-potential file does (a block header with
// a colon, then a row of a count per atom kind); else why not, naming it:
// "FILE is not a pair-potential file (line N: ...)", or "cannot read the
// potential FILE: reason".
std::string potential_shape_error(const std::string& path);
