// Quoting of names and values: the std::quoted rendering for messages, and the one POSIX shell
// quoting used for every outside word that goes into a shell command line.
#pragma once

#include <iomanip>
#include <sstream>
#include <string>

namespace korvane {

template <typename CharT, typename Traits = std::char_traits<CharT>,
          typename Alloc = std::allocator<CharT>>
std::basic_string<CharT, Traits, Alloc> make_quoted_std(const std::basic_string<CharT, Traits, Alloc>& text,
                                                        CharT delimiter, CharT escape) {
  std::basic_ostringstream<CharT, Traits, Alloc> stream;
  stream << std::quoted(text, delimiter, escape);
  return stream.str();
}

template <typename CharT, typename Traits, typename Alloc>
std::basic_string<CharT, Traits, Alloc> as_quoted(const std::basic_string<CharT, Traits, Alloc>& text,
                                                  CharT delimiter, CharT escape) {
  return make_quoted_std(text, delimiter, escape);
}

template <typename CharT, typename Traits, typename Alloc>
std::basic_string<CharT, Traits, Alloc> as_quoted_single(const std::basic_string<CharT, Traits, Alloc>& text) {
  return as_quoted(text, CharT('\''), CharT('\\'));
}

// A name as messages show it: in double quotes, with double quotes and backslashes escaped.
inline std::string double_quoted(const std::string& text) { return as_quoted(text, '"', '\\'); }

// One word for a POSIX shell, whatever it holds: single quotes, an embedded ' written as '\''.
// This is what command lines use; the quoting above is only for the texts of messages.
std::string shell_quoted(const std::string& word);

// A name as krfd and the programs show it in one line of a message: backslashes, tabs, line breaks
// and other control characters escaped (\\, \t, \n, \r, \xNN), everything else as it is.
std::string with_controls_escaped(const std::string& text);

}  // namespace korvane

namespace korvane_common {

std::string single_quoted(const std::string& text);

}  // namespace korvane_common
