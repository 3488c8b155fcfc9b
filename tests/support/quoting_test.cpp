// Quoting: the std::quoted rendering used in messages, and the POSIX shell quoting of words put
// into command lines, proven against /bin/sh.
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "harness.h"
#include "kr_quoting.h"

namespace {

// Each case pairs a text with its expected message forms; a single single_quoted field checks both
// as_quoted_single and single_quoted, so those two must give the same result for every text.
struct QuoteCase {
  std::string text;
  std::string double_quoted;  // as_quoted(text, '"', '\\')
  std::string single_quoted;  // as_quoted_single(text), single_quoted(text)
};

TEST(Quoting, MessageQuotingEscapesDelimiterAndEscapeOnly) {
  const QuoteCase cases[] = {
      {"", R"("")", "''"},
      {"plain name", R"("plain name")", "'plain name'"},
      {R"(say "hi")", R"("say \"hi\"")", R"('say "hi"')"},
      {R"(C:\dir\)", R"("C:\\dir\\")", R"('C:\\dir\\')"},
      {"it's", R"("it's")", R"('it\'s')"},
      {"line\nbreak", "\"line\nbreak\"", "'line\nbreak'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(korvane::as_quoted(c.text, '"', '\\'), c.double_quoted) << c.text;
    EXPECT_EQ(korvane::as_quoted_single(c.text), c.single_quoted) << c.text;
    EXPECT_EQ(korvane_common::single_quoted(c.text), c.single_quoted) << c.text;
  }
}

// The arguments are text, delimiter, escape: with '|' and '#', "a|b#c" becomes |a#|b##c|, where
// the inner '|' and the '#' are each prefixed by '#'. The wide-string overload follows the same
// rule.
TEST(Quoting, MessageQuotingWorksForOtherCharactersAndWideStrings) {
  EXPECT_EQ(korvane::make_quoted_std(std::string("a|b#c"), '|', '#'), "|a#|b##c|");
  EXPECT_EQ(korvane::as_quoted(std::wstring(LR"(a"b\)"), L'"', L'\\'), LR"("a\"b\\")");
}

// single_quoted is for messages: a shell keeps its backslashes, so it is no shell quoting.
TEST(Quoting, SingleQuotedIsNotShellQuoting) {
  // single_quoted gives 'a\\b' with the backslash doubled. Inside single quotes a shell keeps
  // backslashes, so printf prints both of them.
  const auto result = kr_test::run_shell("printf %s " + korvane_common::single_quoted(R"(a\b)"));
  EXPECT_EQ(result.out, R"(a\\b)");
}

// Apostrophes become '\'', which closes the quote, adds an escaped apostrophe and reopens it.
// Backslash, double quotes and $ are left as they are, since nothing is special inside single
// quotes. An empty word gives '' so it still counts as one argument.
TEST(ShellQuoted, ExactForm) {
  EXPECT_EQ(korvane::shell_quoted(""), "''");
  EXPECT_EQ(korvane::shell_quoted("it's"), R"('it'\''s')");
  EXPECT_EQ(korvane::shell_quoted(R"(a\b "c" $d)"), R"('a\b "c" $d')");
}

// Runs the shell in the temporary directory, so a touch MARK from a word that escaped its quoting
// lands where the final check looks.
kr_test::ProcessOptions in_dir(const kr_test::TempDir& dir) {
  kr_test::ProcessOptions options;
  options.cwd = dir.path();
  return options;
}

// These words, left unquoted, would run a command, redirect, split on blanks, expand variables, a
// glob or a tilde, look like an option, or start a comment.
const std::vector<std::string> hostile_words = {
    "",
    "plain",
    "it's",
    "'",
    "''",
    R"("double")",
    "$(touch MARK)",
    "`touch MARK`",
    "a; touch MARK",
    "a && touch MARK",
    "a | touch MARK",
    "> MARK",
    "two  blanks ",
    " leading",
    "tab\there",
    "line\nbreak",
    "trailing newline\n",
    R"(back\slash)",
    R"(trailing\)",
    R"(\'mixed'\"quotes"\)",
    "$HOME ${PATH} $1 $$",
    "*",
    "~",
    "-n",
    "#comment",
    "!bang",
};

// Every word reaches the program exactly, as one argument, and nothing in it runs.
TEST(ShellQuoted, WordsRoundTripThroughTheShell) {
  // First each word is sent alone with %s, so the output must equal the word byte for byte.
  const kr_test::TempDir dir;
  for (const auto& word : hostile_words) {
    const auto result = kr_test::run_shell("printf %s " + korvane::shell_quoted(word), in_dir(dir));
    EXPECT_EQ(result.exit_code, 0) << word << result.err;
    EXPECT_EQ(result.out, word);
  }
  // Then all the words go on one command line. printf reuses its format for each argument, so a
  // word that split or vanished would shift the <> markers; the empty word must show as <>.
  std::string line = "printf '<%s>'";
  std::string expected;
  for (const auto& word : hostile_words) {
    line += " " + korvane::shell_quoted(word);
    expected += "<" + word + ">";
  }
  const auto together = kr_test::run_shell(line, in_dir(dir));
  EXPECT_EQ(together.out, expected);
  // Checked after both runs: no word, alone or among the others, may have created the file.
  EXPECT_FALSE(boost::filesystem::exists(dir / "MARK")) << "a quoted word ran a command";
}

}  // namespace
