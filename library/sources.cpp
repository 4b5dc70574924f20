#include "library/sources.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "app/program.h"
#include "types/restype.h"
#include "common/text.h"

namespace fs = std::filesystem;

bool valid_pdb_id(std::string_view id) {
  if (id.size() != 4 || !std::isdigit(static_cast<unsigned char>(id[0]))) return false;
  return std::all_of(id.begin() + 1, id.end(), [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) != 0 && static_cast<unsigned char>(ch) < 128;
  });
}

std::string upper_id(std::string_view id) {
  std::string s(id);
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

std::string entry_url(const std::string& pattern, const std::string& id) {
  std::string lower = id;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string out;
  bool named = false;
  for (size_t i = 0; i < pattern.size();) {
    if (pattern.compare(i, 4, "{ID}") == 0) {
      out += upper_id(id), i += 4, named = true;
    } else if (pattern.compare(i, 4, "{id}") == 0) {
      out += lower, i += 4, named = true;
    } else {
      out += pattern[i++];
    }
  }
  return named ? out : "";
}

std::vector<std::string> read_id_list(const std::string& path) {
  const char* prog = program_name().c_str();
  FILE* f = fopen(path.c_str(), "r");
  if (!f) die("%s: cannot read the list %s: %s\n", prog, path.c_str(), strerror(errno));
  std::vector<std::string> ids;
  std::string line;
  int lineno = 0;
  while (read_line(f, line)) {
    ++lineno;
    const std::string_view l = trim(chomp(line));
    if (l.empty() || l[0] == '#') continue;
    const std::string_view id = l.substr(0, l.find_first_of(" \t,"));
    if (lineno == 1 && starts_with(l, "PDB ID")) continue;
    if (!valid_pdb_id(id)) {
      fclose(f);
      die("%s: %s: line %d: '%.*s' is not a PDB identifier (4 characters: a digit, then 3 letters or digits)\n",
          prog, path.c_str(), lineno, static_cast<int>(std::min<size_t>(l.size(), 40)), l.data());
    }
    ids.push_back(upper_id(id));
  }
  const bool bad = ferror(f);
  fclose(f);
  if (bad) die("%s: cannot read the list %s: %s\n", prog, path.c_str(), strerror(errno));
  return ids;
}

std::string protein_rna_query() {
  auto count = [](const char* attribute) {
    return std::string(R"({"type":"terminal","service":"text","parameters":{"attribute":")") + attribute +
           R"(","operator":"greater","value":0}})";
  };
  return R"({"query":{"type":"group","logical_operator":"and","nodes":[)" +
         count("rcsb_entry_info.polymer_entity_count_protein") + "," +
         count("rcsb_entry_info.polymer_entity_count_RNA") +
         R"(]},"return_type":"entry","request_options":{"return_all_hits":true}})";
}

bool parse_search_answer(std::string_view json, std::vector<std::string>& ids, std::string* why) {
  ids.clear();
  auto fail = [&](const std::string& reason) {
    if (why) *why = reason;
    ids.clear();
    return false;
  };
  // The answer's shape is fixed: a result_set of objects, each with its
  // "identifier" string. Only those strings are read, and each must be an
  // identifier, so an odd answer cannot name anything else.
  const size_t set = json.find("\"result_set\"");
  if (set == std::string_view::npos) {
    if (json.find("\"total_count\"") != std::string_view::npos || trim(json).empty())
      return true;  // an answer with no hits
    return fail("not an answer of the search service (no result_set)");
  }
  const std::string_view key = "\"identifier\"";
  for (size_t at = json.find(key, set); at != std::string_view::npos; at = json.find(key, at)) {
    at += key.size();
    while (at < json.size() && (json[at] == ' ' || json[at] == ':' || json[at] == '\n' || json[at] == '\t')) ++at;
    if (at >= json.size() || json[at] != '"') return fail("an identifier that is not a string");
    const size_t end = json.find('"', at + 1);
    if (end == std::string_view::npos) return fail("an answer that ends inside a string");
    const std::string_view id = json.substr(at + 1, end - at - 1);
    if (!valid_pdb_id(id)) {
      std::string reason(id.substr(0, 40));
      reason.insert(0, 1, '\'');
      reason += "' is not a PDB identifier";
      return fail(reason);
    }
    ids.push_back(upper_id(id));
    at = end + 1;
  }
  // A page of a longer answer would lose the rest without a word.
  if (const size_t total = json.find("\"total_count\""); total != std::string_view::npos) {
    const size_t digits = json.find_first_of("0123456789", total);
    const long long n = digits == std::string_view::npos ? 0 : atoll(std::string(json.substr(digits, 18)).c_str());
    if (n > static_cast<long long>(ids.size()))
      return fail("the answer lists " + std::to_string(ids.size()) + " of its " + std::to_string(n) + " entries");
  }
  return true;
}

namespace {

// The identifier of a file name of the divided layout, "" for any other name.
std::string mirror_id(const std::string& name, bool* mmcif) {
  std::string_view n = name;
  if (n.size() == 11 && n.substr(4) == ".cif.gz") {
    *mmcif = true;
    n = n.substr(0, 4);
  } else if (n.size() == 14 && starts_with(n, "pdb") && n.substr(7) == ".ent.gz") {
    *mmcif = false;
    n = n.substr(3, 4);
  } else {
    return "";
  }
  return valid_pdb_id(n) ? upper_id(n) : "";
}

}  // namespace

std::vector<MirrorEntry> scan_mirror(const std::string& dir) {
  const char* prog = program_name().c_str();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) die("%s: the mirror %s is not a directory\n", prog, dir.c_str());
  std::vector<std::string> roots;
  for (const char* sub : {"mmCIF", "pdb"})
    if (fs::is_directory(fs::path(dir) / sub, ec)) roots.push_back((fs::path(dir) / sub).string());
  if (roots.empty()) roots.push_back(dir);
  std::map<std::string, MirrorEntry> by_id;
  std::map<std::string, bool> is_cif;
  for (const std::string& root : roots) {
    fs::directory_iterator it(root, ec), end;
    if (ec) die("%s: cannot read the mirror %s: %s\n", prog, root.c_str(), ec.message().c_str());
    for (; it != end; it.increment(ec)) {
      const std::string sub = it->path().filename().string();
      if (sub.size() != 2 || !it->is_directory(ec)) continue;
      fs::directory_iterator jt(it->path(), ec);
      if (ec) die("%s: cannot read the mirror %s: %s\n", prog, it->path().c_str(), ec.message().c_str());
      for (; jt != end; jt.increment(ec)) {
        bool mmcif = false;
        const std::string id = mirror_id(jt->path().filename().string(), &mmcif);
        // The folder is named by the middle of the identifier; a file elsewhere is not one of the layout.
        if (id.empty() || upper_id(sub) != id.substr(1, 2) || !jt->is_regular_file(ec)) continue;
        auto [at, fresh] = by_id.try_emplace(id, MirrorEntry{id, jt->path().string()});
        if (fresh || (mmcif && !is_cif[id])) at->second.path = jt->path().string();
        is_cif[id] = is_cif[id] || mmcif;
      }
      if (ec) die("%s: cannot read the mirror %s: %s\n", prog, it->path().c_str(), ec.message().c_str());
    }
    if (ec) die("%s: cannot read the mirror %s: %s\n", prog, root.c_str(), ec.message().c_str());
  }
  std::vector<MirrorEntry> out;
  out.reserve(by_id.size());
  for (auto& [id, e] : by_id) out.push_back(std::move(e));
  return out;
}
