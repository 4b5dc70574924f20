// The stages of a long search shown on a terminal as they run: one line on
// standard error, redrawn in place a few times a second, ended with a
// newline before any other message. When standard error is not a terminal
// nothing of it is written, so what is written there stays the same.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

// What a stage shows.
struct ProgressStage {
  std::string label;      // "aligning chain A"; the whole text when not counted
  size_t total = 0;
  bool counted = true;    // done/total; else the label alone, while it runs
  bool failures = false;  // how many failed so far
  bool eta = false;       // the time left at the rate so far
};

// "0s", "59s", "1m05s", "2h03m": whole seconds, rounded.
std::string format_duration(double seconds);
// The seconds left when done of total took elapsed; negative when nothing is
// done yet to tell the rate from.
double eta_seconds(double elapsed, size_t done, size_t total);
// The line of a stage, without the program's name: "aligning: 120/445, 2
// failed, 1m23s, about 4m10s left"; finished, no time left.
std::string progress_text(const ProgressStage& stage, size_t done, size_t failed, double elapsed, bool finished);

class Progress {
 public:
  explicit Progress(bool enabled) : enabled_(enabled) {}
  bool enabled() const { return enabled_; }

  void begin(ProgressStage stage);
  // One more done, from any thread; redraws when the last draw is old enough.
  void advance(bool failed = false);
  // Draws the stage as it ends (with a label of its outcome, when given) and
  // ends the line.
  void end(const std::string& outcome = "");
  // A message to standard error; the line, when shown, is ended first. After
  // the last message (the run ends) the stage is not drawn again.
  void message(const std::string& text, bool last = false);

 private:
  void draw(bool finished);  // with mu_ held
  void end_line();           // with mu_ held

  const bool enabled_;
  std::mutex mu_;
  ProgressStage stage_;
  bool active_ = false, shown_ = false;
  std::atomic<size_t> done_{0}, failed_{0};
  std::chrono::steady_clock::time_point start_;
  std::atomic<long long> last_draw_{0};  // steady clock ticks of the last draw
};

// The line of this process, shown when standard error is a terminal.
Progress& terminal_progress();
