// Alternate locations as the tools read them: one conformer per atom, the
// one of the highest occupancy, the first of those on a tie (as the common
// structure libraries and viewers keep them). The structure record alone
// would keep the last one listed, whatever its occupancy.
#pragma once

#include <string>
#include <string_view>

// The text without the ATOM and HETATM records of conformers that are not
// kept; the kept ones stay as they are, altloc letter included. *ndropped
// counts the records left out. A text without alternate locations comes
// back unchanged.
std::string one_conformer_text(std::string_view text, int* ndropped);
