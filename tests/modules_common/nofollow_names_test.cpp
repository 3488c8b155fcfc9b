// Making names inside a directory without following a link found there: every operation of the
// helper against everything that can already be at the name.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "nofollow_names.h"

namespace {

namespace fs = std::filesystem;
namespace nofollow = korvane::nofollow;

// The contents of the file the links aim at; every case checks that they are unchanged afterwards.
constexpr const char* precious = "the link's target\n";

// What is at the name before the call.
enum class Found { nothing, directory, file, link_to_directory, link_to_file, dangling_link };

// What the call must leave at the name.
enum class Leaves { new_directory, kept_directory, written_file, as_it_was };

// Selects which helper a case calls; call() below maps each value to one helper.
enum class Call { fresh_directory, reuse_directory, existing_directory, write_file };

// ok is compared with result.ok() and existed with result.existed. error is a fragment that must
// occur in the error text; an empty fragment is found at position 0, so it matches any text.
struct Case {
  std::string name;
  Call call;
  Found found;
  bool ok;
  bool existed;
  Leaves leaves;
  std::string error;  // a piece of the error text
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class NofollowNames : public ::testing::TestWithParam<Case> {
 protected:
  // The directory and the file outside that the links point to; the dangling link names
  // `missing`, which must never appear.
  void SetUp() override {
    // The links planted at the name point into outside, so a helper that followed a link would
    // change these and the checks at the end of the test would fail.
    fs::create_directories(outside / "sub");
    kr_test::write_file(outside / "file", precious);
  }

  // Builds the starting state at the name. The directory case holds an "old" child, so a directory
  // that was kept can be told apart from a new, empty one.
  void plant(Found found) const {
    switch (found) {
      case Found::nothing:
        break;
      case Found::directory:
        fs::create_directories(name + "/old");
        break;
      case Found::file:
        kr_test::write_file(name, "old\n");
        break;
      case Found::link_to_directory:
        fs::create_symlink(outside.path(), name);
        break;
      case Found::link_to_file:
        fs::create_symlink(outside / "file", name);
        break;
      case Found::dangling_link:
        fs::create_symlink(outside / "missing", name);
        break;
    }
  }

  // work is declared before name because name is built from it, and members are initialised in the
  // order they are declared.
  const kr_test::TempDir work;
  const kr_test::TempDir outside;
  const std::string name = work / "entry";
};

// write_file is called with append off, so it must replace any old contents with "new\n".
nofollow::Result call(Call call, const std::string& path) {
  switch (call) {
    case Call::fresh_directory:
      return nofollow::make_fresh_directory(path);
    case Call::reuse_directory:
      return nofollow::make_or_reuse_directory(path);
    case Call::existing_directory:
      return nofollow::existing_directory(path);
    case Call::write_file:
      return nofollow::write_file(path, "new\n", false);
  }
  // Reached only for a value outside the enumerators; returns a default-constructed Result.
  return {};
}

TEST_P(NofollowNames, NeverReachThroughALink) {
  const auto& c = GetParam();
  plant(c.found);
  // The type of entry is taken before the call, so the as_it_was case can compare against it.
  const auto before = fs::symlink_status(name).type();

  const auto result = call(c.call, name);

  EXPECT_EQ(result.ok(), c.ok) << result.error;
  EXPECT_EQ(result.existed, c.existed);
  EXPECT_NE(result.error.find(c.error), std::string::npos) << result.error;
  switch (c.leaves) {
    case Leaves::new_directory:
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(name)));
      EXPECT_TRUE(fs::is_empty(name));
      break;
    case Leaves::kept_directory:
      EXPECT_TRUE(fs::is_directory(name + "/old"));
      break;
    case Leaves::written_file:
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(name)));
      EXPECT_EQ(kr_test::read_file(name), "new\n");
      break;
    case Leaves::as_it_was:
      EXPECT_EQ(fs::symlink_status(name).type(), before);
      break;
  }
  // These hold for every case: the file outside keeps its text, the directory outside survives,
  // and the dangling link's target is never created.
  EXPECT_EQ(kr_test::read_file(outside / "file"), precious);
  EXPECT_TRUE(fs::is_directory(outside / "sub"));
  EXPECT_FALSE(fs::exists(outside / "missing"));
}

const std::string link = "is a symbolic link";
const std::string not_directory = "exists and is not a directory";

// fresh_directory replaces anything at the name, links included, with an empty directory. reuse
// and existing keep a real directory and refuse a file or a link. write_file replaces a regular
// file but refuses a link, and it reports existed as false even over a file.
INSTANTIATE_TEST_SUITE_P(
    Calls, NofollowNames,
    ::testing::Values(
        Case{"fresh_over_nothing", Call::fresh_directory, Found::nothing, true, false, Leaves::new_directory, ""},
        Case{"fresh_over_directory", Call::fresh_directory, Found::directory, true, true, Leaves::new_directory, ""},
        Case{"fresh_over_file", Call::fresh_directory, Found::file, true, true, Leaves::new_directory, ""},
        Case{"fresh_over_link_to_directory", Call::fresh_directory, Found::link_to_directory, true, true,
             Leaves::new_directory, ""},
        Case{"fresh_over_link_to_file", Call::fresh_directory, Found::link_to_file, true, true, Leaves::new_directory,
             ""},
        Case{"fresh_over_dangling_link", Call::fresh_directory, Found::dangling_link, true, true,
             Leaves::new_directory, ""},
        Case{"reuse_over_nothing", Call::reuse_directory, Found::nothing, true, false, Leaves::new_directory, ""},
        Case{"reuse_over_directory", Call::reuse_directory, Found::directory, true, true, Leaves::kept_directory, ""},
        Case{"reuse_over_file", Call::reuse_directory, Found::file, false, true, Leaves::as_it_was, not_directory},
        Case{"reuse_over_link_to_directory", Call::reuse_directory, Found::link_to_directory, false, true,
             Leaves::as_it_was, link},
        Case{"reuse_over_dangling_link", Call::reuse_directory, Found::dangling_link, false, true, Leaves::as_it_was,
             link},
        Case{"existing_nothing", Call::existing_directory, Found::nothing, false, false, Leaves::as_it_was,
             "does not exist"},
        Case{"existing_directory", Call::existing_directory, Found::directory, true, true, Leaves::kept_directory, ""},
        Case{"existing_link_to_directory", Call::existing_directory, Found::link_to_directory, false, true,
             Leaves::as_it_was, link},
        Case{"write_over_nothing", Call::write_file, Found::nothing, true, false, Leaves::written_file, ""},
        Case{"write_over_file", Call::write_file, Found::file, true, false, Leaves::written_file, ""},
        Case{"write_over_link_to_file", Call::write_file, Found::link_to_file, false, false, Leaves::as_it_was, link},
        Case{"write_over_dangling_link", Call::write_file, Found::dangling_link, false, false, Leaves::as_it_was,
             link}),
    [](const auto& info) { return info.param.name; });

// With append on, the second write lands after the first, so the file ends up holding both lines.
TEST(NofollowNames, AppendingKeepsWhatIsThere) {
  const kr_test::TempDir work;
  const std::string file = work / "list";
  ASSERT_TRUE(nofollow::write_file(file, "one\n", false).ok());
  ASSERT_TRUE(nofollow::write_file(file, "two\n", true).ok());
  EXPECT_EQ(kr_test::read_file(file), "one\ntwo\n");
}

// make_unique_directory rewrites the XXXXXX template in its argument in place, so two calls
// starting from the same text give two different directories, each with owner-only permissions.
TEST(NofollowNames, UniqueDirectoriesAreNewAndPrivate) {
  const kr_test::TempDir work;
  std::string first = work / ".name.XXXXXX";
  std::string second = first;
  ASSERT_TRUE(nofollow::make_unique_directory(first).ok());
  ASSERT_TRUE(nofollow::make_unique_directory(second).ok());
  EXPECT_NE(first, second);
  EXPECT_EQ(fs::status(first).permissions(), fs::perms::owner_all);
}

TEST(NofollowNames, ANameThatIsNoEntryOfADirectoryIsRefused) {
  const kr_test::TempDir work;
  // ".." and "." name no new entry, and a trailing slash leaves an empty last component, so each
  // path is refused and the work directory itself survives.
  for (const std::string path : {work / "..", work.path() + "/", work / "."}) {
    EXPECT_FALSE(nofollow::make_fresh_directory(path).ok()) << path;
  }
  EXPECT_TRUE(fs::is_directory(work.path()));
}

}  // namespace
