// The record loop of rnascore: each alignment record whose TM-score reaches
// 0.401 becomes one complex model (query protein, template RNA, protein moved
// into the template's frame) and one output line with its interface energy.
#pragma once

#include <cstdio>
#include <string>

// Minimum TM-score of an alignment record that is scored.
constexpr double tm_threshold = 0.401;

// Reads the alignment list from its open stream (listname names it in
// messages) to its end and writes "template TM-score energy" lines to out.
// The type library and Edis must be loaded. rnatpl and qpdbdir are directory
// prefixes with their trailing slash. A query that cannot be opened or holds
// no residue of the type library is reported and its record skipped.
// Conditions that end the run, such as a
// query that holds RNA or a malformed record, go through die; the lines
// written before stay written.
void scorelist(FILE* list, const std::string& listname, const std::string& rnatpl,
               const std::string& qpdbdir, FILE* out);
