// The logging settings file /opt/korvane/etc/kr_logger.config, loaded by the first record of a
// process. Runs in the sandbox: every test starts from a fresh /opt/korvane.
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "harness.h"
#include "kr_logger.h"
#include "kr_paths.h"
#include "log_test_support.h"

namespace {

namespace fs = boost::filesystem;
using kr_log_test::StreamCapture;
using kr_log_test::without_time_stamps;

// Every test reads, writes and removes the settings through this one path, and the expected
// warnings spell it out as /opt/korvane/etc/kr_logger.config.
const std::string settings_path(korvane::paths::logger_config);

// Builds the exact text the loader writes when it repairs or rewrites the file: a comment line
// before each of the three keys, in level, size, rotate order. File contents are compared byte for
// byte against it, so a changed comment here breaks every repair case. For example,
// settings_text("Debug", "5", "10") is the text the missing-rotate case expects afterwards.
std::string settings_text(const std::string& level, const std::string& size, const std::string& rotate) {
  return "#Logging level: Error, Warning, Info, Debug, Debug1, Debug2, Debug3, Debug4\n"
         "log_level " + level + "\n"
         "#Maximum size of log file in Mb\n"
         "log_file_max_size " + size + "\n"
         "#Number of stored log file rotations, log file itself is not included\n"
         "log_file_max_rotate " + rotate + "\n";
}

// Info, 1 and 10 are the values TearDown restores and the values written when the file is missing.
const std::string default_settings = settings_text("Info", "1", "10");

// Each test starts with no registered destinations and with a poisoned level and limits, so an
// assertion passes only when a load really set them. TearDown puts back the saved level and the
// default limits.
class LoggerSettingsTest : public kr_test::SandboxTest {
 protected:
  void SetUp() override {
    kr_test::SandboxTest::SetUp();
    saved_level_ = KrLogStream::global_log_level_.load();
    // With no destinations registered, records fall back to standard output, which keeps the
    // captured standard error for load warnings alone.
    KrLogStream::clear_loggers();
    // Something else than every expected value, so that each test sees what the load applied.
    KrLogStream::global_log_level_ = 0x80000;
    // 77 matches none of the expected sizes or rotations, so a limit that the load left alone
    // fails the check.
    KrDestination::FileLogger::set_max_size(77);
    KrDestination::FileLogger::set_max_rotate(77);
  }
  void TearDown() override {
    // Cleared so that no later record in the process triggers another load.
    KrLogStream::read_config_ = false;
    KrLogStream::clear_loggers();
    KrLogStream::global_log_level_ = saved_level_;
    KrDestination::FileLogger::set_max_size(1);
    KrDestination::FileLogger::set_max_rotate(10);
  }

  // Creates the first record of a "process" (a level never written here) and returns what went
  // to standard error.
  static std::string first_record() {
    // Load warnings go to standard error, so only that stream is captured.
    StreamCapture err(std::cerr);
    // Marks the next record as the process's first. The load it triggers clears the flag again, as
    // the table test checks.
    KrLogStream::read_config_ = true;
    // SqlReq is 0x20000, which is outside every mask the cases load. The record itself writes
    // nothing, so the captured text holds only what the load reported.
    KrLogStream(KrLogLvl::SqlReq) << "first" << std::endl;
    return err.text();
  }

 private:
  std::uint32_t saved_level_ = KrLogLvl::InfoMask;
};

TEST_F(LoggerSettingsTest, FirstRecordLoadsOrRepairsTheSettings) {
  // One settings file and what the first record must leave behind: level mask, size and rotation
  // limits, standard-error text and file text.
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no settings file
    // A single level widens to its covering mask (Debug gives 0xF, Debug2 0x3F, FuncBase 0xF00). A
    // mask name such as DebugMask loads as it is. Measure gives 0x10000, which does not include
    // Error.
    std::uint32_t mask;
    std::uint64_t max_size;
    std::uint64_t max_rotate;
    std::string warning;
    // nullopt marks a complete file that the load must not touch, even when one of its values was
    // ignored.
    std::optional<std::string> file_after;  // nullopt: left as it was
  };
  // The name of the absent key follows this prefix. The only-comments case has all three keys
  // absent, yet it names only log_level, the first in level, size, rotate order.
  const std::string absent_variable = "Warning: KrLogStream config variable is absent: ";
  // Complete files are kept as written, whatever their values. The level name must match exactly
  // after blanks are trimmed, or Info (0x7) applies silently. "5 MB" gives 5 MB, "big" gives 0 and
  // "+7" gives 7 MB. Incomplete files are rewritten with their valid values kept and defaults for
  // the rest, so "log_level Verbose" and "log_file_max_rotate many" come back as Info and 10.
  const Case cases[] = {
      {"Debug", settings_text("Debug", "2", "3"), 0xF, 2_MB, 3, "", std::nullopt},
      {"Error", settings_text("Error", "1", "10"), 0x1, 1_MB, 10, "", std::nullopt},
      {"DebugMask", settings_text("DebugMask", "1", "10"), 0xF, 1_MB, 10, "", std::nullopt},
      {"FuncBase", settings_text("FuncBase", "1", "10"), 0xF00, 1_MB, 10, "", std::nullopt},
      {"Measure", settings_text("Measure", "1", "10"), 0x10000, 1_MB, 10, "", std::nullopt},
      {"Debug2", settings_text("Debug2", "1", "10"), 0x3F, 1_MB, 10, "", std::nullopt},
      {"blanks around the name", "log_level \t Debug \t\nlog_file_max_size 1\nlog_file_max_rotate 10\n", 0xF, 1_MB,
       10, "", std::nullopt},
      {"lower case falls back to Info", settings_text("debug", "1", "10"), 0x7, 1_MB, 10, "", std::nullopt},
      {"unknown name falls back to Info", settings_text("Verbose", "1", "10"), 0x7, 1_MB, 10, "", std::nullopt},
      {"size with a unit word", settings_text("Info", "5 MB", "10"), 0x7, 5_MB, 10, "", std::nullopt},
      {"size without digits", settings_text("Info", "big", "10"), 0x7, 0, 10, "", std::nullopt},
      {"signed size", settings_text("Info", "+7", "10"), 0x7, 7_MB, 10, "", std::nullopt},
      {"rotate zero", settings_text("Info", "1", "0"), 0x7, 1_MB, 0, "", std::nullopt},
      {"no file", std::nullopt, 0x7, 1_MB, 10,
       "Warning: KrLogStream config file is absent: Can't open file '/opt/korvane/etc/kr_logger.config'\n",
       default_settings},
      {"missing rotate keeps the valid settings", "log_level Debug\nlog_file_max_size 5\n", 0xF, 5_MB, 10,
       absent_variable + "log_file_max_rotate\n", settings_text("Debug", "5", "10")},
      {"missing level keeps the numbers", "#mine\nlog_file_max_size 3\nlog_file_max_rotate 4\n", 0x7, 3_MB, 4,
       absent_variable + "log_level\n", settings_text("Info", "3", "4")},
      {"missing size", "log_level Error\nlog_file_max_rotate 2\n", 0x1, 1_MB, 2,
       absent_variable + "log_file_max_size\n", settings_text("Error", "1", "2")},
      {"only comments", "#nothing here\n", 0x7, 1_MB, 10, absent_variable + "log_level\n", default_settings},
      {"invalid values are not kept", "log_level Verbose\nlog_file_max_rotate many\n", 0x7, 1_MB, 10,
       absent_variable + "log_file_max_size\n", default_settings},
  };
  for (const Case& c : cases) {
    // Removed first so that a case never sees the file that the case before it wrote or repaired.
    fs::remove(settings_path);
    if (c.file) {
      kr_test::write_file(settings_path, *c.file);
    }
    // The previous case loaded a real mask, so the level is poisoned again.
    KrLogStream::global_log_level_ = 0x80000;

    // A complete file must load without a word; otherwise exactly one warning line is expected.
    EXPECT_EQ(first_record(), c.warning) << c.name;

    EXPECT_EQ(KrLogStream::global_log_level_.load(), c.mask) << c.name;
    EXPECT_EQ(KrDestination::FileLogger::max_size(), c.max_size) << c.name;
    EXPECT_EQ(KrDestination::FileLogger::max_rotate(), c.max_rotate) << c.name;
    // Expects the repaired text when the case gives one, and otherwise the file exactly as the
    // case wrote it.
    EXPECT_EQ(kr_test::read_file(settings_path), c.file_after.value_or(c.file.value_or(""))) << c.name;
    // The load clears the flag, so only the first record of a process reads the file.
    EXPECT_FALSE(KrLogStream::read_config_.load()) << c.name;
  }
}

TEST_F(LoggerSettingsTest, OnlyTheFirstRecordLoadsAndTheMaskDecidesWhatIsWritten) {
  kr_test::write_file(settings_path, settings_text("Error", "1", "10"));
  StreamCapture out(std::cout);
  {
    StreamCapture err(std::cerr);
    KrLogStream::read_config_ = true;
    // This first record loads the file before its own level is checked. That is why the Error
    // record below is shown, although the poisoned mask 0x80000 excludes Error.
    KrLogStream(KrLogLvl::Info) << "hidden" << std::endl;
    KrLogStream(KrLogLvl::Error) << "shown" << std::endl;
    // Changing the file after the first record has no effect: the Warning record below is filtered
    // by the 0x1 loaded earlier, not by Debug.
    kr_test::write_file(settings_path, settings_text("Debug", "1", "10"));
    KrLogStream(KrLogLvl::Warning) << "still hidden" << std::endl;
    EXPECT_EQ(err.text(), "");
  }
  // Only the Error record reached standard output, coloured red and closed with a blank and the
  // reset sequence.
  EXPECT_EQ(without_time_stamps(out.text()), "\033[1;31mError: shown \033[0m\n");
  EXPECT_EQ(KrLogStream::global_log_level_.load(), 0x1u);
}

TEST_F(LoggerSettingsTest, UnwritableSettingsApplyDefaultsAndSaySo) {
  // With the directory gone, the file can be neither read nor written, so both warnings appear.
  fs::remove_all(korvane::paths::etc_dir.data());
  const std::string records = first_record();
  // The loader's temporary lies beside the settings file and is named after it, the process id and
  // a counter.
  const std::string temporary = "/opt/korvane/etc/kr_logger.config.tmp." + std::to_string(::getpid()) + ".";
  // The temporary file's name ends with a number counted within the process.
  const auto at = records.find(temporary);
  ASSERT_NE(at, std::string::npos) << records;
  const auto number = at + temporary.size();
  // The counter's digits run up to the closing quote; npos would mean the message ended right
  // after them.
  const auto after_number = records.find_first_not_of("0123456789", number);
  ASSERT_NE(after_number, std::string::npos) << records;
  // Replacing the counter with N makes the expected text independent of how many temporaries the
  // process has already made.
  EXPECT_EQ(records.substr(0, number) + "N" + records.substr(after_number),
            "Warning: KrLogStream config file is absent: Can't open file '/opt/korvane/etc/kr_logger.config'\n"
            "Warning: KrLogStream config file cannot be written: /opt/korvane/etc/kr_logger.config: cannot create the "
            "temporary file '" + temporary + "N' beside it: No such file or directory\n");
  // The defaults still apply, although neither reading nor writing succeeded.
  EXPECT_EQ(KrLogStream::global_log_level_.load(), 0x7u);
  EXPECT_EQ(KrDestination::FileLogger::max_size(), 1_MB);
  EXPECT_EQ(KrDestination::FileLogger::max_rotate(), 10u);
  // The loader does not recreate the missing directory.
  EXPECT_FALSE(fs::exists(korvane::paths::etc_dir.data()));
}

TEST_F(LoggerSettingsTest, SetPropertiesAppliesAndRewritesTheWholeFile) {
  // A user comment and an unknown key, both of which set_properties discards, as the comparison
  // below shows.
  kr_test::write_file(settings_path, "#a comment of the user\nlog_level Debug\nother 1\n");
  ::chmod(settings_path.c_str(), 0600);

  // Debug2 widens to its mask 0x3F, and 4 and 6 become the size in MB and the rotation count.
  KrLogStream::set_properties(KrLogLvl::Debug2, 4, 6);

  EXPECT_EQ(KrLogStream::global_log_level_.load(), 0x3Fu);
  EXPECT_EQ(KrDestination::FileLogger::max_size(), 4_MB);
  EXPECT_EQ(KrDestination::FileLogger::max_rotate(), 6u);
  // The whole file is replaced by the standard layout, not merged with its old lines.
  EXPECT_EQ(kr_test::read_file(settings_path), settings_text("Debug2", "4", "6"));
  struct stat info {};
  ASSERT_EQ(::stat(settings_path.c_str(), &info), 0);
  // The 0600 mode set above survives the rewrite.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  std::size_t entries = 0;
  // Any leftover temporary shares the kr_logger.config prefix, so exactly one such name must
  // remain. rfind with position 0 tests only the prefix.
  for (const auto& entry : fs::directory_iterator(korvane::paths::etc_dir.data())) {
    entries += entry.path().filename().string().rfind("kr_logger.config", 0) == 0;
  }
  EXPECT_EQ(entries, 1u) << "a temporary file was left behind";
}

TEST_F(LoggerSettingsTest, LoadPropertiesReportsWithoutRepairing) {
  kr_test::write_file(settings_path, "log_level Debug\n");
  {
    StreamCapture err(std::cerr);
    // Unlike the first-record load, load_properties returns false for an incomplete file and
    // applies nothing.
    EXPECT_FALSE(KrLogStream::load_properties());
    EXPECT_EQ(err.text(), "Warning: KrLogStream config variable is absent: log_file_max_size\n");
  }
  // 0x80000 is still the poisoned value from SetUp.
  EXPECT_EQ(KrLogStream::global_log_level_.load(), 0x80000u) << "an incomplete file changes nothing";
  // The incomplete file is also left unrepaired.
  EXPECT_EQ(kr_test::read_file(settings_path), "log_level Debug\n");

  kr_test::write_file(settings_path, settings_text("Warning", "2", "3"));
  // A complete file loads, and Warning gives the mask 0x3.
  EXPECT_TRUE(KrLogStream::load_properties());
  EXPECT_EQ(KrLogStream::global_log_level_.load(), 0x3u);
}

}  // namespace
