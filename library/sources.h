// Where the PDB entries of a library come from: identifiers (given, listed in
// a file, or asked of the search service), the file server's URL pattern,
// and a local copy of the PDB in its divided layout. An identifier is checked
// before it names a URL or a file, so no list and no server answer can make
// a path outside the cache or the library.
#pragma once

#include <string>
#include <string_view>
#include <vector>

constexpr const char* default_pdb_url = "https://files.rcsb.org/download/{ID}.cif.gz";
constexpr const char* default_search_url = "https://search.rcsb.org/rcsbsearch/v2/query";

// Four characters: a digit, then three letters or digits.
bool valid_pdb_id(std::string_view id);
// The identifier in upper case (the PDB's own spelling).
std::string upper_id(std::string_view id);

// pattern with {ID} as the upper-case identifier and {id} as the lower-case
// one; "" when pattern names neither.
std::string entry_url(const std::string& pattern, const std::string& id);

// The identifiers of a list file: the first field (up to a blank, a comma or
// a tab) of every line that is neither empty nor a '#' comment; a header
// line "PDB ID,..." is passed over. Fatal, with the line, on one that is not
// an identifier.
std::vector<std::string> read_id_list(const std::string& path);

// The query of the search service for every entry with both a protein and an
// RNA polymer entity.
std::string protein_rna_query();
// The entry identifiers of the search service's answer; false, with why,
// when the answer is not one, names something that is not an identifier, or
// lists fewer entries than its total_count.
bool parse_search_answer(std::string_view json, std::vector<std::string>& ids, std::string* why);

// One structure file of a local copy of the PDB.
struct MirrorEntry {
  std::string id;    // upper case
  std::string path;
};

// The entries of a local copy of the PDB in its divided layout: DIR/ab/1abc.cif.gz
// (mmCIF) or DIR/ab/pdb1abc.ent.gz (PDB format), where ab are the middle two
// characters of the identifier; DIR may also be the folder that holds mmCIF/
// or pdb/. Sorted by identifier; an entry in both formats is taken as mmCIF.
// Fatal when DIR cannot be read.
std::vector<MirrorEntry> scan_mirror(const std::string& dir);
