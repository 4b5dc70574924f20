#include "formats/conformers.h"

#include <map>
#include <vector>

#include "common/text.h"
#include "formats/pdb_record.h"

namespace {

bool is_record(std::string_view line) { return starts_with(line, "ATOM  ") || starts_with(line, "HETATM"); }

char altloc_of(std::string_view line) { return line.size() > 16 ? line[16] : ' '; }

// The atom a conformer is of: the record name, the atom name (columns
// 13-16) and the residue (columns 18-27); not the serial number, not the
// altloc.
std::string atom_key(std::string_view line) {
  std::string padded(line.substr(0, std::min<size_t>(27, line.size())));
  padded.resize(27, ' ');
  return padded.substr(0, 6) + padded.substr(12, 4) + padded.substr(17, 10);
}

}  // namespace

std::string one_conformer_text(std::string_view text, int* ndropped) {
  if (ndropped) *ndropped = 0;
  struct Best {
    size_t line = 0;
    double occupancy = 0;
  };
  std::map<std::string, Best> best;
  std::vector<std::string_view> lines;
  bool any = false;
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    const std::string_view line = text.substr(at, end - at);
    at = end;
    const std::string_view bare = chomp(line);
    if (is_record(bare) && altloc_of(bare) != ' ') {
      any = true;
      PdbRecord r;
      const double occupancy = parse_pdb_record(bare, r) && r.have_occupancy ? r.occupancy : 1.0;
      const auto [it, fresh] = best.try_emplace(atom_key(bare), Best{lines.size(), occupancy});
      if (!fresh && occupancy > it->second.occupancy) it->second = Best{lines.size(), occupancy};
    }
    lines.push_back(line);
  }
  if (!any) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view bare = chomp(lines[i]);
    if (is_record(bare) && altloc_of(bare) != ' ' && best[atom_key(bare)].line != i) {
      if (ndropped) ++*ndropped;
      continue;
    }
    out += lines[i];
  }
  return out;
}
