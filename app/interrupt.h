// The end of a run on SIGINT or SIGTERM: the outside programs it runs are
// killed with their process groups and waited for, every temporary file and
// directory it has named here is removed, and it exits with 128 + the signal
// (130, 143), so that an interrupted run leaves what was there before it.
#pragma once

#include <string>

// Call first in main, before any thread starts: the signals are then taken by
// a thread of their own and never interrupt the run's code.
void stop_on_signals();

// Paths removed (whole directories too) when a signal ends the run.
void remove_on_signal(const std::string& path);
void keep_on_signal(const std::string& path);

// While one is held a signal waits: for steps that must not be cut in two,
// such as putting a new output in the place of the old.
class SignalHold {
 public:
  SignalHold();
  ~SignalHold();
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;
};
