#include "app/cli.h"

#include <gemmi/version.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "app/spawn.h"
#include "app/program.h"

namespace {

// A value the option's own check refused; its message is the whole reason.
struct BadValue : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The name an option goes by in messages: its short name when it has one.
std::string shown_name(const std::string& names) {
  std::string first = names.substr(0, names.find(','));
  for (size_t at = 0; at != std::string::npos;) {
    const size_t comma = names.find(',', at);
    const std::string n = names.substr(at, comma == std::string::npos ? comma : comma - at);
    if (n.size() == 2 && n[0] == '-') return n;
    at = comma == std::string::npos ? comma : comma + 1;
  }
  return first;
}

bool whole_number(const std::string& text, long lo, long hi, long* v) {
  char* end;
  errno = 0;
  *v = strtol(text.c_str(), &end, 10);
  return !text.empty() && *end == '\0' && errno == 0 && *v >= lo && *v <= hi;
}

// "-j, --jobs N" for the help's left column.
std::string option_label(const CLI::Option* o) {
  std::string s;
  for (const std::string& n : o->get_snames()) s += (s.empty() ? "-" : ", -") + n;
  s = s.empty() ? "    " : s + ", ";
  std::string l;
  for (const std::string& n : o->get_lnames()) l += (l.empty() ? "--" : ", --") + n;
  if (l.empty() && s.size() > 2) s.resize(s.size() - 2);
  s += l;
  if (o->get_type_size_max() > 0 && !o->get_type_name().empty()) s += " " + o->get_type_name();
  return s;
}

void append_row(std::string& out, const std::string& label, const std::string& text) {
  constexpr size_t column = 24;
  out += "  " + label;
  if (label.size() + 2 < column) out.append(column - label.size() - 2, ' ');
  else out += "  ";
  out += text + "\n";
}

// The reason in CLI11's message, reworded where CLI11 says it in its own terms.
std::string reason(const CLI::App& app, const CLI::ParseError& e) {
  const std::string what = e.what();
  // An unknown option comes first, whatever CLI11 checked before it.
  const std::vector<std::string> rest = app.remaining();
  for (const std::string& a : rest)
    if (a.size() > 1 && a[0] == '-') return "unknown option " + a;
  if (dynamic_cast<const CLI::ExtrasError*>(&e) && !rest.empty()) return "unexpected operand " + rest.front();
  if (dynamic_cast<const CLI::RequiredError*>(&e)) {
    const std::string tail = " is required";
    if (what.size() > tail.size() && what.compare(what.size() - tail.size(), tail.size(), tail) == 0) {
      const std::string name = what.substr(0, what.size() - tail.size());
      return name[0] == '-' ? "the option " + name + " is required" : "missing operand " + name;
    }
  }
  if (dynamic_cast<const CLI::ExcludesError*>(&e)) {
    const size_t at = what.find(" excludes ");
    if (at != std::string::npos)
      return what.substr(0, at) + " and " + what.substr(at + 10) + " cannot be given together";
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) && what.size() > 8 &&
      what.compare(what.size() - 8, 8, " missing") == 0)
    return what.substr(0, what.find(':')) + " needs a value";
  return what;
}

}  // namespace

CommandLine::CommandLine(ProgramInfo info) : info_(std::move(info)), app_(info_.purpose, info_.name) {
  set_program_name(info_.name);
  // A later value of an option replaces an earlier one, as with most tools.
  app_.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app_.set_help_flag("-h,--help", "print this help and exit");
  app_.set_version_flag("--version", [this] { return version(); }, "print the versions and exit");
}

CLI::Option* CommandLine::add_count(const std::string& names, int& value, int lo, int hi,
                                    const std::string& description) {
  const std::string shown = shown_name(names);
  return app_
      .add_option_function<std::string>(
          names,
          [&value, shown, lo, hi](const std::string& text) {
            long v;
            if (!whole_number(text, lo, hi, &v))
              throw BadValue(shown + " takes a whole number from " + std::to_string(lo) + " to " +
                             std::to_string(hi) + ", not \"" + text + "\"");
            value = static_cast<int>(v);
          },
          description)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
      ->type_name("N")
      ->default_str(std::to_string(value));
}

CLI::Option* CommandLine::add_number(const std::string& names, double& value, double lo, double hi,
                                     const std::string& description) {
  const std::string shown = shown_name(names);
  char text[64];
  snprintf(text, sizeof text, "%g", value);
  return app_
      .add_option_function<std::string>(
          names,
          [&value, shown, lo, hi](const std::string& s) {
            char* end;
            errno = 0;
            const double v = strtod(s.c_str(), &end);
            if (s.empty() || *end != '\0' || errno != 0 || !(v >= lo && v <= hi)) {
              char buf[160];
              snprintf(buf, sizeof buf, " takes a number from %g to %g, not \"", lo, hi);
              throw BadValue(shown + buf + s + "\"");
            }
            value = v;
          },
          description)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
      ->type_name("F")
      ->default_str(text);
}

CLI::Option* CommandLine::add_jobs(int& jobs) {
  jobs = std::min(available_cores(), max_jobs);
  return add_count("-j,--jobs", jobs, 1, max_jobs, "threads to run on")
      ->default_str("the cores available, " + std::to_string(jobs));
}

void CommandLine::parse(int argc, char** argv) {
  try {
    app_.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    fputs(help().c_str(), stdout);
    exit(finish_output());
  } catch (const CLI::CallForVersion& e) {
    fputs(e.what(), stdout);
    exit(finish_output());
  } catch (const CLI::ParseError& e) {
    usage_error(reason(app_, e));
  } catch (const BadValue& e) {
    usage_error(e.what());
  }
}

void CommandLine::usage_error(const std::string& what) const {
  fprintf(stderr, "%s: %s\nTry '%s --help'.\n", info_.name.c_str(), what.c_str(), info_.name.c_str());
  exit(2);
}

std::string CommandLine::help() const {
  std::string out = "Usage: " + info_.usage + "\n" + info_.purpose + "\n";
  const std::vector<const CLI::Option*> operands =
      app_.get_options([](const CLI::Option* o) { return o->get_positional(); });
  if (!operands.empty()) {
    out += "\nOperands:\n";
    for (const CLI::Option* o : operands) {
      std::string text = o->get_description();
      if (!o->get_default_str().empty()) text += " (default: " + o->get_default_str() + ")";
      append_row(out, o->get_name() + (o->get_items_expected_max() > 1 ? "..." : ""), text);
    }
  }
  out += "\nOptions:\n";
  // The program's own options, then --help and --version.
  auto is_own = [](const CLI::Option* o) {
    const std::vector<std::string>& l = o->get_lnames();
    return !(l.size() == 1 && (l[0] == "help" || l[0] == "version"));
  };
  for (bool own : {true, false})
    for (const CLI::Option* o : app_.get_options([&](const CLI::Option* o) { return !o->get_positional() && is_own(o) == own; })) {
      std::string text = o->get_description();
      if (!o->get_default_str().empty()) text += " (default: " + o->get_default_str() + ")";
      append_row(out, option_label(o), text);
    }
  return out + "\nStandard output: " + info_.output + "\n";
}

std::string CommandLine::version() const {
  std::string out = info_.name + " (rnascore) " + project_version() + ", commit " + project_commit() + "\n";
  if (info_.reports & reports_tmalign) out += tmalign_version() + "\n";
  if (info_.reports & reports_gemmi) out += "gemmi " GEMMI_VERSION " (library)\n";
  return out;
}
