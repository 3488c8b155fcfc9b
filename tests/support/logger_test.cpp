// Levels, records, rendering, routing and console destinations of the logging facility, and
// logging from signal handlers.
#include <pthread.h>
#include <signal.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <iomanip>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>

#include "harness.h"
#include "kr_logger.h"
#include "log_test_support.h"

namespace {

using kr_log_test::LoggerStateTest;
using kr_log_test::StreamCapture;
using kr_log_test::without_time_stamps;

// Records which destination received which text, in order, across several destinations.
using Journal = std::vector<std::string>;

// A destination that appends its name, a colon and the time-stamp-free text to a journal shared by
// several destinations. One vector then shows both which destinations a record reached and in what
// order.
class JournalLogger : public KrDestination::KrLogger {
 public:
  JournalLogger(std::string name, std::shared_ptr<Journal> journal) : name_(std::move(name)), journal_(std::move(journal)) {}

 protected:
  int write_log_impl(const std::string& text) override {
    // Time stamps are removed so that entries can be compared as literal strings.
    journal_->push_back(name_ + ":" + without_time_stamps(text));
    return 0;
  }

 private:
  std::string name_;
  std::shared_ptr<Journal> journal_;
};

// Returns the base pointer type that the registration functions take.
std::unique_ptr<KrDestination::KrLogger> journal(const std::string& name, const std::shared_ptr<Journal>& sink) {
  return std::make_unique<JournalLogger>(name, sink);
}

// Every write throws, to check that a failing destination ends neither the record nor the
// destinations after it.
class ThrowingLogger : public KrDestination::KrLogger {
 protected:
  int write_log_impl(const std::string&) override { throw std::runtime_error("destination failed"); }
};

// ------------------------------------------------------------------------------------------------
// Levels

TEST(KrLogLvlTest, NameTableHoldsOneNamePerValueAndErrorKeepsValueOne) {
  // The table is keyed by value and holds one name for each of its 22 values. 0x3 is named
  // WarningMask, and Error keeps the value 0x1.
  const auto& table = KrLogLvl::log_levels_info();
  EXPECT_EQ(table.size(), 22u);
  EXPECT_EQ(table.at(0x1), "Error");
  EXPECT_EQ(table.at(0x3), "WarningMask");
  EXPECT_EQ(table.at(0x20000), "SqlReq");
  EXPECT_EQ(table.at(0xF00), "FuncAll");
}

TEST(KrLogLvlTest, GetMaskGivesFirstCoveringMaskForSingleLevelsOnly) {
  struct Case {
    std::uint32_t level;
    std::uint32_t mask;
  };
  // A single level maps to a mask that covers it: Debug3 (0x40) gives 0x7F, and each Func level
  // gives 0xF00. Measure and SqlReq are their own masks. Values that are not one level, such as
  // 0x5, 0xF00 or zero, come back unchanged.
  const Case cases[] = {
      {KrLogLvl::Error, 0x1},       {KrLogLvl::Warning, 0x3},   {KrLogLvl::Info, 0x7},
      {KrLogLvl::Debug, 0xF},       {KrLogLvl::Debug1, 0x1F},   {KrLogLvl::Debug2, KrLogLvl::Debug2Mask},
      {KrLogLvl::Debug3, 0x7F},     {KrLogLvl::Debug4, 0xFF},   {KrLogLvl::FuncBase, 0xF00},
      {KrLogLvl::FuncDetail, 0xF00}, {KrLogLvl::FuncCycle, KrLogLvl::FuncAll}, {KrLogLvl::FuncAny, 0xF00},
      {KrLogLvl::Measure, 0x10000}, {KrLogLvl::SqlReq, 0x20000},
      // not single levels: unchanged
      {0x5, 0x5},                   {0x7, 0x7},                 {0xF00, 0xF00},
      {0x0, 0x0},
  };
  for (const Case& c : cases) {
    // get_mask takes a Level, so each raw value is cast in and the result is cast back for the
    // comparison.
    EXPECT_EQ(static_cast<std::uint32_t>(KrLogLvl::get_mask(static_cast<KrLogLvl::Level>(c.level))), c.mask)
        << "level 0x" << std::hex << c.level;
  }
}

TEST(KrLogLvlTest, ToStringNamesLevelsAndMasks) {
  // Only values with a table entry get a name. 0x5 and 0 have none and give "Unknown", while masks
  // such as 0x7 and 0xF00 get their mask names.
  const std::pair<std::uint32_t, std::string> cases[] = {
      {0x1, "Error"},       {0x7, "InfoMask"}, {0x5, "Unknown"}, {0x3, "WarningMask"},
      {0x10000, "Measure"}, {0xF00, "FuncAll"}, {0x0, "Unknown"}, {0x40, "Debug3"},
  };
  for (const auto& [value, name] : cases) {
    EXPECT_EQ(KrLogLvl::to_string(static_cast<KrLogLvl::Level>(value)), name) << value;
  }
  EXPECT_EQ(KrLogLvl::to_string(KrLogLvl::DebugMask), "DebugMask");
}

TEST(KrLogLvlTest, FromStringIsExactAndLeavesLevelAloneWhenUnknown) {
  struct Case {
    std::string text;
    bool found;
    std::uint32_t value;
  };
  // Matching is exact and case-sensitive, with no trimming: "info", " Info" and "Info " all fail.
  // ErrorMask also fails, because 0x1 is called Error.
  const Case cases[] = {
      {"Debug3", true, 0x40},   {"Error", true, 0x1},     {"InfoMask", true, 0x7}, {"FuncAll", true, 0xF00},
      {"ErrorMask", false, 0},  {"info", false, 0},       {" Info", false, 0},     {"Info ", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    // SqlReq (0x20000) acts as a sentinel that every failed lookup must leave in place.
    KrLogLvl::Level level = KrLogLvl::SqlReq;
    EXPECT_EQ(KrLogLvl::from_string(c.text, level), c.found) << '"' << c.text << '"';
    EXPECT_EQ(static_cast<std::uint32_t>(level), c.found ? c.value : 0x20000u) << '"' << c.text << '"';
  }
}

// ------------------------------------------------------------------------------------------------
// Rendering

TEST(KrLogStreamRenderTest, ColouredLevelsAreTrimmedAndEveryLineIsClosed) {
  const std::string red = "\033[1;31m";
  const std::string yellow = "\033[1;33m";
  const std::string white = "\033[1;97m";
  // Every coloured line ends with a blank, the reset sequence and a line end.
  const std::string reset = " \033[0m\n";
  struct Case {
    const char* name;
    KrLogLvl::Level level;
    std::string text;
    std::string expected;
  };
  // Error, Warning and Debug text is split into lines. Each line is trimmed, emptied lines are
  // dropped, and every run of blank characters shrinks to its first character; each line is then
  // wrapped in colour and reset. A run that starts with a blank keeps the blank and so joins lines
  // ("a \n b" gives "a b"). A run that starts with the line end splits them ("a\n   b" gives two
  // lines). Info, Debug1 and Measure text passes through unchanged.
  const Case cases[] = {
      {"inner double blank", KrLogLvl::Error, "Error: a  b\n", red + "Error: a b" + reset},
      {"inner triple blank", KrLogLvl::Warning, "Warning: x   y\n", yellow + "Warning: x y" + reset},
      {"two lines", KrLogLvl::Debug, "Debug: one\ntwo\n", white + "Debug: one" + reset + white + "two" + reset},
      {"blank-line end-blank joins lines", KrLogLvl::Warning, "Warning: a \n b\n", yellow + "Warning: a b" + reset},
      {"line end before blanks stays", KrLogLvl::Error, "Error: a\n   b\n",
       red + "Error: a" + reset + red + "b" + reset},
      {"run keeps its first character", KrLogLvl::Error, "Error: a\t \tb\n", red + "Error: a\tb" + reset},
      {"no line end streamed", KrLogLvl::Error, "Error: x", red + "Error: x" + reset},
      {"leading and trailing space", KrLogLvl::Debug, "  Debug: x \n\n", white + "Debug: x" + reset},
      {"info untouched", KrLogLvl::Info, "Info:   spaced  \n\n", "Info:   spaced  \n\n"},
      {"info without line end", KrLogLvl::Info, "Info: x", "Info: x"},
      {"finer debug level not coloured", KrLogLvl::Debug1, "Debug1: x  y\n", "Debug1: x  y\n"},
      {"measure not coloured", KrLogLvl::Measure, "Measure: 1\n", "Measure: 1\n"},
  };
  for (const Case& c : cases) {
    // render is called directly, so no destination or mask is involved.
    EXPECT_EQ(KrLogStream::render(c.level, c.text), c.expected) << c.name;
  }
}

class KrLogStreamTest : public LoggerStateTest {
 protected:
  // What one record writes to a destination, time stamp removed.
  std::string record_text(KrLogLvl::Level level, const std::function<void(KrLogStream&)>& stream_into) {
    // Installs one journal named d as the only default destination, writes one record, then clears
    // the registration, so each call starts from no destinations.
    const auto sink = std::make_shared<Journal>();
    KrLogStream::set_default_loggers(journal("d", sink));
    {
      // The record lives in its own scope, so by the closing brace its text has been delivered,
      // even text streamed without a line end.
      KrLogStream record(level);
      stream_into(record);
    }
    KrLogStream::clear_loggers();
    // substr(2) drops the "d:" prefix. "<nothing>" marks a record that the mask or the enable flag
    // held back.
    return sink->empty() ? std::string("<nothing>") : sink->front().substr(2);
  }
};

TEST_F(KrLogStreamTest, StreamedValuesAreWrittenInTheirStreamForm) {
  struct Case {
    const char* name;
    std::function<void(KrLogStream&)> stream_into;
    std::string expected;
  };
  const unsigned char bytes[] = "raw";
  char mutable_text[] = "mutable";
  // A std::string is written only up to an embedded NUL. A boost path is quoted with & as its
  // escape character, so & doubles and each quote becomes &". std::hex stays in effect until
  // std::dec within one record. Unsigned and mutable char arrays print as text.
  const Case cases[] = {
      {"string stops at NUL", [](KrLogStream& r) { r << std::string("ab\0cd", 5) << std::endl; }, "Info: ab\n"},
      {"temporary string", [](KrLogStream& r) { r << std::string("tmp"); }, "Info: tmp"},
      {"const string", [](KrLogStream& r) { const std::string s = "c"; r << s << '\n'; }, "Info: c\n"},
      {"path quoted with & escape",
       [](KrLogStream& r) { r << boost::filesystem::path("/tmp/a&b \"c\"") << std::endl; },
       "Info: \"/tmp/a&&b &\"c&\"\"\n"},
      {"plain string path unquoted", [](KrLogStream& r) { r << std::string("/tmp/a&b"); }, "Info: /tmp/a&b"},
      {"std::quoted", [](KrLogStream& r) { r << std::quoted(std::string("x'y"), '\'', '\\'); }, "Info: 'x\\'y'"},
      {"hex persists for the record", [](KrLogStream& r) { r << std::hex << 255 << ' ' << 16u << std::dec << ' ' << 16; },
       "Info: ff 10 16"},
      {"numbers", [](KrLogStream& r) { r << -3 << ' ' << 4000000000u << ' ' << 18446744073709551615ul; },
       "Info: -3 4000000000 18446744073709551615"},
      {"char pointers", [&](KrLogStream& r) { r << mutable_text << ' ' << bytes << ' ' << 'z'; }, "Info: mutable raw z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(record_text(KrLogLvl::Info, c.stream_into), c.expected) << c.name;
  }
}

TEST_F(KrLogStreamTest, RecordStartsWithTimeStampThenTagAndLevel) {
  StreamCapture out(std::cout);
  KrLogStream::set_default_loggers(KrDestination::Stdout());
  KrLogStream(KrLogLvl::Info) << "plain" << std::endl;
  // The tag applies only to records created after it, so the first line has none.
  KrLogStream::set_tag("krtag");
  KrLogStream(KrLogLvl::Info) << "tagged" << std::endl;

  // A record starts with the bracketed date and time. Once a tag is set, the tag and the process
  // id in brackets follow. Then come the level name and a colon.
  const std::string expected_pattern = R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\] Info: plain\n)"
                                       R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\] krtag\[)" +
                                       std::to_string(::getpid()) + R"(\] Info: tagged\n)";
  EXPECT_TRUE(std::regex_match(out.text(), std::regex(expected_pattern))) << out.text();
}

TEST_F(KrLogStreamTest, InfoWithoutLineEndIsContinuedByTheNextRecord) {
  StreamCapture out(std::cout);
  KrLogStream::set_default_loggers(KrDestination::Stdout());
  KrLogStream(KrLogLvl::Info) << "first";
  KrLogStream(KrLogLvl::Info) << "second" << std::endl;
  // An Info record is not closed with a line end, so the next record continues on the same output
  // line.
  EXPECT_EQ(without_time_stamps(out.text()), "Info: firstInfo: second\n");
}

TEST_F(KrLogStreamTest, FilteredAndDisabledRecordsAreNotWritten) {
  // Debug is not written under the fixture's mask.
  EXPECT_EQ(record_text(KrLogLvl::Debug, [](KrLogStream& r) { r << "x"; }), "<nothing>");
  // The mask is a set of bits, not a threshold: FuncAll (0xF00) admits FuncCycle but filters out
  // even Error.
  KrLogStream::global_log_level_ = KrLogLvl::FuncAll;
  EXPECT_EQ(record_text(KrLogLvl::Error, [](KrLogStream& r) { r << "x"; }), "<nothing>");
  EXPECT_EQ(record_text(KrLogLvl::FuncCycle, [](KrLogStream& r) { r << "x"; }), "FuncCycle: x");
  // With logging disabled, nothing is written, whatever the mask.
  KrLogStream::m_logging_enabled = false;
  EXPECT_EQ(record_text(KrLogLvl::FuncCycle, [](KrLogStream& r) { r << "x"; }), "<nothing>");
}

TEST_F(KrLogStreamTest, FailingDestinationNeitherThrowsNorStarvesTheOthers) {
  const auto sink = std::make_shared<Journal>();
  // The throwing destination comes first, so the journal is reached only if the failure is
  // contained to that one destination.
  KrLogStream::set_default_loggers(std::make_unique<ThrowingLogger>(), journal("after", sink));
  // The exception leaves neither operator<< nor the end of the record.
  EXPECT_NO_THROW({ KrLogStream(KrLogLvl::Info) << "survives" << std::endl; });
  EXPECT_EQ(*sink, Journal{"after:Info: survives\n"});
}

TEST_F(KrLogStreamTest, RecordsOwnDestinationsTakeItAlone) {
  const auto defaults = std::make_shared<Journal>();
  const auto own = std::make_shared<Journal>();
  KrLogStream::set_default_loggers(journal("default", defaults));
  // A destination given to the record replaces routing altogether, and the record is still
  // coloured as a Warning.
  KrLogStream(KrLogLvl::Warning, journal("own", own)) << "mine" << std::endl;
  EXPECT_TRUE(defaults->empty());
  EXPECT_EQ(*own, Journal{"own:\033[1;33mWarning: mine \033[0m\n"});
}

// ------------------------------------------------------------------------------------------------
// Routing

TEST_F(KrLogStreamTest, RoutingFollowsTheFirstMatchingMaskEntry) {
  struct Case {
    const char* name;
    std::function<void(const std::shared_ptr<Journal>&)> register_destinations;
    std::uint32_t global_mask;
    KrLogLvl::Level level;
    std::vector<std::string> destinations;  // in write order
  };
  // The usual registration: defaults go to the file and standard output, and the Error entry goes
  // to the file and standard error. An Error record therefore reaches standard error instead of
  // standard output, not in addition to it.
  const auto system_registration = [](const std::shared_ptr<Journal>& j) {
    KrLogStream::set_default_loggers(journal("file", j), journal("stdout", j));
    KrLogStream::set_log_level_logger(KrLogLvl::Error, journal("file", j), journal("stderr", j));
  };
  // The Error entry has no destinations. Error records then fall back to the defaults rather than
  // to key 0x3, although 0x3 also covers Error, while Warning (0x2) goes to key3.
  const auto empty_first_entry = [](const std::shared_ptr<Journal>& j) {
    KrLogStream::set_default_loggers(journal("default", j));
    KrLogStream::set_log_level_logger(KrLogLvl::Error);
    KrLogStream::set_log_level_logger(static_cast<KrLogLvl::Level>(0x3), journal("key3", j));
  };
  // Keys 0x6 and 0x2: a Warning record reaches both, with key 0x2's destinations first. Info (0x4)
  // matches only 0x6. Error (0x1) matches neither and goes to the defaults.
  const auto several_entries = [](const std::shared_ptr<Journal>& j) {
    KrLogStream::set_default_loggers(journal("default", j));
    KrLogStream::set_log_level_logger(static_cast<KrLogLvl::Level>(0x6), journal("key6", j));
    KrLogStream::set_log_level_logger(KrLogLvl::Warning, journal("key2a", j), journal("key2b", j));
  };
  // A second registration of the same key, or of the defaults, replaces the first instead of
  // adding to it.
  const auto replaced = [](const std::shared_ptr<Journal>& j) {
    KrLogStream::set_default_loggers(journal("old", j));
    KrLogStream::set_default_loggers(journal("new", j));
    KrLogStream::set_log_level_logger(KrLogLvl::Error, journal("olderr", j));
    KrLogStream::set_log_level_logger(KrLogLvl::Error, journal("newerr", j));
  };
  // With no defaults at all, an Error record still reaches its entry.
  const auto only_error_entry = [](const std::shared_ptr<Journal>& j) {
    KrLogStream::set_log_level_logger(KrLogLvl::Error, journal("err", j));
  };
  const Case cases[] = {
      {"system: error to file and stderr", system_registration, 0x7, KrLogLvl::Error, {"file", "stderr"}},
      {"system: warning to file and stdout", system_registration, 0x7, KrLogLvl::Warning, {"file", "stdout"}},
      {"system: info to file and stdout", system_registration, 0x7, KrLogLvl::Info, {"file", "stdout"}},
      {"system: debug filtered", system_registration, 0x7, KrLogLvl::Debug, {}},
      {"system: debug written with Debug mask", system_registration, 0xF, KrLogLvl::Debug, {"file", "stdout"}},
      {"empty first entry: error to defaults", empty_first_entry, 0x7, KrLogLvl::Error, {"default"}},
      {"empty first entry: warning to key 3", empty_first_entry, 0x7, KrLogLvl::Warning, {"key3"}},
      {"all matching entries in key order", several_entries, 0x7, KrLogLvl::Warning, {"key2a", "key2b", "key6"}},
      {"later entry alone", several_entries, 0x7, KrLogLvl::Info, {"key6"}},
      {"no entry: defaults", several_entries, 0x7, KrLogLvl::Error, {"default"}},
      {"registrations replace", replaced, 0x7, KrLogLvl::Error, {"newerr"}},
      {"registrations replace defaults", replaced, 0x7, KrLogLvl::Info, {"new"}},
      {"entry without defaults", only_error_entry, 0x7, KrLogLvl::Error, {"err"}},
  };
  for (const Case& c : cases) {
    // Each case starts from no registrations and sets its own mask.
    KrLogStream::clear_loggers();
    KrLogStream::global_log_level_ = c.global_mask;
    const auto sink = std::make_shared<Journal>();
    c.register_destinations(sink);
    KrLogStream(c.level) << "routed" << std::endl;

    std::vector<std::string> destinations;
    for (const std::string& entry : *sink) {
      // The destination's name is the journal entry's text before its first colon.
      destinations.push_back(entry.substr(0, entry.find(':')));
    }
    EXPECT_EQ(destinations, c.destinations) << c.name;
  }
}

TEST_F(KrLogStreamTest, WithoutRegistrationRecordsGoToStandardOutput) {
  StreamCapture out(std::cout);
  StreamCapture err(std::cerr);
  // With nothing registered, the record goes to standard output, coloured as usual.
  KrLogStream(KrLogLvl::Error) << "alone" << std::endl;
  // Registering only an Error entry leaves no defaults, so the Warning record after it still falls
  // back to standard output, and standard error stays empty.
  KrLogStream::set_log_level_logger(KrLogLvl::Error, KrDestination::Stderr());
  KrLogStream(KrLogLvl::Warning) << "fallback" << std::endl;
  EXPECT_EQ(without_time_stamps(out.text()),
            "\033[1;31mError: alone \033[0m\n\033[1;33mWarning: fallback \033[0m\n");
  // Two time stamps for two records: each record was stamped once.
  EXPECT_EQ(kr_log_test::count_time_stamps(out.text()), 2u);
  EXPECT_EQ(err.text(), "");
}

TEST_F(KrLogStreamTest, SystemRegistrationWritesFileAndConsoles) {
  kr_test::TempDir directory;
  const std::string log = directory / "module.log";
  // Two separate File destinations on one path. An Error record uses only the Error entry, so it
  // lands in the file once.
  KrLogStream::set_default_loggers(KrDestination::File(log), KrDestination::Stdout());
  KrLogStream::set_log_level_logger(KrLogLvl::Error, KrDestination::File(log), KrDestination::Stderr());
  StreamCapture out(std::cout);
  StreamCapture err(std::cerr);

  KrLogStream(KrLogLvl::Error) << "broken" << std::endl;
  KrLogStream(KrLogLvl::Warning) << "careful" << std::endl;
  // Debug is outside the fixture's mask and reaches none of the three.
  KrLogStream(KrLogLvl::Debug) << "hidden" << std::endl;

  const std::string error = "\033[1;31mError: broken \033[0m\n";
  const std::string warning = "\033[1;33mWarning: careful \033[0m\n";
  // The file holds both records in order, while each console gets only its own record.
  EXPECT_EQ(without_time_stamps(kr_test::read_file(log)), error + warning);
  EXPECT_EQ(without_time_stamps(err.text()), error);
  EXPECT_EQ(without_time_stamps(out.text()), warning);
}

// The console destinations flush every record: a process that ends without flushing its
// streams (here through _exit) still delivers everything it logged.
TEST(KrConsoleDestinationTest, RecordsReachTheConsoleBeforeAnAbruptExit) {
  kr_test::TempDir directory;
  const std::string out_path = directory / "out";
  const std::string err_path = directory / "err";
  // The outcome carries the lambda's exit code and, in the signal tests, whether the time limit
  // ran out.
  const auto outcome = kr_log_test::run_in_child(
      [&] {
        // The child must not load the settings file with its first record.
        KrLogStream::read_config_ = false;
        KrLogStream::set_default_loggers(KrDestination::Stdout());
        KrLogStream::set_log_level_logger(KrLogLvl::Error, KrDestination::Stderr());
        // Standard output and error are redirected into files so the test can read what the child
        // delivered.
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        // This marked line waits in cout's buffer. _exit below flushes nothing, so its appearing
        // ahead of the record shows that writing the record pushed it out, in order.
        std::cout << "MODULE PID:" << 42 << '\n';  // a marked line, buffered, before the record
        // No line end and no later record, yet the text still reaches the file before _exit.
        KrLogStream(KrLogLvl::Info) << "no line end";
        // Error goes to its own entry, which is standard error.
        KrLogStream(KrLogLvl::Error) << "to stderr" << std::endl;
        ::_exit(0);
        return 0;
      },
      std::chrono::seconds(20));
  ASSERT_EQ(outcome.exit_code, 0);
  // The Info text arrives after the marked line, without a line end.
  EXPECT_EQ(without_time_stamps(kr_test::read_file(out_path)), "MODULE PID:42\nInfo: no line end");
  EXPECT_EQ(without_time_stamps(kr_test::read_file(err_path)), "\033[1;31mError: to stderr \033[0m\n");
}

// ------------------------------------------------------------------------------------------------
// Signal handlers that log

// A handler that logs to the destination the main flow is writing to: the asynchronous signal is
// held back during the write, so the handler never waits for a lock its own thread holds.
std::atomic<int> handled_signals{0};

// Logs through the default destination, the same file the main flow writes to, while the main flow
// may be in the middle of a write.
void log_from_async_handler(int) {
  KrLogStream(KrLogLvl::Info) << "from handler" << std::endl;
  // Counted only after the record is done, so a handler that never returns leaves the count at
  // zero.
  ++handled_signals;
}

TEST(KrLoggerSignalTest, AsyncHandlerLoggingDuringADestinationWriteDoesNotDeadlock) {
  kr_test::TempDir directory;
  const std::string log = directory / "signals.log";
  // Enough writes that many signals land during one of them.
  constexpr int main_lines = 3000;
  const auto outcome = kr_log_test::run_in_child(
      [&] {
        KrLogStream::read_config_ = false;
        // The raw pointer is taken before ownership moves into the registration, so the main flow
        // can write to the very destination that the handler's records use.
        auto file = KrDestination::File(log);
        KrDestination::KrLogger* const destination = file.get();
        KrLogStream::set_default_loggers(std::move(file));
        ::signal(SIGUSR1, log_from_async_handler);

        // Signals go to the main thread specifically, the one inside write_log, not to the sender.
        const pthread_t main_thread = ::pthread_self();
        std::atomic<bool> stop{false};
        std::thread sender([&] {
          while (!stop) {
            ::pthread_kill(main_thread, SIGUSR1);
            // A 20 µs pause between signals keeps them arriving while writes are under way.
            std::this_thread::sleep_for(std::chrono::microseconds(20));
          }
        });
        for (int i = 0; i < main_lines; ++i) {
          // Direct writes bypass records, yet write_log still stamps each line, as the time-stamp
          // count below requires.
          destination->write_log("Info: main line\n");
        }
        stop = true;
        sender.join();
        // Exit code 3 marks a run in which no handler completed, so nothing would have been
        // tested.
        return handled_signals.load() > 0 ? 0 : 3;
      },
      std::chrono::seconds(30));
  // A deadlock shows as the child running out of its 30 seconds.
  ASSERT_FALSE(outcome.timed_out) << "a handler waited for the lock held by the interrupted write";
  ASSERT_EQ(outcome.exit_code, 0);

  const std::string content = kr_test::read_file(log);
  std::size_t main_count = 0;
  std::size_t handler_count = 0;
  for (const std::string& line : kr_test::split_lines(without_time_stamps(content))) {
    main_count += line == "Info: main line";
    handler_count += line == "Info: from handler";
  }
  EXPECT_EQ(main_count, static_cast<std::size_t>(main_lines));
  EXPECT_GT(handler_count, 0u);
  // One time stamp per counted line means no handler line was spliced into the middle of a main
  // line.
  EXPECT_EQ(kr_log_test::count_time_stamps(content), main_count + handler_count) << "interleaved lines";
}

// A synchronous fault raised inside a destination's write: the handler, inside its scope, gets
// the line out without the lock instead of waiting for it forever.
class FaultingFileLogger : public KrDestination::FileLogger {
 public:
  using FileLogger::FileLogger;

 protected:
  // The first write raises SIGSEGV while inside the destination's write. The flag is set before
  // raising, so the handler's own write through this same method goes straight to the file.
  int write_log_impl(const std::string& line) override {
    if (!faulted_) {
      faulted_ = true;
      ::raise(SIGSEGV);
    }
    // Every later write, the handler's included, behaves like that of an ordinary file
    // destination.
    return FileLogger::write_log_impl(line);
  }

 private:
  bool faulted_ = false;
};

void log_from_fault_handler(int) {
  // The scope marks the thread as inside a signal handler until the handler returns, and the child
  // checks afterwards that the mark is gone.
  const KrLogSignalHandlerScope in_handler;
  KrLogStream(KrLogLvl::Error) << "fault handled" << std::endl;
}

TEST(KrLoggerSignalTest, FaultHandlerWritesPastTheBusyDestination) {
  kr_test::TempDir directory;
  const std::string log = directory / "fault.log";
  const auto outcome = kr_log_test::run_in_child(
      [&] {
        KrLogStream::read_config_ = false;
        KrLogStream::set_default_loggers(std::make_unique<FaultingFileLogger>(log));
        ::signal(SIGSEGV, log_from_fault_handler);
        KrLogStream(KrLogLvl::Info) << "interrupted write" << std::endl;
        // Exit code 4 means the mark was still set after the handler returned.
        return KrDestination::in_signal_handler() ? 4 : 0;
      },
      std::chrono::seconds(20));
  ASSERT_FALSE(outcome.timed_out) << "the fault handler waited for the busy destination";
  ASSERT_EQ(outcome.exit_code, 0);
  // The handler's line comes first, because the interrupted write finishes only after the handler
  // returns.
  EXPECT_EQ(without_time_stamps(kr_test::read_file(log)),
            "\033[1;31mError: fault handled \033[0m\nInfo: interrupted write\n");
}

TEST(KrLoggerSignalTest, SignalMaskIsRestoredAfterEachWrite) {
  sigset_t before;
  sigset_t after;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &before);
  // Keeps this test from loading the settings file.
  KrLogStream::read_config_ = false;
  kr_test::TempDir directory;
  KrDestination::FileLogger file(directory / "mask.log");
  // A write blocks signals and then restores them. The loop checks that each listed signal's
  // membership in the thread's mask is the same as before.
  file.write_log("Info: x\n");
  ::pthread_sigmask(SIG_SETMASK, nullptr, &after);
  for (const int signal_number : {SIGINT, SIGTERM, SIGTSTP, SIGCONT, SIGPIPE, SIGUSR1}) {
    EXPECT_EQ(sigismember(&before, signal_number), sigismember(&after, signal_number)) << signal_number;
  }
}

}  // namespace
