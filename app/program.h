// What every tool's messages and --version share: the program's name, the
// project's version and commit, TMalign's version, and the check of standard
// output at the end. Apart from the command line itself, so that the units
// that only name the program need not parse CLI11.
#pragma once

#include <string>

// The program's name for messages ("" until a CommandLine is made or it is set).
const std::string& program_name();
void set_program_name(std::string name);

// The project's version and the commit it was built from ("unknown" without git).
const char* project_version();
const char* project_commit();

// "TMalign 20190822", "TMalign (version not reported)" or "TMalign not
// installed ...", from TMalign -v (or TMalign alone where -v says nothing).
std::string tmalign_version();

// Flushes standard output; a failed write is reported with the program's name
// and gives exit status 1. Programs return it from main.
int finish_output();

// The number of cores this process may run on.
int available_cores();
