// The log file destination: appending, the size limit, rotation names and pruning.
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "harness.h"
#include "kr_logger.h"
#include "log_test_support.h"

namespace {

namespace fs = boost::filesystem;
using kr_log_test::without_time_stamps;

// _KB and _MB are binary multiples: 3 * 1048576 = 3145728.
static_assert(1_KB == 1024);
static_assert(3_MB == 3145728);
static_assert(1_MB == 1024 * 1_KB);

// The base fixture sets the size limit to 1, which is 1048576 bytes as LimitsAndSizeChecks shows,
// and keeps 10 rotated files. It restores both after each test.
class LogRotationTest : public kr_log_test::LoggerStateTest {
 protected:
  std::string log_path() const { return directory_ / "app.log"; }

  // Names in the directory, rotated ones of app.log and others alike, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> result;
    for (const auto& entry : fs::directory_iterator(directory_.path())) {
      result.push_back(entry.path().filename().string());
    }
    std::sort(result.begin(), result.end());
    return result;
  }

  std::vector<std::string> rotated_names() const {
    // The pattern allows date and time fields of any digit count. It also allows an optional _N
    // suffix, which keeps apart rotations made within the same second.
    const std::regex rotated(R"(app\.log\.[0-9]+-[0-9]+-[0-9]+H[0-9]+-[0-9]+-[0-9]+(_[0-9]+)?)");
    std::vector<std::string> result;
    for (const std::string& name : names()) {
      if (std::regex_match(name, rotated)) {
        result.push_back(name);
      }
    }
    return result;
  }

  // An mtime of 0 leaves the file's current time. Tests pass times to set which rotated files
  // count as older.
  void make_file(const std::string& name, std::size_t size, std::time_t mtime = 0) const {
    kr_test::write_file(directory_ / name, std::string(size, 'x'));
    if (mtime != 0) {
      fs::last_write_time(directory_ / name, mtime);
    }
  }

  kr_test::TempDir directory_;
};

TEST_F(LogRotationTest, FileIsRotatedOnlyWhenLargerThanTheLimit) {
  struct Case {
    const char* name;
    std::size_t existing_size;
    bool rotated;
  };
  // The existing size decides, and only a file strictly larger than 1048576 bytes rotates.
  const Case cases[] = {
      {"empty file", 0, false},
      {"exactly the limit", 1048576, false},
      {"one byte more", 1048577, true},
  };
  for (const Case& c : cases) {
    fs::remove_all(directory_.path());
    fs::create_directories(directory_.path());
    make_file("app.log", c.existing_size);
    KrDestination::FileLogger file(log_path());

    EXPECT_EQ(file.write_log("Info: next\n"), 0) << c.name;

    EXPECT_EQ(rotated_names().size(), c.rotated ? 1u : 0u) << c.name;
    const std::string live = kr_test::read_file(log_path());
    // The sample stamp has the fixed width of any real stamp, so only its length matters.
    EXPECT_EQ(live.size(), (c.rotated ? 0 : c.existing_size) + std::string("[2024-01-01 00:00:00] Info: next\n").size())
        << c.name;
  }
}

TEST_F(LogRotationTest, RotatedNameCarriesTheLocalTimeWithoutLeadingZeros) {
  make_file("app.log", 10);
  // With a limit of 0, any non-empty file is over the limit.
  KrDestination::FileLogger::set_max_size(0);
  KrDestination::FileLogger file(log_path());
  // The rotation second can fall anywhere from before to after, so every local time in that range
  // is an accepted name.
  const std::time_t before = std::time(nullptr);
  ASSERT_EQ(file.write_log("Info: x\n"), 0);
  const std::time_t after = std::time(nullptr);

  const auto rotated = rotated_names();
  ASSERT_EQ(rotated.size(), 1u);
  std::set<std::string> expected;
  for (std::time_t t = before; t <= after; ++t) {
    std::tm local{};
    localtime_r(&t, &local);
    // std::to_string adds no leading zeros, which gives names such as 2024-1-5H9-3-7.
    expected.insert("app.log." + std::to_string(local.tm_year + 1900) + "-" + std::to_string(local.tm_mon + 1) + "-" +
                    std::to_string(local.tm_mday) + "H" + std::to_string(local.tm_hour) + "-" +
                    std::to_string(local.tm_min) + "-" + std::to_string(local.tm_sec));
  }
  EXPECT_EQ(expected.count(rotated.front()), 1u) << rotated.front();
  EXPECT_EQ(kr_test::read_file(directory_ / rotated.front()), std::string(10, 'x'));
}

// Several rotations within one second each keep their own file: no line is lost, and pruning
// still counts them all and keeps the newest.
TEST_F(LogRotationTest, RotationsWithinOneSecondNeverReplaceEachOther) {
  struct Case {
    unsigned long max_rotate;
    std::vector<std::string> kept_lines;  // lines of the rotated files left, oldest first
  };
  const Case cases[] = {
      {100, {"line 0", "line 1", "line 2", "line 3", "line 4"}},
      {2, {"line 3", "line 4"}},
  };
  for (const Case& c : cases) {
    fs::remove_all(directory_.path());
    fs::create_directories(directory_.path());
    KrDestination::FileLogger::set_max_size(0);
    KrDestination::FileLogger::set_max_rotate(c.max_rotate);
    KrDestination::FileLogger file(log_path());
    for (int i = 0; i < 6; ++i) {
      ASSERT_EQ(file.write_log("line " + std::to_string(i) + "\n"), 0);
    }

    const auto files = KrDestination::FileLogger::get_files_by_mask(
        directory_.path(), KrDestination::FileLogger::rotated_name_pattern(log_path()));
    std::vector<std::string> kept_lines;
    for (const auto& [time, path] : files) {
      kept_lines.push_back(without_time_stamps(kr_test::read_file(path.string())));
      kept_lines.back().pop_back();  // line end
    }
    EXPECT_EQ(kept_lines, c.kept_lines) << "max_rotate " << c.max_rotate;
    EXPECT_EQ(rotated_names().size(), c.kept_lines.size());
    EXPECT_EQ(without_time_stamps(kr_test::read_file(log_path())), "line 5\n");
  }
}

TEST_F(LogRotationTest, PruningKeepsTheNewestRotatedFiles) {
  struct Case {
    const char* name;
    unsigned long max_rotate;
    std::size_t old_rotated;           // app.log.2020-1-<i+1>H1-1-1, older with lower i
    std::vector<std::size_t> old_kept;  // indexes of the old rotated files that stay
    bool new_kept;                      // the file made by this rotation
  };
  // With 12 old files plus the new one and 10 kept, the new file and old indexes 3 to 11 stay. A
  // limit of 0 keeps nothing, and a limit of 1 keeps only the new file.
  const Case cases[] = {
      {"twelve present, ten kept", 10, 12, {3, 4, 5, 6, 7, 8, 9, 10, 11}, true},
      {"count not reached", 10, 5, {0, 1, 2, 3, 4}, true},
      {"zero removes all, the new one too", 0, 2, {}, false},
      {"one keeps the new one", 1, 3, {}, true},
  };
  const std::time_t now = std::time(nullptr);
  for (const Case& c : cases) {
    fs::remove_all(directory_.path());
    fs::create_directories(directory_.path());
    std::vector<std::string> old_names;
    for (std::size_t i = 0; i < c.old_rotated; ++i) {
      old_names.push_back("app.log.2020-1-" + std::to_string(i + 1) + "H1-1-1");
      // The old files date from about 100000 seconds ago, 60 seconds apart. The new rotated file
      // is the newest of all.
      make_file(old_names.back(), 1, now - 100000 + static_cast<std::time_t>(i) * 60);
    }
    // One byte over the 1 MB limit forces a rotation on the next write.
    make_file("app.log", 1048577);
    KrDestination::FileLogger::set_max_rotate(c.max_rotate);
    KrDestination::FileLogger file(log_path());

    ASSERT_EQ(file.write_log("Info: after\n"), 0) << c.name;

    std::vector<std::string> expected;
    for (const std::size_t i : c.old_kept) {
      expected.push_back(old_names[i]);
    }
    std::vector<std::string> remaining_old;
    std::size_t new_ones = 0;
    for (const std::string& name : rotated_names()) {
      // This is a prefix test. The new rotated file's name carries the present time rather than
      // 2020.
      if (name.rfind("app.log.2020-", 0) == 0) {
        remaining_old.push_back(name);
      } else {
        ++new_ones;
      }
    }
    // Both lists are sorted as strings, so "2020-1-10" sorts before "2020-1-2".
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(remaining_old, expected) << c.name;
    EXPECT_EQ(new_ones, c.new_kept ? 1u : 0u) << c.name;
    EXPECT_EQ(without_time_stamps(kr_test::read_file(log_path())), "Info: after\n") << c.name;
  }
}

TEST_F(LogRotationTest, FilesOfAnotherFormAreNeverRemoved) {
  // These names fail the anchored pattern in some place, and the "_" suffix needs digits after it.
  // Their mtime of 1000 would make them the first pruned if they matched.
  const std::vector<std::string> foreign = {
      "app.log.2020-1-1H1-1-1.bak",  // text after the seconds
      "app.log.2020-1-1H1-1-1x",
      "app.log.2020-1-1H1-1-1_",
      "app.log.2020-1-1",
      "app.log.old",
      "appXlog.2020-1-1H1-1-1",  // the dot of the name is a dot, not any character
      "other.log.2020-1-1H1-1-1",
      "xapp.log.2020-1-1H1-1-1",
  };
  for (const std::string& name : foreign) {
    make_file(name, 1, 1000);
  }
  fs::create_directory(directory_ / "app.log.2020-1-1H1-1-2");  // not a regular file
  make_file("app.log.2020-1-1H1-1-3", 1, 1000);                 // ours, removed
  make_file("app.log", 1048577);
  // A limit of 0 removes every matching regular file, including the one this rotation makes.
  KrDestination::FileLogger::set_max_rotate(0);
  KrDestination::FileLogger file(log_path());

  ASSERT_EQ(file.write_log("Info: x\n"), 0);

  std::vector<std::string> expected = foreign;
  expected.push_back("app.log");
  expected.push_back("app.log.2020-1-1H1-1-2");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(), expected);
}

TEST_F(LogRotationTest, NameWithPatternCharactersIsStillPruned) {
  // The name contains regex characters. Pruning still removes its rotated file, so the characters
  // must be taken literally.
  const std::string path = directory_ / "a+b(1).log";
  kr_test::write_file(path, "old\n");
  KrDestination::FileLogger::set_max_size(0);
  KrDestination::FileLogger::set_max_rotate(0);
  KrDestination::FileLogger file(path);
  ASSERT_EQ(file.write_log("Info: x\n"), 0);
  EXPECT_EQ(names(), std::vector<std::string>{"a+b(1).log"});
}

TEST_F(LogRotationTest, PathWithoutDirectoryIsRotatedButNotPruned) {
  const std::string previous = fs::current_path().string();
  // The working directory is process-wide. It is restored before the checks, and only non-fatal
  // EXPECTs come before that.
  fs::current_path(directory_.path());
  KrDestination::FileLogger::set_max_size(0);
  KrDestination::FileLogger::set_max_rotate(0);
  KrDestination::FileLogger file("app.log");
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(file.write_log("Info: x\n"), 0);
  }
  fs::current_path(previous);
  // Four writes give one creation and three rotations. Every rotated file remains despite the
  // limit of 0.
  EXPECT_EQ(rotated_names().size(), 3u);
}

TEST_F(LogRotationTest, MissingDirectoryLosesTheLineWithoutCreatingIt) {
  KrDestination::FileLogger file(directory_ / "missing/app.log");
  // A status of 1 means the line was not written.
  EXPECT_EQ(file.write_log("Info: x\n"), 1);
  EXPECT_FALSE(fs::exists(directory_ / "missing"));
}

TEST_F(LogRotationTest, LimitsAndSizeChecks) {
  KrDestination::FileLogger::set_max_size(5);
  // set_max_size takes megabytes.
  EXPECT_EQ(KrDestination::FileLogger::max_size(), 5u * 1048576u);
  KrDestination::FileLogger::set_max_rotate(7);
  EXPECT_EQ(KrDestination::FileLogger::max_rotate(), 7u);

  const KrDestination::FileLogger missing(directory_ / "none.log");
  // A missing file counts as having reached the limit.
  EXPECT_TRUE(missing.is_file_max_size_reached());
  EXPECT_TRUE(KrDestination::FileLogger::get_files_by_mask(directory_ / "none", ".*").empty());
  // A file that another process has just rotated away needs no rotation of ours.
  KrDestination::FileLogger gone(directory_ / "gone.log");
  EXPECT_EQ(gone.log_rotate(), 0);
  // An unparsable pattern gives an empty list rather than an exception.
  EXPECT_TRUE(KrDestination::FileLogger::get_files_by_mask(directory_.path(), "(unclosed").empty());
}

// The hook runs after each write that created the file: the first one and the one after a rotation.
class CountingFileLogger : public KrDestination::FileLogger {
 public:
  using FileLogger::FileLogger;
  // The returned count becomes the status of the write that created the file.
  int change_file_access_mod() override { return ++created_; }
  int created() const { return created_; }

 private:
  int created_ = 0;
};

TEST_F(LogRotationTest, CreationHookFollowsEveryNewFile) {
  CountingFileLogger file(log_path());
  EXPECT_EQ(file.write_log("Info: 1\n"), 1);  // the hook's result is the write's status
  EXPECT_EQ(file.write_log("Info: 2\n"), 0);
  KrDestination::FileLogger::set_max_size(0);
  // A limit of 0 rotates the file, and the new file runs the hook again, which returns 2.
  EXPECT_EQ(file.write_log("Info: 3\n"), 2);
  EXPECT_EQ(file.created(), 2);
}

TEST_F(LogRotationTest, RecordsAppendThroughTheFileDestination) {
  KrLogStream::set_default_loggers(KrDestination::File(log_path()));
  KrLogStream(KrLogLvl::Info) << "first" << std::endl;
  KrLogStream(KrLogLvl::Error) << "second" << std::endl;
  const std::string content = kr_test::read_file(log_path());
  // Each record gets its own time stamp.
  EXPECT_EQ(kr_log_test::count_time_stamps(content), 2u);
  // The Error record is wrapped in terminal colour codes, with a space before the closing code.
  // The Info record has neither.
  EXPECT_EQ(without_time_stamps(content), "Info: first\n\033[1;31mError: second \033[0m\n");
}

}  // namespace
