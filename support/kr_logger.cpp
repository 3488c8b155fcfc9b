#include "kr_logger.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <locale>
#include <new>
#include <optional>
#include <tuple>

#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/trim_all.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/regex.hpp>

#include "config_file.h"
#include "kr_file_io.h"
#include "kr_paths.h"

namespace {

// Holds an object that is built on first use and never destroyed, so that records written from
// static destructors or from a signal handler during exit still find it intact.
template <typename T>
class NeverDestroyed {
 public:
  NeverDestroyed() { ::new (static_cast<void*>(storage_)) T(); }
  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

// Process-wide routing of records to destinations.
struct RoutingTables {
  KrLogStream::LoggerList default_loggers;
  std::map<KrLogLvl::MaskLevel, KrLogStream::LoggerList> level_mask_loggers;
  std::string tag;
};

RoutingTables& routing() {
  static NeverDestroyed<RoutingTables> tables;
  return tables.get();
}

std::atomic<int> signal_handler_depth{0};

// Blocks every asynchronous signal for its lifetime and restores the previous mask; the
// synchronous ones cannot be deferred and stay deliverable.
class AsyncSignalBlock {
 public:
  AsyncSignalBlock() {
    sigset_t blocked;
    sigfillset(&blocked);
    for (const int sync_signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) {
      sigdelset(&blocked, sync_signal);
    }
    active_ = pthread_sigmask(SIG_BLOCK, &blocked, &previous_) == 0;
  }
  ~AsyncSignalBlock() {
    if (active_) {
      pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
  }
  AsyncSignalBlock(const AsyncSignalBlock&) = delete;
  AsyncSignalBlock& operator=(const AsyncSignalBlock&) = delete;

 private:
  sigset_t previous_{};
  bool active_ = false;
};

// "[YYYY-MM-DD HH:MM:SS] " in local time ("%X" of the classic locale is "%H:%M:%S").
std::string time_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::array<char, 32> buffer{};
  const std::size_t length = std::strftime(buffer.data(), buffer.size(), "[%Y-%m-%d %H:%M:%S] ", &local);
  return std::string(buffer.data(), length);
}

// Writes all of `text` to a descriptor with async-signal-safe calls only: 0, or 1 on a failure.
int write_all(const int fd, const std::string& text) { return korvane::write_all(fd, text) != 0 ? 1 : 0; }

int write_to_console(std::ostream& stream, const std::string& text) {
  // Flushed at once: records and the marked lines share this stream and must reach the reader
  // in order, before the process can end.
  stream << text << std::flush;
  return stream.good() ? 0 : 1;
}

const std::map<KrLogLvl::Level, std::string>& level_colors() {
  static const std::map<KrLogLvl::Level, std::string> colors = {
      {KrLogLvl::Error, "\033[1;31m"},
      {KrLogLvl::Warning, "\033[1;33m"},
      {KrLogLvl::Debug, "\033[1;97m"},
  };
  return colors;
}

constexpr std::array<std::uint32_t, 14> single_levels = {
    KrLogLvl::Error,    KrLogLvl::Warning,  KrLogLvl::Info,       KrLogLvl::Debug,     KrLogLvl::Debug1,
    KrLogLvl::Debug2,   KrLogLvl::Debug3,   KrLogLvl::Debug4,     KrLogLvl::FuncBase,  KrLogLvl::FuncDetail,
    KrLogLvl::FuncCycle, KrLogLvl::FuncAny, KrLogLvl::Measure,    KrLogLvl::SqlReq,
};

constexpr std::array<std::uint32_t, 9> cumulative_masks = {
    KrLogLvl::ErrorMask,  KrLogLvl::WarningMask, KrLogLvl::InfoMask,   KrLogLvl::DebugMask, KrLogLvl::Debug1Mask,
    KrLogLvl::Debug2Mask, KrLogLvl::Debug3Mask,  KrLogLvl::Debug4Mask, KrLogLvl::FuncAll,
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Levels

const std::map<std::uint32_t, std::string>& KrLogLvl::log_levels_info() {
  static const std::map<std::uint32_t, std::string> table = [] {
    const std::string names =
        "Error, Warning, Info, Debug, Debug1, Debug2, Debug3, Debug4, FuncBase, FuncDetail, FuncCycle, FuncAny, "
        "Measure, SqlReq, ErrorMask, WarningMask, InfoMask, DebugMask, Debug1Mask, Debug2Mask, Debug3Mask, "
        "Debug4Mask, FuncAll";
    std::vector<std::uint32_t> values(single_levels.begin(), single_levels.end());
    values.insert(values.end(), cumulative_masks.begin(), cumulative_masks.end());

    std::map<std::uint32_t, std::string> result;
    std::istringstream words(names);
    std::string word;
    for (std::size_t i = 0; i < values.size() && words >> word; ++i) {
      word.erase(std::remove(word.begin(), word.end(), ','), word.end());
      result.emplace(values[i], word);  // never replaces: 0x1 keeps "Error"
    }
    return result;
  }();
  return table;
}

KrLogLvl::MaskLevel KrLogLvl::get_mask(const Level level) {
  const auto value = static_cast<std::uint32_t>(level);
  if (std::find(single_levels.begin(), single_levels.end(), value) != single_levels.end()) {
    for (const std::uint32_t mask : cumulative_masks) {
      if ((mask & value) != 0) {
        return static_cast<MaskLevel>(mask);
      }
    }
  }
  return static_cast<MaskLevel>(value);
}

std::string KrLogLvl::to_string(const Level level) {
  const auto& table = log_levels_info();
  const auto found = table.find(static_cast<std::uint32_t>(level));
  return found == table.end() ? "Unknown" : found->second;
}

// ---------------------------------------------------------------------------------------------
// Destinations

namespace KrDestination {

bool in_signal_handler() { return signal_handler_depth.load() > 0; }

int KrLogger::write_log(const std::string& text) {
  const AsyncSignalBlock block;
  const std::string line = with_time_stamp_ ? time_stamp() + text : text;
  if (in_signal_handler()) {
    // The handler may have interrupted this very destination in the middle of a write; waiting
    // for its lock would never end.
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    return lock.owns_lock() ? write_log_impl(line) : write_log_unlocked(line);
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  return write_log_impl(line);
}

int KrLogger::write_log_unlocked(const std::string&) { return 1; }

int StdoutLogger::write_log_impl(const std::string& text) { return write_to_console(kr_unicout(), text); }

int StdoutLogger::write_log_unlocked(const std::string& line) { return write_all(STDOUT_FILENO, line); }

int StderrLogger::write_log_impl(const std::string& text) { return write_to_console(kr_unicerr(), text); }

int StderrLogger::write_log_unlocked(const std::string& line) { return write_all(STDERR_FILENO, line); }

std::unique_ptr<KrLogger> Stdout() { return std::make_unique<StdoutLogger>(); }

std::unique_ptr<KrLogger> Stderr() { return std::make_unique<StderrLogger>(); }

std::unique_ptr<KrLogger> File(const std::string& path) { return std::make_unique<FileLogger>(path); }

}  // namespace KrDestination

KrLogSignalHandlerScope::KrLogSignalHandlerScope() { ++signal_handler_depth; }

KrLogSignalHandlerScope::~KrLogSignalHandlerScope() { --signal_handler_depth; }

std::ostream& kr_unicout() { return std::cout; }

std::ostream& kr_unicerr() { return std::cerr; }

// ---------------------------------------------------------------------------------------------
// Records

void KrLogStream::start_record() {
  load_settings_once();
  const std::string& tag = routing().tag;
  if (!tag.empty()) {
    stream_ << tag << '[' << ::getpid() << "] ";
  }
  stream_ << KrLogLvl::to_string(level_) << ": ";
}

KrLogStream::~KrLogStream() {
  try {
    emit();
  } catch (...) {
    // A record that cannot be written is lost; it must never end the program.
  }
}

void KrLogStream::emit() {
  const auto level = static_cast<std::uint32_t>(level_);
  if ((level & global_log_level_.load()) == 0 || !m_logging_enabled.load()) {
    return;
  }
  RoutingTables& tables = routing();

  // Only the first entry that takes the level decides whether the defaults apply.
  bool defaults_apply = true;
  for (const auto& [key, loggers] : tables.level_mask_loggers) {
    if ((key & level) != 0) {
      defaults_apply = loggers.empty();
      break;
    }
  }
  if (loggers_.empty() && tables.default_loggers.empty() && defaults_apply) {
    loggers_.push_back(KrDestination::Stdout());
  }

  std::vector<KrDestination::KrLogger*> chosen;
  const auto add_all = [&chosen](const LoggerList& list) {
    for (const auto& logger : list) {
      chosen.push_back(logger.get());
    }
  };
  if (!loggers_.empty()) {
    add_all(loggers_);
  } else if (defaults_apply) {
    add_all(tables.default_loggers);
  } else {
    for (const auto& [key, loggers] : tables.level_mask_loggers) {
      if ((key & level) != 0) {
        add_all(loggers);
      }
    }
  }

  // A handler that logs must not interrupt the rendering (it allocates) any more than the writes.
  const AsyncSignalBlock block;
  const std::string text = render(level_, stream_.str());
  for (KrDestination::KrLogger* logger : chosen) {
    try {
      logger->write_log(text);
    } catch (...) {
      // This destination loses the record; the others still get it.
    }
  }
}

std::string KrLogStream::render(const KrLogLvl::Level level, const std::string& text) {
  const auto& colors = level_colors();
  const auto color = colors.find(level);
  if (color == colors.end()) {
    return text;
  }
  std::string body = boost::algorithm::trim_all_copy(text, std::locale::classic());
  boost::algorithm::replace_all(body, "\n", " \033[0m\n" + color->second);
  return color->second + body + " \033[0m\n";
}

void KrLogStream::replace_default_loggers(LoggerList loggers) { routing().default_loggers = std::move(loggers); }

void KrLogStream::replace_level_loggers(const KrLogLvl::MaskLevel key, LoggerList loggers) {
  routing().level_mask_loggers[key] = std::move(loggers);
}

void KrLogStream::clear_loggers() {
  routing().default_loggers.clear();
  routing().level_mask_loggers.clear();
}

void KrLogStream::set_tag(const std::string& tag) { routing().tag = tag; }

// ---------------------------------------------------------------------------------------------
// Log file destination and rotation

namespace KrDestination {

namespace {

// ".Y-M-D" + "H" + "h-m-s", all without leading zeros.
std::string rotation_suffix() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return "." + std::to_string(local.tm_year + 1900) + "-" + std::to_string(local.tm_mon + 1) + "-" +
         std::to_string(local.tm_mday) + "H" + std::to_string(local.tm_hour) + "-" + std::to_string(local.tm_min) +
         "-" + std::to_string(local.tm_sec);
}

// Renames without replacing an existing target: 0, EEXIST when the target exists, else errno.
int rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return errno;
  }
  // The file system cannot refuse to replace: check first (a narrow race, but no worse).
  struct stat target {};
  if (::lstat(to.c_str(), &target) == 0) {
    return EEXIST;
  }
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

std::string regex_escaped(const std::string& text) {
  static const std::string special = "\\^$.|?*+()[]{}";
  std::string escaped;
  for (const char c : text) {
    if (special.find(c) != std::string::npos) {
      escaped += '\\';
    }
    escaped += c;
  }
  return escaped;
}

constexpr unsigned max_same_second_rotations = 100000;

}  // namespace

FileLogger::FileLogger(const std::string& path) : path_(path) {}

void FileLogger::set_max_size(const unsigned long megabytes) { max_size_ = megabytes * 1_MB; }

void FileLogger::set_max_rotate(const unsigned long count) { max_rotate_ = count; }

bool FileLogger::is_file_max_size_reached() const {
  boost::system::error_code error;
  const std::uintmax_t size = boost::filesystem::file_size(path_, error);
  return error || size > max_size_.load();
}

int FileLogger::write_log_impl(const std::string& line) {
  boost::system::error_code error;
  bool creates_file = !boost::filesystem::exists(path_, error);
  if (!creates_file && is_file_max_size_reached()) {
    if (const int status = log_rotate(); status != 0) {
      return status;
    }
    creates_file = true;
  }
  {
    std::ofstream file(path_, std::ios::app | std::ios::binary);
    if (!file.is_open()) {
      return 1;
    }
    file << line;
  }
  return creates_file ? change_file_access_mod() : 0;
}

int FileLogger::write_log_unlocked(const std::string& line) {
  const korvane::UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) {
    return 1;
  }
  return write_all(fd.get(), line);
}

int FileLogger::change_file_access_mod() { return 0; }

std::string FileLogger::rotated_name_pattern(const std::string& path) {
  // An optional "_N" after the seconds marks further rotations within the same second.
  return regex_escaped(boost::filesystem::path(path).filename().string()) +
         R"(\.[0-9]+\-[0-9]+\-[0-9]+H[0-9]+\-[0-9]+\-[0-9]+(_[0-9]+)?)";
}

int FileLogger::log_rotate() {
  const std::string rotated = path_ + rotation_suffix();
  // A rotation within the same second must not replace the previous one: take the next free name.
  int status = EEXIST;
  for (unsigned attempt = 0; status == EEXIST && attempt < max_same_second_rotations; ++attempt) {
    status = rename_no_replace(path_, attempt == 0 ? rotated : rotated + "_" + std::to_string(attempt));
  }
  if (status == ENOENT) {
    return 0;  // another process has just rotated it; the next write starts a new file
  }
  if (status != 0) {
    return status;
  }
  prune_rotated_files();
  return 0;
}

void FileLogger::prune_rotated_files() const {
  const boost::filesystem::path directory = boost::filesystem::path(path_).parent_path();
  if (directory.empty()) {
    return;
  }
  const auto files = get_files_by_mask(directory, rotated_name_pattern(path_));
  const std::uint64_t keep = max_rotate_.load();
  if (files.size() <= keep) {
    return;
  }
  std::uint64_t seen = 0;
  for (auto file = files.rbegin(); file != files.rend(); ++file, ++seen) {
    if (seen >= keep) {
      boost::system::error_code ignored;
      boost::filesystem::remove(file->second, ignored);
    }
  }
}

std::multimap<long, boost::filesystem::path> FileLogger::get_files_by_mask(const boost::filesystem::path& directory,
                                                                          const std::string& pattern) {
  std::multimap<long, boost::filesystem::path> files;
  boost::system::error_code error;
  if (!boost::filesystem::is_directory(directory, error)) {
    return files;
  }
  std::optional<boost::regex> expression;
  try {
    expression.emplace(pattern);
  } catch (const boost::regex_error&) {
    return files;
  }

  // Files of one second are inserted in their exact time order, so that pruning, which walks equal
  // keys backwards, removes the older ones first. Equal times (the clock of the file system is
  // coarse) fall back to the rotation order: "..H9-5-3" before "..H9-5-3_1" before "..H9-5-3_10".
  std::vector<std::tuple<long, long, std::size_t, std::string, boost::filesystem::path>> found;
  for (boost::filesystem::directory_iterator entry(directory, error), end; !error && entry != end;
       entry.increment(error)) {
    const boost::filesystem::path& file = entry->path();
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      continue;
    }
    const std::string name = file.filename().string();
    if (boost::regex_match(name, *expression)) {
      found.emplace_back(static_cast<long>(info.st_mtim.tv_sec), info.st_mtim.tv_nsec, name.size(), name, file);
    }
  }
  std::sort(found.begin(), found.end());
  for (auto& [seconds, nanoseconds, name_length, name, file] : found) {
    files.emplace(seconds, std::move(file));
  }
  return files;
}

}  // namespace KrDestination

// ---------------------------------------------------------------------------------------------
// Logging settings file

namespace {

constexpr const char* level_key = "log_level";
constexpr const char* max_size_key = "log_file_max_size";
constexpr const char* max_rotate_key = "log_file_max_rotate";

struct LoggerSettings {
  KrLogLvl::Level level = KrLogLvl::Info;
  unsigned long max_size_mb = 1;
  unsigned long max_rotate = 10;
};

// The settings as found in the file; a missing key stays empty.
struct SettingsText {
  std::optional<std::string> level;
  std::optional<std::string> max_size;
  std::optional<std::string> max_rotate;

  bool complete() const { return level && max_size && max_rotate; }
  const char* first_missing_key() const {
    return !level ? level_key : !max_size ? max_size_key : !max_rotate ? max_rotate_key : "";
  }
};

// Reads the settings file; nullopt, with the warning text, when it cannot be opened.
std::optional<SettingsText> read_settings_text(std::string& warning) {
  try {
    const kr_config::ConfigFile file{std::string(korvane::paths::logger_config)};
    const auto value_of = [&file](const char* key) -> std::optional<std::string> {
      if (!file.variableExists(key)) {
        return std::nullopt;
      }
      return file[key];
    };
    return SettingsText{value_of(level_key), value_of(max_size_key), value_of(max_rotate_key)};
  } catch (const kr_config::WrongConfigException& error) {
    warning = std::string("Warning: KrLogStream config file is absent: ") + error.what();
    return std::nullopt;
  }
}

// A level or mask name, blanks around it ignored; nullopt for a name that is not in the table.
std::optional<KrLogLvl::Level> parse_level(const std::string& text) {
  KrLogLvl::Level level = KrLogLvl::Info;
  if (!KrLogLvl::from_string(boost::algorithm::trim_all_copy(text, std::locale::classic()), level)) {
    return std::nullopt;
  }
  return level;
}

// A leading unsigned decimal number ("5 MB" is 5); nullopt when there are no digits.
std::optional<unsigned long> parse_count(const std::string& text) {
  const char* const start = text.c_str();
  char* end = nullptr;
  const std::uintmax_t value = std::strtoumax(start, &end, 10);
  if (end == start) {
    return std::nullopt;
  }
  return static_cast<unsigned long>(value);
}

// Settings of a complete file: an unknown level is Info, a count without digits is 0.
LoggerSettings settings_as_read(const SettingsText& text) {
  return LoggerSettings{parse_level(*text.level).value_or(KrLogLvl::Info), parse_count(*text.max_size).value_or(0),
                        parse_count(*text.max_rotate).value_or(0)};
}

// Settings for rewriting an incomplete file: the valid ones found there, defaults for the rest.
LoggerSettings settings_kept(const std::optional<SettingsText>& text) {
  LoggerSettings settings;
  if (!text) {
    return settings;
  }
  if (text->level) {
    settings.level = parse_level(*text->level).value_or(settings.level);
  }
  if (text->max_size) {
    settings.max_size_mb = parse_count(*text->max_size).value_or(settings.max_size_mb);
  }
  if (text->max_rotate) {
    settings.max_rotate = parse_count(*text->max_rotate).value_or(settings.max_rotate);
  }
  return settings;
}

void apply_settings(const LoggerSettings& settings) {
  KrLogStream::global_log_level_ = KrLogLvl::get_mask(settings.level);
  KrDestination::FileLogger::set_max_size(settings.max_size_mb);
  KrDestination::FileLogger::set_max_rotate(settings.max_rotate);
}

// Straight to standard error: no record can be written before the settings are known.
void warn(const std::string& text) { std::cerr << text << std::endl; }

// Reads the file; applies and returns true when it is complete, else warns and returns false.
bool load_settings(std::optional<SettingsText>& text) {
  std::string warning;
  text = read_settings_text(warning);
  if (text && text->complete()) {
    apply_settings(settings_as_read(*text));
    return true;
  }
  if (text) {
    warning = std::string("Warning: KrLogStream config variable is absent: ") + text->first_missing_key();
  }
  warn(warning);
  return false;
}

}  // namespace

bool KrLogStream::load_properties() {
  std::optional<SettingsText> text;
  return load_settings(text);
}

void KrLogStream::load_settings_once() {
  if (!read_config_.exchange(false)) {
    return;
  }
  // A handler's record must not run while the settings are half applied.
  const AsyncSignalBlock block;
  std::optional<SettingsText> text;
  if (!load_settings(text)) {
    const LoggerSettings settings = settings_kept(text);
    set_properties(settings.level, settings.max_size_mb, settings.max_rotate);
  }
}

void KrLogStream::set_properties(const KrLogLvl::Level level, const unsigned long max_size_mb,
                                 const unsigned long max_rotate) {
  apply_settings(LoggerSettings{level, max_size_mb, max_rotate});

  kr_config::ConfigFile file;
  file.addComment("Logging level: Error, Warning, Info, Debug, Debug1, Debug2, Debug3, Debug4");
  file.addVariable(level_key, KrLogLvl::to_string(level));
  file.addComment("Maximum size of log file in Mb");
  file.addVariable(max_size_key, std::to_string(max_size_mb));
  file.addComment("Number of stored log file rotations, log file itself is not included");
  file.addVariable(max_rotate_key, std::to_string(max_rotate));

  const std::string path(korvane::paths::logger_config);
  std::string failure;
  if (!file.save(path, &failure)) {
    warn("Warning: KrLogStream config file cannot be written: " + path + ": " + failure);
  }
}
