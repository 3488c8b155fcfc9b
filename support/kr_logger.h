// The logging facility: levels and masks, one log record (KrLogStream) and its destinations
// (console and rotating file). A record collects streamed text and is emitted when it goes out
// of scope:
//
//   KrLogStream(KrLogLvl::Error) << "cannot open " << path << std::endl;
//
// Signal handlers may log too. Every destination write blocks the asynchronous signals, so a
// handler never interrupts a write of the same thread; a handler for a synchronous signal
// (SIGSEGV and friends) opens a KrLogSignalHandlerScope, under which a destination that is busy
// is not waited for.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

// Log levels (single bits) and cumulative masks; a type with static members only.
struct KrLogLvl {
  enum Level : std::uint32_t {
    Error = 0x1,
    Warning = 0x2,
    Info = 0x4,
    Debug = 0x8,
    Debug1 = 0x10,
    Debug2 = 0x20,
    Debug3 = 0x40,
    Debug4 = 0x80,
    FuncBase = 0x100,
    FuncDetail = 0x200,
    FuncCycle = 0x400,
    FuncAny = 0x800,
    Measure = 0x10000,
    SqlReq = 0x20000,
  };

  enum MaskLevel : std::uint32_t {
    ErrorMask = 0x1,
    WarningMask = 0x3,
    InfoMask = 0x7,
    DebugMask = 0xF,
    Debug1Mask = 0x1F,
    Debug2Mask = 0x3F,
    Debug3Mask = 0x7F,
    Debug4Mask = 0xFF,
    FuncAll = 0xF00,
  };

  KrLogLvl() = delete;

  // Value -> name; 22 entries (0x1 is named "Error", "ErrorMask" has no entry). Built on first
  // use, so it is safe to use from static initialisers of other translation units.
  static const std::map<std::uint32_t, std::string>& log_levels_info();

  // The first cumulative mask that covers a single level; anything else comes back unchanged.
  static MaskLevel get_mask(Level level);

  // The table name of a value, "Unknown" when it has none.
  static std::string to_string(Level level);
  static std::string to_string(MaskLevel mask) { return to_string(static_cast<Level>(mask)); }

  // Exact, case-sensitive look-up of a name; leaves `level` alone and returns false when unknown.
  template <typename T>
  static bool from_string(const std::string& text, T& level) {
    for (const auto& [value, name] : log_levels_info()) {
      if (name == text) {
        level = static_cast<T>(value);
        return true;
      }
    }
    return false;
  }
};

namespace KrDestination {

// Abstract destination of log records. write_log serialises the writes of one destination and
// puts the time stamp in front of each line.
class KrLogger {
 public:
  KrLogger() = default;
  KrLogger(const KrLogger&) = delete;
  KrLogger& operator=(const KrLogger&) = delete;
  virtual ~KrLogger() = default;

  // 0 when written. Asynchronous signals are blocked for the whole call.
  int write_log(const std::string& text);

 protected:
  virtual int write_log_impl(const std::string& text) = 0;

  // Called instead of write_log_impl when a signal handler finds this destination busy (the
  // interrupted flow holds its lock). Must not wait and should only use async-signal-safe calls.
  // The default drops the line and returns 1.
  virtual int write_log_unlocked(const std::string& line);

  std::mutex mutex_;
  bool with_time_stamp_ = true;
};

class StdoutLogger : public KrLogger {
 protected:
  int write_log_impl(const std::string& text) override;
  int write_log_unlocked(const std::string& line) override;
};

class StderrLogger : public KrLogger {
 protected:
  int write_log_impl(const std::string& text) override;
  int write_log_unlocked(const std::string& line) override;
};

// Appends every line to one file; before writing to a file larger than the size limit the file
// is moved aside under a time-stamped name and the oldest rotated files are pruned.
class FileLogger : public KrLogger {
 public:
  explicit FileLogger(const std::string& path);

  static void set_max_size(unsigned long megabytes);
  static void set_max_rotate(unsigned long count);
  static std::uint64_t max_size() { return max_size_.load(); }
  static std::uint64_t max_rotate() { return max_rotate_.load(); }

  const std::string& path() const { return path_; }

  bool is_file_max_size_reached() const;
  // 0 on success, else the error value of the failed rename.
  int log_rotate();
  // Regular files directly in `directory` whose whole name matches `pattern`, keyed by last
  // write time in seconds; files of one second are listed oldest first.
  static std::multimap<long, boost::filesystem::path> get_files_by_mask(const boost::filesystem::path& directory,
                                                                       const std::string& pattern);
  // Hook after a write that created the file.
  virtual int change_file_access_mod();

  // The regular expression that the names of the rotated files of `path` match.
  static std::string rotated_name_pattern(const std::string& path);

 protected:
  int write_log_impl(const std::string& line) override;
  int write_log_unlocked(const std::string& line) override;

 private:
  void prune_rotated_files() const;

  std::string path_;
  static inline std::atomic<std::uint64_t> max_size_{1048576};
  static inline std::atomic<std::uint64_t> max_rotate_{10};
};

std::unique_ptr<KrLogger> Stdout();
std::unique_ptr<KrLogger> Stderr();
std::unique_ptr<KrLogger> File(const std::string& path);

// True while a KrLogSignalHandlerScope is open anywhere in the process.
bool in_signal_handler();

}  // namespace KrDestination

// Opened by a signal handler before it logs: while it is open a destination busy with an
// interrupted write is not waited for (the line goes out through a raw descriptor or is dropped).
class KrLogSignalHandlerScope {
 public:
  KrLogSignalHandlerScope();
  ~KrLogSignalHandlerScope();
  KrLogSignalHandlerScope(const KrLogSignalHandlerScope&) = delete;
  KrLogSignalHandlerScope& operator=(const KrLogSignalHandlerScope&) = delete;
};

std::ostream& kr_unicout();
std::ostream& kr_unicerr();

constexpr unsigned long long operator""_KB(unsigned long long n) { return n << 10; }
constexpr unsigned long long operator""_MB(unsigned long long n) { return n * 1024_KB; }

// One log record: text streamed into it is emitted, by level, when the record is destroyed.
class KrLogStream {
 public:
  using LoggerPtr = std::unique_ptr<KrDestination::KrLogger>;
  using LoggerList = std::vector<LoggerPtr>;

  template <typename... Destinations>
  explicit KrLogStream(KrLogLvl::Level level, Destinations&&... destinations) : level_(level) {
    (loggers_.push_back(std::forward<Destinations>(destinations)), ...);
    start_record();
  }
  ~KrLogStream();
  KrLogStream(const KrLogStream&) = delete;
  KrLogStream& operator=(const KrLogStream&) = delete;

  template <typename T>
  KrLogStream& operator<<(T&& value) {
    if constexpr (std::is_same_v<std::remove_cvref_t<T>, std::string>) {
      stream_ << value.c_str();  // a string is written up to its first NUL
    } else {
      stream_ << std::forward<T>(value);
    }
    return *this;
  }
  KrLogStream& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
    stream_ << manipulator;
    return *this;
  }
  KrLogStream& operator<<(std::ios_base& (*manipulator)(std::ios_base&)) {
    stream_ << manipulator;
    return *this;
  }

  // Replaces every default destination by the given ones, in order.
  template <typename... Loggers>
  static void set_default_loggers(Loggers&&... loggers) {
    replace_default_loggers(make_list(std::forward<Loggers>(loggers)...));
  }

  // Routes the levels that share a bit with `key` to the given destinations (replacing an
  // earlier entry of the same key). The key is used as given.
  template <typename... Loggers>
  static void set_log_level_logger(KrLogLvl::Level key, Loggers&&... loggers) {
    replace_level_loggers(static_cast<KrLogLvl::MaskLevel>(key), make_list(std::forward<Loggers>(loggers)...));
  }

  // Removes every registered destination (defaults and level entries).
  static void clear_loggers();

  // Reads the logging settings file and applies it; false, after a warning on standard error,
  // when the file or one of its settings is missing.
  static bool load_properties();
  // Applies the settings and writes the settings file with them.
  static void set_properties(KrLogLvl::Level level, unsigned long max_size_mb, unsigned long max_rotate);

  static void set_tag(const std::string& tag);

  // A record is written only if its level shares a bit with this mask.
  static inline std::atomic<std::uint32_t> global_log_level_{KrLogLvl::InfoMask};
  // Master switch.
  static inline std::atomic<bool> m_logging_enabled{true};
  // True until the first record of the process has loaded the logging settings.
  static inline std::atomic<bool> read_config_{true};

  // The text as a destination receives it (before the time stamp): coloured and trimmed for
  // Error, Warning and Debug, unchanged for all other levels.
  static std::string render(KrLogLvl::Level level, const std::string& text);

 private:
  template <typename... Loggers>
  static LoggerList make_list(Loggers&&... loggers) {
    LoggerList list;
    (list.push_back(std::forward<Loggers>(loggers)), ...);
    return list;
  }
  static void replace_default_loggers(LoggerList loggers);
  static void replace_level_loggers(KrLogLvl::MaskLevel key, LoggerList loggers);

  // The first record of the process loads the logging settings; a missing or incomplete file is
  // rewritten with the defaults in place of the missing settings.
  static void load_settings_once();

  void start_record();
  void emit();

  std::stringstream stream_{std::ios_base::in | std::ios_base::out};
  KrLogLvl::Level level_;
  LoggerList loggers_;
};
