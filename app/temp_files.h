// The temporaries a run keeps in TMPDIR (copies of queries, TMalign's matrix
// files), named so that a later run can tell those of a run that was killed
// (SIGKILL, a lost machine) from those of one still under way, and remove
// them.
#pragma once

#include <string>
#include <string_view>

// A mkdtemp or mkstemps template for a temporary of this process:
// "TMPDIR/rna.<pid namespace>.<pid>.<what>.XXXXXX<suffix>". The first call of
// a process removes what dead processes of this user and pid namespace left
// under such names.
std::string temp_template(std::string_view what, std::string_view suffix = "");

// Removes, in dir, the temporaries of this user that processes no longer
// alive left (as temp_template names them); returns how many went.
int remove_stale_temporaries(const std::string& dir);
