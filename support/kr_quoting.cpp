/*
 * Renders text in three ways: shell_quoted wraps a word for a POSIX shell, with_controls_escaped
 * makes a one-line message form, and single_quoted forwards to std::quoted with single quotes.
 */
#include "kr_quoting.h"

namespace korvane {

std::string shell_quoted(const std::string& word) {
  std::string quoted = "'";
  for (const char c : word) {
    if (c == '\'') {
      // Closes the quote, adds an escaped quote, then reopens: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string with_controls_escaped(const std::string& text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      // High nibble then low: byte 0x07 gives \x07.
      out += hex[byte >> 4];
      out += hex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace korvane

namespace korvane_common {

// The quote is backslash-escaped, so this is not shell quoting.
std::string single_quoted(const std::string& text) { return korvane::as_quoted_single(text); }

}  // namespace korvane_common
