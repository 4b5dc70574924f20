#include "common/escape.h"

#include <cstdio>

namespace {

// The length of the UTF-8 sequence at p (1 to 4), or 0 when the bytes there
// are not one: overlong forms, surrogates and code points above U+10FFFF
// are not.
size_t utf8_length(const unsigned char* p, size_t n) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
  if (c >= 0xc2 && c <= 0xdf) len = 2;
  else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (n < len || p[1] < lo || p[1] > hi) return 0;
  for (size_t k = 2; k < len; ++k)
    if (p[k] < 0x80 || p[k] > 0xbf) return 0;
  return len;
}

// Copies s with its valid UTF-8 sequences whole, and hands every other byte
// to escape with whether it stands alone as ASCII.
template <class F>
void escape_bytes(std::string_view s, std::string& out, F escape) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    const size_t len = utf8_length(p + i, s.size() - i);
    if (len > 1) {
      out.append(s.substr(i, len));
      i += len;
      continue;
    }
    escape(p[i++], len == 1, out);
  }
}

void append_hex(std::string& out, const char* format, unsigned char c) {
  char buf[8];
  snprintf(buf, sizeof buf, format, c);
  out += buf;
}

}  // namespace

std::string json_string(const std::string& s) {
  std::string out = "\"";
  escape_bytes(s, out, [](unsigned char c, bool ascii, std::string& o) {
    switch (c) {
      case '"': o += "\\\""; break;
      case '\\': o += "\\\\"; break;
      case '\b': o += "\\b"; break;
      case '\f': o += "\\f"; break;
      case '\n': o += "\\n"; break;
      case '\r': o += "\\r"; break;
      case '\t': o += "\\t"; break;
      default:
        // A byte that is no UTF-8 stands for the character of its value.
        if (c < 0x20 || c == 0x7f || !ascii) append_hex(o, "\\u%04x", c);
        else o += static_cast<char>(c);
    }
  });
  return out + "\"";
}

std::string escape_name(std::string_view s) {
  std::string out;
  escape_bytes(s, out, [](unsigned char c, bool ascii, std::string& o) {
    switch (c) {
      case '\\': o += "\\\\"; break;
      case '\n': o += "\\n"; break;
      case '\r': o += "\\r"; break;
      case '\t': o += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f || !ascii) append_hex(o, "\\x%02x", c);
        else o += static_cast<char>(c);
    }
  });
  return out;
}
