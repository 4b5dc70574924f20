// TMalign's results between the protein chains of a library, one row per
// ordered pair (query, template), tab-separated, in the columns of the shared
// table: names, lengths, aligned length, RMSD, sequence identity, TM-scores
// normalised by either chain, the twelve numbers of the transform that moves
// the query onto the template, and the three lines of the residue alignment
// where the TM-score normalised by the query reaches 0.30.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "search/align.h"

// Rows whose template has fewer residues than this share of the query's are
// not made: the TM-score normalised by the query cannot reach it.
constexpr double table_min_tm = 0.30;
// Whether a table holds the pair: a template of at least that share of the
// query's residues (as TMalign counts them).
inline bool table_holds(size_t query_len, size_t template_len) {
  return static_cast<double>(template_len) >= table_min_tm * static_cast<double>(query_len);
}

struct PairRow {
  std::string query, templ;
  int query_len = 0, template_len = 0;
  bool failed = false;  // TMalign could not align the pair
  TMalignResult aln;    // as run_tmalign fills it (tm = normalised by the query)
  double tm_template = 0.0;
};

// The header line of a table.
extern const char* const table_header;

// One line of a table, without its end.
std::string format_row(const PairRow& r);
// A line of a table; false when it is not one.
bool parse_row(const std::string& line, PairRow& r);

// Calls f on every row of a table (plain or gzip); false, with why, when it
// cannot be read or a line is not a row. A last line without its end (a run
// stopped while writing) is not a row and is ignored.
bool read_table(const std::string& path, const std::function<void(PairRow&&)>& f, std::string* why);

// The query names listed in a file, one per line.
std::set<std::string> read_name_list(const std::string& path);

// Where the evaluations keep the rows they align themselves, outside the
// repository: $XDG_CACHE_HOME, else ~/.cache, under rnatools/.
std::string default_tmalign_cache();

// Cuts a file back to its last complete line (a run killed while writing
// leaves part of one); a missing file is fine.
bool drop_partial_last_line(const std::string& path, std::string* why);

// Every row of the table and of the cache (a missing cache, and a table
// named "", are empty), by (query, template); fatal, with why, when one
// cannot be read.
using PairTable = std::map<std::pair<std::string, std::string>, PairRow>;
PairTable load_pairs(const std::string& table, const std::string& cache);

// Chains that share more than this sequence identity (TMalign's identical /
// aligned, either way round) are homologs.
constexpr double homolog_seqid = 0.30;
// Whether a row of the table makes its two chains homologs.
inline bool homolog_pair(const PairRow& r) { return !r.failed && r.aln.seq_id > homolog_seqid; }

// Cross-validation folds of chains (PDB id and chain, as the library names
// them): chains of one PDB entry, and homologs, always share a fold, so that
// nothing fitted on a fold's complement was learnt on a homolog of one of
// its chains. Groups go to the folds largest first, each to the fold that is
// smallest so far (ties: the lower fold); names in byte order break ties, so
// the folds depend only on the names and the table. Returns the fold of
// each chain, in the order given.
std::vector<int> homology_folds(const std::vector<std::string>& chains, const PairTable& pairs, int nfolds);

// The homology groups behind the folds: chains joined by a shared PDB entry
// or by homology, directly or through others. Returns a group number for each
// chain, in the order given: the index of the group's first chain.
std::vector<int> homology_groups(const std::vector<std::string>& chains, const PairTable& pairs);

// The PDB entry of a chain name: the part before its last '_'.
std::string entry_of(const std::string& chain);
