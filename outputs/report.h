// The outputs of rnapredict: each file of OUTDIR from one function, written
// into a scratch directory beside OUTDIR that takes its place only when all
// of them are written, and the short table on standard output. A file that
// cannot be written is fatal.
#pragma once

#include <string>

#include "predict/predict.h"

// OUTDIR and where its outputs are made.
struct OutputDir {
  std::string path;     // OUTDIR, without a trailing slash
  std::string parent;   // the directory that holds it
  std::string scratch;  // made by make_scratch
  bool exists = false;  // an OUTDIR to replace
};

// Takes the lock beside OUTDIR (.NAME.lock, held to the end of the run; a
// second run into OUTDIR stops with a message) and checks that OUTDIR can be
// written: a new directory, an empty one, or with force a provable earlier
// output of rnapredict (its mark .rnapredict-output names every file in it).
// A symbolic link to a directory stands for that directory. Fatal otherwise.
OutputDir check_output_dir(const std::string& outdir, bool force);
// "" when dir is provably an earlier output of rnapredict (its mark names
// every file in it, each a plain file), else why not.
std::string why_not_an_output(const std::string& dir);
// Makes the scratch directory; any exit before install_output removes it.
void make_scratch(OutputDir& d);
// Puts the scratch directory in OUTDIR's place, the old OUTDIR removed, when
// the old one is still what check_output_dir found; a signal waits for it.
void install_output(OutputDir& d);

// One function per output file, written into dir. For a query of several
// chains each table gives the chain of each row first, and notes the chains
// without a template.
void write_summary_tsv(const std::string& dir, const Prediction& p);
void write_scored_tsv(const std::string& dir, const Prediction& p);
// residues.tsv: a row per residue of the query, chain by chain: its names,
// the binding probability and call, and the evidence they rest on.
void write_residues_tsv(const std::string& dir, const Prediction& p);
// The best models of each chain; model 1 of each carries the probabilities
// of its chain's residues in the B-factor column of the query's atoms.
void write_models(const std::string& dir, const PredictOptions& o, const Prediction& p);
void write_summary_json(const std::string& dir, const PredictOptions& o, const Prediction& p);
// The "provenance" object of summary.json: versions, TORVE_ALPHA/BETA as
// used, the date (UTC) and the absolute paths of the inputs.
std::string provenance_json(const PredictOptions& o);
// .rnapredict-output, the mark that lets --force replace OUTDIR: written
// last, it names every file of dir.
void write_marker(const std::string& dir);
// view.pml and the scores plot are of the best models: nothing without one.
void write_view_pml(const std::string& dir, const PredictOptions& o, const Prediction& p);
// scores.gp, and scores.png drawn from it by gnuplot (scores_TAG.gp and
// scores_TAG.png per chain with a model, for a query of several); without
// gnuplot, or when it fails, the picture is left out with a message.
void draw_scores_plot(const std::string& dir, const PredictOptions& o, const Prediction& p);

// All of the above.
void write_outputs(const std::string& dir, const PredictOptions& o, const Prediction& p);

// The short table (or the line that no template reaches the threshold), on
// standard output; for a query of several chains, with the chain first and
// a row for each chain without a template.
void print_table(const PredictOptions& o, const Prediction& p);
