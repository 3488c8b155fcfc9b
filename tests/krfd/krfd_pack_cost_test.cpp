// What a pack costs for each member, counted in system calls by strace: a tree of many small
// files must not cost a handful of thread wake-ups, seeks and stats per file, nor a lookup of
// every directory above it. The calls are counted, never timed. And a tree deeper than the
// directories a pack keeps open still comes back whole.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "krfd_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace krfd_test;

constexpr int flat_directories = 8;
constexpr int files_per_flat_directory = 250;
constexpr int chain_depth = 30;
constexpr int files_per_link = 20;

std::string small_content(int number) { return std::string(20 + number % 280, static_cast<char>('a' + number % 26)); }

// DIR/flat/dNN holding small files, and DIR/chain/c/c/... with small files at every level; the
// number of members it packs to (files and directories).
int make_tree(const fs::path& dir) {
  int files = 0;
  const int directories = 2 + flat_directories + chain_depth;
  for (int d = 0; d < flat_directories; ++d) {
    const fs::path sub = dir / "flat" / ("d" + std::to_string(d));
    fs::create_directories(sub);
    for (int f = 0; f < files_per_flat_directory; ++f) kr_test::write_file(sub / ("f" + std::to_string(f)), small_content(++files));
  }
  fs::path link = dir / "chain";
  for (int level = 0; level < chain_depth; ++level) {
    link /= "c";
    fs::create_directories(link);
    for (int f = 0; f < files_per_link; ++f) kr_test::write_file(link / ("f" + std::to_string(f)), small_content(++files));
  }
  return files + directories;
}

// The system calls of a traced run, one per line as strace writes them (its -f pid first).
struct Trace {
  std::vector<std::string> lines;

  // How many calls of that name were made, whether they succeeded or not; with arguments, only
  // those whose arguments begin so (a regular expression).
  std::size_t count(const std::string& call, const std::string& arguments = "") const {
    const std::regex started("^[0-9]+ +" + call + "\\(" + arguments);
    const std::regex resumed("^[0-9]+ +<\\.\\.\\. " + call + " resumed>");
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return std::regex_search(line, started) && !std::regex_search(line, resumed);
    });
  }
};

Trace traced_pack(const fs::path& dir, const std::string& list) {
  const std::string log = dir / "trace.log";
  const auto packed = run_line("strace -f -qq -o " + q(log) + " " + q(krfd_path) + " -c " + q(list) +
                               " -z fast -p 1 -n " + q(dir / "a.krfd") + " -m " + q(dir / "a.meta") + " >/dev/null 2>&1");
  EXPECT_EQ(packed.exit_code, 0) << packed.out;
  Trace trace;
  std::istringstream text(kr_test::read_file(log));
  for (std::string line; std::getline(text, line);) trace.lines.push_back(line);
  return trace;
}

TEST(KrfdPackCost, ManySmallFilesCostFewCallsEachAndNoLookUpOfTheirDirectories) {
  const kr_test::TempDir temp;
  const fs::path dir = temp / "cost";
  const int members = make_tree(dir / "src");
  const std::string list = write_list(dir / "list", {{dir / "src/flat", "flat"}, {dir / "src/chain", "chain"}});
  const Trace trace = traced_pack(dir, list);
  ASSERT_FALSE(trace.lines.empty());

  // Members go to the digest stage in batches, not one at a time: a thread is woken for a batch,
  // not for each member (the waits themselves are not counted: a waiting thread also wakes every
  // 100 ms to look for a signal, more often the slower a busy machine runs it). A small file's
  // blocks tell that it has no hole: no seek looks for one. A file that its directory's listing
  // calls a file or a directory is opened at once, without a look-up before, and stat-ed once it
  // is open and once it was read (did it change?); a directory is listed through the descriptor
  // it was opened by, not opened again. A few calls more are the run's own, whatever it packs.
  struct Limit {
    std::string call;
    std::string arguments;
    double per_member;
  };
  constexpr double calls_of_the_run = 100;
  const std::vector<Limit> limits{{"futex", "[^,]*, FUTEX_WAKE", 0.1},
                                  {"lseek", "", 0.0},
                                  {"newfstatat", "", 2.0},
                                  {"openat", "", 1.0}};
  for (const auto& limit : limits) {
    EXPECT_LE(static_cast<double>(trace.count(limit.call, limit.arguments)), limit.per_member * members + calls_of_the_run)
        << limit.call << limit.arguments << " calls for " << members << " members";
  }
  // A file is looked up by its name in its open directory, not by a path through every
  // directory above it (at the bottom of the chain that is 30 of them). The bytes a write carries
  // name no file (a progress line that a slow run prints names the member it is at).
  const std::regex by_path("^[0-9]+ +(?!write\\()\\w+\\(.*\"[^\"]*/f[0-9]+\"");
  std::vector<std::string> by_paths;
  std::copy_if(trace.lines.begin(), trace.lines.end(), std::back_inserter(by_paths),
               [&](const std::string& line) { return std::regex_search(line, by_path); });
  EXPECT_TRUE(by_paths.empty()) << by_paths.size() << " calls name a file by its path, the first: " << by_paths.front();
}

// A pack opens what its directory's listing calls a file or a directory at once. What it then
// cannot open is looked up as any other: run by a user who may not read them, a file becomes an
// "unreadable" defect without a member, a directory a member without its children and that same
// defect; a FIFO, a link and a readable file are packed as always.
TEST(KrfdPackCost, WhatCannotBeOpenedAtOnceIsPackedAsBefore) {
  const kr_test::TempDir temp;
  const fs::path source = temp / "src";
  fs::create_directories(source / "closed/inner");
  kr_test::write_file(source / "closed/inner/f", "inside");
  kr_test::write_file(source / "secret", "kept");
  kr_test::write_file(source / "plain", "open");
  ASSERT_EQ(::mkfifo((source / "pipe").c_str(), 0644), 0);
  fs::create_symlink("secret", source / "link");
  ASSERT_EQ(::chmod((source / "secret").c_str(), 0), 0);
  ASSERT_EQ(::chmod((source / "closed").c_str(), 0), 0);
  const fs::path out = temp / "out";
  fs::create_directories(out);
  ASSERT_EQ(::chown(out.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);

  const auto packed = run_line("setpriv --reuid=65534 --regid=65534 --clear-groups " + q(krfd_path) + " -c " +
                               q(source) + " -z fast -p 1 -n " + q(out / "a.krfd") + " -m " + q(out / "a.meta") + " 2>&1");
  ASSERT_EQ(packed.exit_code, 100) << packed.out;
  const std::string meta = kr_test::read_file(out / "a.meta");
  const std::vector<std::pair<std::string, bool>> expected{
      {R"("name":"src","type":"directory")", true},      {R"("name":"src/closed","type":"directory")", true},
      {R"("name":"src/link","type":"symlink")", true},   {R"("name":"src/pipe","type":"fifo")", true},
      {R"("name":"src/plain","type":"file")", true},     {R"("name":"src/secret","type")", false},
      {R"("name":"src/closed/inner")", false},           {R"("name":"src/closed","reason":"unreadable")", true},
      {R"("name":"src/secret","reason":"unreadable")", true}};
  for (const auto& [text, present] : expected) EXPECT_EQ(kr_test::contains(meta, text), present) << text << "\n" << meta;
}

// The manifest's text takes plain names as they are and escapes the rest, looked for eight bytes
// at a time: a character to escape anywhere in such a word, or in the bytes after the last whole
// one, still gets its escape, and every name comes back from the archive as it was.
TEST(KrfdPackCost, NamesWithCharactersToEscapeAnywhereComeBackWhole) {
  const kr_test::TempDir temp;
  const fs::path source = temp / "src";
  fs::create_directories(source);
  const std::vector<std::string> specials{"\"", "\\", "\x01", "\t", "\x1f", "\x7f", "\xc3\xa9", " ", "~"};
  for (std::size_t offset = 0; offset < 10; ++offset) {
    for (const auto& special : specials) {
      for (const std::string after : {"", "yyyyyyyyy"}) {
        kr_test::write_file(source / (std::string(offset, 'x') + special + after), special);
      }
    }
  }
  const std::string archive = temp / "a.krfd";
  const auto packed = run_krfd({"-c", source, "-z", "fast", "-n", archive});
  ASSERT_EQ(packed.exit_code, 0) << packed.out << packed.err;
  fs::create_directories(temp / "out");
  const auto restored = run_krfd({"-r", archive, "-d", temp / "out"});
  ASSERT_EQ(restored.exit_code, 0) << restored.out << restored.err;
  const auto same = run_line("diff -r " + q(source) + " " + q(temp / "out/src"));
  EXPECT_EQ(same.exit_code, 0) << same.out;
}

// A chain far deeper than the directories a pack keeps open at once comes back whole.
TEST(KrfdPackCost, AChainOfDirectoriesDeeperThanThoseKeptOpenRestoresWhole) {
  const kr_test::TempDir temp;
  const fs::path source = temp / "src";
  fs::path link = source;
  for (int level = 0; level < 300; ++level) {
    link /= "c";
    fs::create_directories(link);
    kr_test::write_file(link / "f", "level " + std::to_string(level));
  }
  const std::string list = write_list(temp / "list", {{source, "deep"}});
  const std::string archive = temp / "a.krfd";
  const auto packed = run_krfd({"-c", list, "-z", "fast", "-n", archive}, 300);
  ASSERT_EQ(packed.exit_code, 0) << packed.out << packed.err;
  fs::create_directories(temp / "out");
  const auto restored = run_krfd({"-r", archive, "-d", temp / "out"}, 300);
  ASSERT_EQ(restored.exit_code, 0) << restored.out << restored.err;
  const auto same = run_line("diff -r " + q(source) + " " + q(temp / "out/deep"));
  EXPECT_EQ(same.exit_code, 0) << same.out;
}

}  // namespace
