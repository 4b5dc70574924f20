#include "library/provenance.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gemmi/cif.hpp>

#include "common/text.h"

namespace {

// Tabs and control characters would break the index's rows.
std::string field_text(std::string_view s) {
  std::string out(trim(s));
  for (char& ch : out)
    if (static_cast<unsigned char>(ch) < 32 || ch == 127) ch = ' ';
  return out;
}

double positive_number(const std::string& s) {
  char* end = nullptr;
  const double v = strtod(s.c_str(), &end);
  return end != s.c_str() && v > 0 && v < 1000 ? v : 0;
}

bool digits(std::string_view s) {
  for (char ch : s)
    if (!std::isdigit(static_cast<unsigned char>(ch))) return false;
  return !s.empty();
}

// A date of the form YYYY-MM-DD, else "".
std::string iso_date(std::string_view s) {
  s = trim(s);
  if (s.size() < 10) return "";
  for (size_t i = 0; i < 10; ++i)
    if ((i == 4 || i == 7) ? s[i] != '-' : !std::isdigit(static_cast<unsigned char>(s[i]))) return "";
  return std::string(s.substr(0, 10));
}

}  // namespace

EntryInfo mmcif_entry_info(std::string_view cif_text) {
  namespace cif = gemmi::cif;
  EntryInfo e;
  try {
    cif::Document doc = cif::read_memory(cif_text.data(), cif_text.size(), "entry");
    if (doc.blocks.empty()) return e;
    cif::Block& b = doc.blocks[0];
    auto first = [&](const char* tag) -> std::string {
      cif::Column col = b.find_values(tag);
      for (const std::string& v : col)
        if (!cif::is_null(v)) return cif::as_string(v);
      return "";
    };
    e.entry = field_text(first("_entry.id"));
    for (const std::string& v : b.find_values("_exptl.method"))
      if (!cif::is_null(v)) e.method += (e.method.empty() ? "" : ", ") + field_text(cif::as_string(v));
    for (const char* tag : {"_refine.ls_d_res_high", "_em_3d_reconstruction.resolution", "_reflns.d_resolution_high"})
      if ((e.resolution = positive_number(first(tag))) > 0) break;
    e.release_date = iso_date(first("_pdbx_audit_revision_history.revision_date"));
  } catch (const std::exception&) {
    return EntryInfo{};
  }
  return e;
}

EntryInfo pdb_entry_info(std::string_view text) {
  static const char* const months[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                       "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  EntryInfo e;
  bool dated = false;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = chomp(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (starts_with(line, "ATOM") || starts_with(line, "HETATM") || starts_with(line, "MODEL")) break;
    if (starts_with(line, "HEADER") && line.size() >= 66) {
      e.entry = field_text(line.substr(62, 4));
    } else if (starts_with(line, "EXPDTA") && line.size() > 10) {
      const std::string m = field_text(line.substr(10));
      e.method += (e.method.empty() || line.substr(8, 2) == "  " ? "" : " ") + m;
    } else if (starts_with(line, "REMARK   2 RESOLUTION.")) {
      e.resolution = positive_number(std::string(line.substr(22)));
    } else if (!dated && starts_with(line, "REVDAT") && line.size() >= 22 && trim(line.substr(7, 3)) == "1") {
      // DD-MMM-YY: the PDB's first entries are of the 1970s.
      const std::string_view d = line.substr(13, 9);
      for (int m = 0; m < 12; ++m)
        if (d.substr(3, 3) == months[m] && d[2] == '-' && d[6] == '-' && digits(d.substr(0, 2)) &&
            digits(d.substr(7, 2))) {
          const int yy = atoi(std::string(d.substr(7, 2)).c_str());
          char buf[32];
          snprintf(buf, sizeof buf, "%04d-%02d-%.2s", yy >= 70 ? 1900 + yy : 2000 + yy, m + 1, d.data());
          e.release_date = buf;
          dated = true;
        }
    }
  }
  return e;
}

std::string provenance_columns(const EntryInfo& e) {
  auto or_dash = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
  char res[32] = "-";
  if (e.resolution > 0) snprintf(res, sizeof res, "%.2f", e.resolution);
  return or_dash(e.entry) + "\t" + or_dash(e.method) + "\t" + res + "\t" + or_dash(e.release_date);
}
