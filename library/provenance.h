// What a structure file says of its origin, for the library's index: the
// entry, the experimental method, the resolution and the release date, from
// the mmCIF categories or the PDB header records when the file has them.
#pragma once

#include <string>
#include <string_view>

struct EntryInfo {
  std::string entry;         // "1ASY"
  std::string method;        // "X-RAY DIFFRACTION"; several joined by ", "
  double resolution = 0;     // in angstroms; 0 when the file gives none
  std::string release_date;  // YYYY-MM-DD
};

// From mmCIF: _entry.id, _exptl.method, the resolution of _refine.ls_d_res_high,
// else _em_3d_reconstruction.resolution, else _reflns.d_resolution_high, and the
// first _pdbx_audit_revision_history.revision_date. Empty when the text does
// not parse.
EntryInfo mmcif_entry_info(std::string_view cif);
// From PDB text: HEADER's identifier, EXPDTA, REMARK 2's resolution and the
// date of the first REVDAT (revision 1, the release).
EntryInfo pdb_entry_info(std::string_view pdb);

// The index columns of the information: entry, method, resolution (two
// decimals), release date, each "-" when unknown.
std::string provenance_columns(const EntryInfo& e);
// Their header, to follow the index's other columns.
constexpr const char* provenance_header = "entry\tmethod\tresolution\trelease_date";
