// The outputs of rnapredict over many queries: one output folder per query
// under the batch's folder, each put in place only when complete, and the
// batch table (batch.tsv, batch.json) of every query's figures and status.
#pragma once

#include <string>
#include <vector>

#include "predict/batch.h"
#include "predict/predict.h"

// A row as batch.tsv holds it (no newline), and its header line.
std::string batch_tsv_header();
std::string batch_tsv_line(const BatchRow& r);
// The figures of a line of batch_tsv_line back into r (query, name, status
// and reason kept); false when the line is not one.
bool parse_batch_line(const std::string& line, BatchRow& r);

// batch.tsv and batch.json in dir, each written beside and renamed into
// place; fatal when one cannot be written.
void write_batch_table(const std::string& dir, const std::vector<BatchRow>& rows);

// Runs the queries into o.outdir: a new or empty folder, or an earlier
// batch's (its mark .rnapredict-batch), locked for the run. A query whose
// folder holds a complete output of an earlier run, with its row, is not run
// again (status earlier) unless o.force; the others are predicted on the
// threads of o.nthreads, each into a scratch folder that is renamed into
// place when its last file is written. One failed query is reported on
// standard error and in its row, and the others go on. Returns the rows in
// the order of the queries.
std::vector<BatchRow> run_batch(const PredictOptions& o, const Prediction& shared,
                                const std::vector<BatchQuery>& queries);
