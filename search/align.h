// Structural alignment of query proteins onto template proteins with Debian's
// TMalign, and the alignment list that rnascore reads: per record a header
// line (query file, template path, aligned length, RMSD, TM-score normalised
// by the query) and three matrix lines " t u1 u2 u3" of the transform that
// takes the query into the template's frame.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// TMalign reads file names into 500-character fields and cuts longer ones,
// which would open another file.
constexpr size_t tmalign_max_path = 500;

// Every TMalign run is killed after this long (--tmalign-timeout): far above
// any real alignment, which takes seconds.
constexpr double default_tmalign_timeout = 600.0;
// Its output and matrix file are a few kilobytes; more is not an alignment.
constexpr size_t tmalign_max_output = size_t{4} << 20;

struct TMalignResult {
  // Fields 3-5 and the matrix as TMalign printed them, so that the list
  // carries its numbers unrounded.
  std::string aligned, rmsd, tmscore;
  std::string row[3][4];  // row k: t_k, u_k1, u_k2, u_k3
  double tm = 0.0;        // TM-score normalised by chain 1, the query
  double m[3][4] = {};    // the same matrix as numbers
  // Seq_ID=n_identical/n_aligned of the "Aligned length=" line; -1 when
  // TMalign printed none (its absence does not fail the parse).
  std::string seqid;
  double seq_id = -1.0;
  // What else TMalign prints, empty when it printed none (their absence does
  // not fail the parse): the lengths of both chains, the TM-score normalised
  // by chain 2, and the residue alignment (chain 1, marks, chain 2; '-' a gap).
  std::string len1, len2, tmscore2;
  std::string alignment[3];
};

// Parses TMalign's standard output ("Aligned length=", "TM-score= ... Chain_1")
// and the file written by its -m option. On failure, why says what was missing.
bool parse_tmalign_output(std::string_view out, TMalignResult& r, std::string* why);
bool parse_tmalign_matrix(std::string_view text, TMalignResult& r, std::string* why);

// The four lines of a record.
std::string alignment_record(const std::string& query_name, const std::string& template_field,
                             const TMalignResult& r);

// Aligns query (chain 1) onto template (chain 2); the matrix goes through the
// private file matrix_path, removed first so that a stale one is never read.
// A run that exits non-zero, is killed, takes longer than timeout seconds,
// writes more than tmalign_max_output or output without the numbers fails,
// with why.
bool run_tmalign(const std::string& query, const std::string& templ, const std::string& matrix_path,
                 TMalignResult& r, std::string* why, double timeout = default_tmalign_timeout);

// "" when every coordinate of the ATOM and HETATM records of a PDB text is a
// finite number that PDB columns can hold; else what is wrong and on which
// line ("a coordinate that is not a finite number (line 5: "nan")"): TMalign
// never returns on such a structure, or only at its timeout.
std::string unalignable_coordinates(std::string_view pdb_text);

struct AlignTask {
  std::string query_name;   // field 1, as named
  std::string query_path;
  std::string template_field;  // field 2
  std::string template_path;
};

struct AlignOutcome {
  bool ok = false;
  std::string record;   // the four lines, when ok
  std::string message;  // why not, when !ok
};

// Aligns one task; matrix_path is a scratch file of the calling worker.
using Aligner = std::function<AlignOutcome(const AlignTask&, const std::string& matrix_path)>;
AlignOutcome tmalign_task(const AlignTask& t, const std::string& matrix_path,
                          double timeout = default_tmalign_timeout);

// Runs every task on nthreads workers and hands each outcome to emit strictly
// in task order, from the calling thread, as soon as it and all before it are
// done; emit returns false to stop (tasks under way are finished, no new one
// starts). progress (may be empty) is called from the calling thread after
// each emitted outcome with the number done so far.
void align_all(const std::vector<AlignTask>& tasks, int nthreads, const Aligner& align,
               const std::function<bool(const AlignTask&, const AlignOutcome&)>& emit,
               const std::function<void(size_t done)>& progress = {});

// The residues TMalign counts in a PDB file, bounded from both sides. It
// counts the ATOM records of CA atoms from the first one to the next TER or
// END record (END, ENDMDL), other chains included when no TER parts them,
// and of the alternate locations of one residue the first. lower counts the
// same, taking a record without coordinates or an alternate location of the
// residue number before for none; upper counts every CA and C3' record of
// ATOM and HETATM in the file. A file that cannot be read gives 0 and
// SIZE_MAX: it bounds nothing.
struct TMalignLength {
  size_t lower = 0, upper = 0;
};
TMalignLength tmalign_length(const std::string& path);

// The residues TMalign reads from a PDB file, line by line in file order, by
// the rule of tmalign_length's lower bound: each is one position of its
// residue alignment.
class TMalignResidues {
 public:
  // Whether the line is the CA record of a residue TMalign reads.
  bool take(std::string_view line);

 private:
  bool counting_ = true, started_ = false;
  std::string before_;  // number and insertion code of the last CA taken
};

// Whether a template of at most template_upper residues can never reach the
// TM-score threshold against a query of at least query_lower: the TM-score
// normalised by the query is at most template / query length, and TMalign
// prints it to five decimals, so the ratio must be below threshold - 0.000005.
bool too_short_for_threshold(size_t query_lower, size_t template_upper);
// The same for the TM-score tm.
bool too_short_for(size_t query_lower, size_t template_upper, double tm);
// The fewest residues a template needs not to be too short for such a query
// at the TM-score tm.
size_t shortest_template_aligned(size_t query_lower, double tm);

// The tasks whose template may reach the threshold, in their order; the
// number left out goes to nskipped. Each file is read once.
std::vector<AlignTask> drop_short_templates(const std::vector<AlignTask>& tasks, size_t* nskipped);

// Whether a name can stand as a field of the list, which is split at white
// space: not empty, no white space (lines are read whole, so any length).
bool list_field_ok(std::string_view name);

// What rnaalign does: the alignment list of queries against every template
// of a library, on standard output.
struct AlignListOptions {
  std::string libdir;
  std::string querydir;
  std::vector<std::string> names;  // queries in querydir; none: every structure file of it
  int nthreads = 1;
  double tmalign_timeout = default_tmalign_timeout;
  bool exhaustive = false;  // also align the pairs whose template is too short to reach the threshold
};

// Writes the list in the order of query and then template name, whatever the
// number of threads. Unless exhaustive, pairs whose template is too short to
// reach the threshold are not aligned and get no record (counted on standard
// error). A failed alignment is reported and left out, and when every one
// fails the exit status is 1; a missing TMalign, library or named query, or a
// query with a coordinate that is not a finite number, is fatal (exit status
// 1) before any alignment. Returns the exit status.
int write_alignment_list(const AlignListOptions& o);
