// Every learned file of a library fitted again on the library's own
// complexes, by the recipes of the bundled ones: the pair potential (its
// contact counts, DNA of old names counted as RNA as the bundled file was
// counted), the structure-based site predictor, and the call model, fitted
// on each chain's leave-one-out evidence with the structure predictor's
// out-of-fold probabilities over homology folds from TMalign's table between
// the chains. They go to LIBDIR/models/ with a note of what they were
// trained on, which rnapredict -l LIBDIR then takes.
#pragma once
#include <string>
#include <vector>

struct RetrainOptions {
  std::string libdir;
  std::vector<std::string> excludes;  // PDB entries left out of every fit
  std::vector<std::string> exclude_lists;  // files of entries, one a line
  std::string table;  // TMalign's table between the library's chains ("": none)
  std::string cache;  // the rows the table lacks, aligned here and reused
  bool align = true;  // align the pairs the table and the cache lack
  int nthreads = 1;
};

// Fits the three files and installs them in LIBDIR/models/ whole: a
// failure, or an interruption, leaves whatever was there before. The fits'
// out-of-fold tables go to standard output, progress to standard error;
// fatal, with the reason, on bad input.
int retrain_library(const RetrainOptions& o);
