#include "app/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "app/program.h"

namespace {

// A few redraws a second: often enough to look alive, rarely enough to cost nothing.
constexpr std::chrono::milliseconds redraw_every{250};

long long ticks_now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

}  // namespace

std::string format_duration(double seconds) {
  const long long s = seconds > 0.0 && std::isfinite(seconds) ? std::llround(seconds) : 0;
  char buf[32];
  if (s < 60)
    snprintf(buf, sizeof buf, "%llds", s);
  else if (s < 3600)
    snprintf(buf, sizeof buf, "%lldm%02llds", s / 60, s % 60);
  else
    snprintf(buf, sizeof buf, "%lldh%02lldm", s / 3600, s / 60 % 60);
  return buf;
}

double eta_seconds(double elapsed, size_t done, size_t total) {
  if (done >= total) return 0.0;
  if (done == 0 || !(elapsed > 0.0)) return -1.0;
  return elapsed * static_cast<double>(total - done) / static_cast<double>(done);
}

std::string progress_text(const ProgressStage& stage, size_t done, size_t failed, double elapsed, bool finished) {
  std::string s = stage.label;
  if (stage.counted) {
    s += ": " + std::to_string(done) + "/" + std::to_string(stage.total);
    if (stage.failures) s += ", " + std::to_string(failed) + " failed";
  }
  s += ", " + format_duration(elapsed);
  if (stage.counted && stage.eta && !finished) {
    const double left = eta_seconds(elapsed, done, stage.total);
    if (left > 0.0) s += ", about " + format_duration(left) + " left";
  }
  return s;
}

void Progress::begin(ProgressStage stage) {
  if (!enabled_) return;
  std::lock_guard<std::mutex> lock(mu_);
  end_line();
  stage_ = std::move(stage);
  done_ = 0;
  failed_ = 0;
  start_ = std::chrono::steady_clock::now();
  active_ = true;
  draw(false);
}

void Progress::advance(bool failed) {
  if (!enabled_) return;
  ++done_;
  if (failed) ++failed_;
  const long long every = std::chrono::duration_cast<std::chrono::steady_clock::duration>(redraw_every).count();
  if (ticks_now() - last_draw_.load(std::memory_order_relaxed) < every) return;
  std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
  if (lock.owns_lock() && active_) draw(false);
}

void Progress::end(const std::string& outcome) {
  if (!enabled_) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (!active_) return;
  if (!outcome.empty()) {
    stage_.label = outcome;
    stage_.counted = false;
  }
  draw(true);
  end_line();
  active_ = false;
}

void Progress::message(const std::string& text, bool last) {
  if (!enabled_) {
    fputs(text.c_str(), stderr);
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  end_line();
  fputs(text.c_str(), stderr);
  if (last) active_ = false;
}

void Progress::draw(bool finished) {
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  std::string text = program_name() + ": " + progress_text(stage_, done_, failed_, elapsed, finished);
  // A line wider than the terminal would wrap, and '\r' would redraw only its end.
  winsize ws{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 && text.size() >= ws.ws_col)
    text.resize(ws.ws_col - 1u);
  fputs(("\r" + text + "\033[K").c_str(), stderr);
  shown_ = true;
  last_draw_.store(ticks_now(), std::memory_order_relaxed);
}

void Progress::end_line() {
  if (shown_) fputc('\n', stderr);
  shown_ = false;
}

Progress& terminal_progress() {
  static Progress progress(isatty(STDERR_FILENO) != 0);
  return progress;
}
