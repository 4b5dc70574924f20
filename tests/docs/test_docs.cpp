// The pages of docs/programs/ against the programs themselves: every option
// a program's --help lists is in the options table of its page, and every
// option of that table is one --help lists, so that neither drifts from the
// other. Only the option names are compared, not their wording or defaults,
// which are the page's to explain.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "testutil.h"

namespace fs = std::filesystem;

namespace {

struct Program {
  std::string name, path;
};

// "name=path,name=path" as the build gives it.
std::vector<Program> programs(const std::string& list) {
  std::vector<Program> out;
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    const std::string item = list.substr(at, end - at);
    const size_t eq = item.find('=');
    if (eq != std::string::npos) out.push_back({item.substr(0, eq), item.substr(eq + 1)});
    at = end + 1;
  }
  return out;
}

std::string page_path(const std::string& page) { return std::string(RNA_DOCS_DIR) + "programs/" + page + ".md"; }
std::string page_name(const std::string& page) { return "docs/programs/" + page + ".md"; }

// -x or --word: the shape of an option name.
bool is_option(const std::string& t) {
  if (t.size() < 2 || t[0] != '-') return false;
  const size_t start = t[1] == '-' ? 2 : 1;
  if (start >= t.size() || !isalnum(static_cast<unsigned char>(t[start]))) return false;
  for (size_t k = start; k < t.size(); ++k)
    if (!isalnum(static_cast<unsigned char>(t[k])) && t[k] != '-') return false;
  return start == 2 || t.size() == 2;
}

std::vector<std::string> words(const std::string& s, const std::string& separators) {
  std::vector<std::string> out;
  std::string w;
  for (char c : s + separators.substr(0, 1)) {
    if (separators.find(c) != std::string::npos) {
      if (!w.empty()) out.push_back(w);
      w.clear();
    } else {
      w += c;
    }
  }
  return out;
}

// The option names of a help text: the leading "-j, --jobs N" of each
// indented line that begins with a dash, up to the first word that is no
// option. Every section counts, so options put in a group of their own do too.
std::set<std::string> help_options(const std::string& help) {
  std::set<std::string> out;
  for (const std::string& line : lines_of(help)) {
    if (line.rfind("  ", 0) != 0) continue;
    const size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos || line[first] != '-') continue;
    for (std::string w : words(line.substr(first), " ,")) {
      w = w.substr(0, w.find('='));
      if (!is_option(w)) break;
      out.insert(w);
    }
  }
  return out;
}

// The first cell of a table row; a pipe escaped as \| stays in the cell.
std::string first_cell(const std::string& row) {
  std::string cell;
  for (size_t k = 1; k < row.size(); ++k) {
    if (row[k] == '|' && row[k - 1] != '\\') break;
    cell += row[k];
  }
  return cell;
}

// The option names in the first column of the table under "## Options",
// inside backticks.
std::set<std::string> page_options(const std::string& md) {
  std::set<std::string> out;
  bool in = false;
  for (const std::string& line : lines_of(md)) {
    if (line.rfind("## ", 0) == 0) in = line == "## Options";
    if (!in || line.empty() || line[0] != '|') continue;
    const std::string cell = first_cell(line);
    size_t at = 0;
    for (size_t open; (open = cell.find('`', at)) != std::string::npos;) {
      const size_t close = cell.find('`', open + 1);
      if (close == std::string::npos) break;
      for (std::string w : words(cell.substr(open + 1, close - open - 1), " ,")) {
        w = w.substr(0, w.find('='));
        if (is_option(w)) out.insert(w);
      }
      at = close + 1;
    }
  }
  return out;
}

}  // namespace

TEST(Docs, EveryToolsPageListsTheOptionsOfItsHelp) {
  const std::vector<Program> tools = programs(RNA_DOC_TOOLS);
  ASSERT_FALSE(tools.empty());
  for (const Program& p : tools) {
    SCOPED_TRACE(p.name);
    const std::string page = page_name(p.name);
    ASSERT_TRUE(fs::exists(page_path(p.name))) << p.name << " has no page: " << page << " is missing";
    std::string help;
    ASSERT_EQ(run(q(p.path) + " --help", &help), 0) << p.name << " --help failed";
    const std::set<std::string> in_help = help_options(help);
    const std::set<std::string> in_page = page_options(read_file(page_path(p.name)));
    ASSERT_FALSE(in_help.empty()) << p.name << " --help lists no option:\n" << help;
    for (const std::string& o : in_help)
      EXPECT_TRUE(in_page.count(o)) << p.name << " --help lists " << o << ", which the options table of " << page
                                    << " lacks";
    for (const std::string& o : in_page)
      EXPECT_TRUE(in_help.count(o)) << "the options table of " << page << " lists " << o << ", which " << p.name
                                    << " --help lacks";
  }
}

// rnascore and bindres print a fixed usage line and take no options: their
// pages name every operand of that line and list no option.
TEST(Docs, FixedUsagePagesNameTheOperands) {
  for (const Program& p : programs(RNA_DOC_FIXED)) {
    SCOPED_TRACE(p.name);
    const std::string page = page_name(p.name);
    ASSERT_TRUE(fs::exists(page_path(p.name))) << p.name << " has no page: " << page << " is missing";
    const std::string md = read_file(page_path(p.name));
    std::string err;
    ASSERT_EQ(run(q(p.path) + " </dev/null", nullptr, &err), 1);
    const std::string usage = err.substr(0, err.find('\n'));
    ASSERT_EQ(usage.rfind("Usage", 0), 0u) << err;
    std::vector<std::string> operands;
    for (const std::string& w : words(usage, " ,:"))
      if (w != "Usage" && w.find('/') == std::string::npos && w != p.name) operands.push_back(w);
    EXPECT_FALSE(operands.empty()) << usage;
    for (const std::string& o : operands)
      EXPECT_NE(md.find("`" + o + "`"), std::string::npos)
          << "the usage of " << p.name << " names " << o << ", which " << page << " does not";
    for (const std::string& o : page_options(md))
      EXPECT_TRUE(false) << p.name << " takes no option, but " << page << " lists " << o;
  }
}

// One section per evaluation program built, none for a program that is not.
TEST(Docs, EvalPageHasASectionPerProgram) {
  const std::vector<Program> evals = programs(RNA_DOC_EVALS);
  if (evals.empty()) GTEST_SKIP() << "the evaluations are not built";
  const std::string page = page_name("eval");
  const std::string md = read_file(page_path("eval"));
  std::set<std::string> sections;
  for (const std::string& line : lines_of(md))
    if (line.rfind("## ", 0) == 0) sections.insert(line.substr(3));
  std::set<std::string> built;
  for (const Program& p : evals) {
    built.insert(p.name);
    EXPECT_TRUE(sections.count(p.name)) << "eval/" << p.name << " has no section \"## " << p.name << "\" in " << page;
  }
  for (const std::string& s : sections)
    EXPECT_TRUE(built.count(s)) << page << " has a section \"## " << s << "\", but no evaluation of that name is built";
}

// Every page belongs to a program and the README links it.
TEST(Docs, EveryPageIsAProgramsAndLinked) {
  std::set<std::string> names = {"eval"};
  for (const char* list : {RNA_DOC_TOOLS, RNA_DOC_FIXED})
    for (const Program& p : programs(list)) names.insert(p.name);
  const std::string readme = read_file(RNA_README);
  for (const auto& e : fs::directory_iterator(std::string(RNA_DOCS_DIR) + "programs")) {
    if (e.path().extension() != ".md") continue;
    const std::string name = e.path().stem().string();
    const std::string page = page_name(name);
    EXPECT_TRUE(names.count(name)) << page << " describes no program the build makes";
    EXPECT_NE(readme.find("(" + page + ")"), std::string::npos) << "README.md does not link " << page;
  }
}

// The parsers above on the shapes they must take apart.
TEST(Docs, OptionNamesAreTakenFromHelpAndTables) {
  const std::string help =
      "Usage: x [-j N] Q\n\nOperands:\n  Q    the query\n\nOptions:\n"
      "  -j, --jobs N          threads (default: the cores available, 4)\n"
      "      --rank tm|energy|combined  how (default: combined)\n"
      "      --flag            a flag --not-this\n"
      "  -h, --help            print this help and exit\n\n"
      "Tuning:\n      --grouped X       in a group of its own\n\n"
      "Standard output: --nor-this\n";
  EXPECT_EQ(help_options(help), (std::set<std::string>{"-j", "--jobs", "--rank", "--flag", "-h", "--help", "--grouped"}));
  const std::string md =
      "# x\n\n## Synopsis\n\n| operand | meaning |\n|---|---|\n| `--not-options` | here |\n\n## Options\n\n"
      "| option | meaning |\n|---|---|\n| `-j N`, `--jobs N` | threads `--not-this` |\n"
      "| `--rank tm\\|energy\\|combined` | how |\n| `--opt=V` | value |\n\n## Example\n\n| `--nor-this` | |\n";
  EXPECT_EQ(page_options(md), (std::set<std::string>{"-j", "--jobs", "--rank", "--opt"}));
}
