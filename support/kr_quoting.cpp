#include "kr_quoting.h"

namespace korvane {

std::string shell_quoted(const std::string& word) {
  std::string quoted = "'";
  for (const char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

}  // namespace korvane

namespace korvane_common {

std::string single_quoted(const std::string& text) { return korvane::as_quoted_single(text); }

}  // namespace korvane_common
