/*
 * Cuts CIF text into tokens and feeds them to a small state machine that builds a gemmi document.
 * Tokens keeps a position and a line count in the text; read_cif_document classes each token as
 * keyword, tag or value and adds it to the item list that items points at. Quotes and semicolons
 * stay in the tokens, so values arrive raw. Syntax errors from either part go through
 * Tokens::fail, which throws with the line where the latest token began.
 */
#include "toolkit/cif_document.h"

#include <stdexcept>

namespace cif = gemmi::cif;

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A prefix test that ignores ASCII case in the token, so word must be given in lower case:
// DATA_1abc matches data_. Callers that need the whole word also compare the size.
bool keyword(std::string_view token, std::string_view word) {
  if (token.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if ((token[i] >= 'A' && token[i] <= 'Z' ? token[i] | 0x20 : token[i]) != word[i]) return false;
  return true;
}

// Holds a view of the text and a reference to the source name, so both must outlive it, and the
// tokens handed out are views of the same text.
class Tokens {
 public:
  Tokens(std::string_view text, const std::string& source) : text_(text), source_(source) {}

  // The next token; false at the end. quoted: a quoted string or text field,
  // which is always a value, never a tag or keyword.
  bool next(std::string_view& token, bool& quoted) {
    skip();
    if (pos_ >= text_.size()) return false;
    token_line_ = line_;
    const size_t start = pos_;
    const char c = text_[pos_];
    quoted = false;
    // A semicolon opens a text field only as the first character of a line; elsewhere it is part
    // of a plain token.
    if (c == ';' && (pos_ == 0 || text_[pos_ - 1] == '\n')) {
      size_t at = pos_;
      for (;;) {
        const size_t nl = text_.find('\n', at);
        if (nl == std::string_view::npos) fail("unterminated text field");
        ++line_;
        at = nl + 1;
        if (at < text_.size() && text_[at] == ';') break;
      }
      pos_ = at + 1;
      quoted = true;
    } else if (c == '\'' || c == '"') {
      size_t at = pos_ + 1;
      for (;; ++at) {
        if (at >= text_.size() || text_[at] == '\n' || text_[at] == '\r')
          fail(c == '"' ? "unterminated \"string\"" : "unterminated 'string'");
        // A quote closes the string only before white space or the end of the text, so 'a'b' is
        // one value.
        if (text_[at] == c && (at + 1 == text_.size() || blank(text_[at + 1]))) break;
      }
      pos_ = at + 1;
      quoted = true;
    } else {
      while (pos_ < text_.size() && !blank(text_[pos_])) ++pos_;
    }
    token = text_.substr(start, pos_ - start);
    return true;
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error(source_ + ":" + std::to_string(token_line_) + ": " + what);
  }

 private:
  void skip() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (blank(c)) {
        ++pos_;
      } else if (c == '#') {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else {
        break;
      }
    }
  }
  std::string_view text_;
  const std::string& source_;
  size_t pos_ = 0;
  int line_ = 1, token_line_ = 1;
};

}  // namespace

cif::Document read_cif_document(std::string_view text, const std::string& source) {
  cif::Document doc;
  doc.source = source;
  Tokens tokens(text, source);
  enum { idle, pair_value, loop_tags, loop_values } state = idle;
  // Null until the first block header. Growing doc.blocks can move the blocks, so items is set
  // anew right after each block is added.
  std::vector<cif::Item>* items = nullptr;
  auto close_loop = [&] {
    if (state == loop_tags) tokens.fail("loop_ without values");
    if (state != loop_values) return;
    const cif::Loop& loop = items->back().loop;
    // Seven values under three tags leave a remainder of 1 and fail. The divisor is not zero,
    // since the first value of a loop is refused when there are no tags.
    if (loop.values.size() % loop.tags.size() != 0) tokens.fail("wrong number of values in the loop");
  };
  auto before_keyword = [&] {
    if (state == pair_value) tokens.fail("tag " + items->back().pair[0] + " without a value");
    close_loop();
    state = idle;
  };
  std::string_view token;
  bool quoted;
  while (tokens.next(token, quoted)) {
    if (!quoted && keyword(token, "data_")) {
      before_keyword();
      doc.blocks.emplace_back(std::string(token.substr(5)));
      if (doc.blocks.back().name.empty()) doc.blocks.back().name = "#";
      items = &doc.blocks.back().items;
    } else if (!quoted && token.size() == 7 && keyword(token, "global_")) {
      before_keyword();
      doc.blocks.emplace_back();
      items = &doc.blocks.back().items;
    } else if (!items) {
      tokens.fail("expected block header (data_)");
    } else if (!quoted && token.size() == 5 && keyword(token, "loop_")) {
      before_keyword();
      items->emplace_back(cif::LoopArg{});
      state = loop_tags;
    } else if (!quoted && keyword(token, "save_")) {
      before_keyword();
      if (token.size() > 5) {
        items->emplace_back(cif::FrameArg{std::string(token.substr(5))});
        items = &items->back().frame.items;
      } else {
        items = &doc.blocks.back().items;
      }
    } else if (!quoted && token[0] == '_') {
      // Before the first value a tag adds a column; after it, a tag ends the loop and starts a
      // pair.
      if (state == loop_tags) {
        items->back().loop.tags.emplace_back(token);
        continue;
      }
      before_keyword();
      items->emplace_back(std::string(token));
      state = pair_value;
    } else if (state == pair_value) {
      items->back().pair[1] = token;
      state = idle;
    } else if (state == loop_tags || state == loop_values) {
      if (state == loop_tags && items->back().loop.tags.empty()) tokens.fail("loop_ without tags");
      items->back().loop.values.emplace_back(token);
      state = loop_values;
    } else {
      tokens.fail("value " + std::string(token.substr(0, 40)) + " without a tag");
    }
  }
  // The end of the text is checked like a keyword, so a tag still waiting for its value or an
  // incomplete loop is an error.
  before_keyword();
  return doc;
}
