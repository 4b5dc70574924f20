// Many queries in one process: the library, the potential and the models
// loaded once, the queries shared out over worker threads, each predicted as
// rnapredict predicts one, and a row of figures per query.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "predict/predict.h"

// A query of a batch: its file, the name its output folder takes (the file's
// stem), the templates left out for it alone, and why it cannot be run when
// that is known before it is read (a duplicate name).
struct BatchQuery {
  std::string path;
  std::string name;
  std::vector<std::string> excludes;
  std::string error;
};

// The queries of the arguments: a structure file as given, a directory as
// its structure files (.pdb .ent .cif .mmcif, gzip or not; every other entry
// is named in notes), and the lines of the list file (a path, then, after
// tabs or blanks, prefixes of templates to leave out for that query; blank
// lines and lines starting with # skipped). A later query of a name taken
// already gets an error. Returns "" or why the arguments give no batch (a
// list file or directory that cannot be read).
std::string batch_queries(const std::vector<std::string>& args, const std::string& list_file,
                          std::vector<BatchQuery>& out, std::vector<std::string>& notes);

// What a batch row says of a query.
enum class BatchStatus { ok, earlier, failed };
const char* batch_status_name(BatchStatus s);

struct BatchRow {
  std::string query;   // the path as given
  std::string name;    // its output folder under the batch's
  size_t chains = 0, residues = 0;
  size_t with_template = 0;  // chains with a template at the threshold
  double best_tm = -1.0;     // the best TM-score at the threshold; < 0: none
  size_t predicted = 0;      // residues called binding
  double max_probability = -1.0;  // < 0: no residue
  double expected = 0.0;     // the sum of the probabilities: the expected number of binding residues
  double seconds = 0.0;      // wall time of its prediction and outputs
  BatchStatus status = BatchStatus::failed;
  std::string reason;  // why it failed
};

// The figures of a finished prediction (status ok, its time unset).
BatchRow batch_row(const Prediction& p);

// The templates left for one query: those of the library's list that start
// with none of its own prefixes; nexcluded gets how many more were left out.
std::vector<std::string> templates_for(const std::vector<std::string>& templates,
                                       const std::vector<std::string>& excludes, size_t* nexcluded);

// Predicts one query with what shared holds loaded (templates, site model,
// call trees; the potential in Edis): the query read, then run_prediction.
// Fatal errors of the query throw Fatal (DieThrows) in the caller's thread.
void predict_in_batch(const PredictOptions& o, const Prediction& shared, const BatchQuery& query, Prediction& p);

// Runs job(i) for i in [0, n) on `workers` threads, each job once, in order
// of i as threads come free; a job's Fatal (die) becomes the reason of its
// failure, which on_failed gets with i, on the thread that ran it.
void run_jobs(size_t n, int workers, const std::function<void(size_t)>& job,
              const std::function<void(size_t, const std::string&)>& on_failed);
