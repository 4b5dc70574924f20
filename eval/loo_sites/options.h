// loo_sites' command line, over the options of the leave-one-out.
#pragma once

#include "training/call/run_options.h"

namespace loo_sites {

// Parses the command line; a usage error exits 2, --help and --version 0.
Options parse_options(int argc, char** argv);

}  // namespace loo_sites
