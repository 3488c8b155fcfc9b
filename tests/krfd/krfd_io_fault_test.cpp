// Every I/O call that a small backup into a directory store, a restore from that store and a
// restore from an archive file make fails in turn, through a preloaded library (a disk that fails
// on demand does not exist on this machine): writes, syncs and closes, and every call that
// creates, renames, links, removes, truncates or sets metadata. Each call fails once with EIO,
// once with the error its kind of call meets in practice, and once for good (every call from it
// on fails, so that the clean-up of a failure fails as well). The tree holds every kind of member:
// a sticky directory, a directory of another user that only it may enter, a setuid file, a file
// with an extended attribute, a symbolic link, a hard link, a sparse file ending in a hole and a
// FIFO.
//
// The calls of each thread are walked in their order (see the library's header: "the Nth call of
// thread T" is the same call in every run, and each run checks that it was). A restore that ends
// with 0 gives the tree exactly; one that ends with 100 gives every byte and says what it could
// not do; any other end leaves the restore directory exactly as it was. A backup that ends with 0
// stored the exact tree; any other end leaves the store as it was. Whatever a disk that fails for
// good keeps a run from undoing, the run names. A run that fails names the file and the cause.
// Every kind of call is failed at least once.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "store_test_kit.h"

namespace {

namespace fs = std::filesystem;
using namespace krfd_store_test;
using krfd_test::describe;
using krfd_test::exists;
using krfd_test::set_times;

// ---- The tree -----------------------------------------------------------------------------------

constexpr uid_t other_user = 4321;
constexpr gid_t other_group = 4321;
const std::string xattr_name = "user.origin";
const std::string xattr_value = "kept with the file";
constexpr off_t sparse_size = off_t{1} << 20;

void set_owner_and_mode(const std::string& path, uid_t owner, gid_t group, mode_t mode) {
  ASSERT_EQ(::lchown(path.c_str(), owner, group), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Data at the start and in the middle, holes between and at the end (which a restore gives by
// truncating the file to its size).
void write_sparse(const std::string& path) {
  const std::string block(4096, 's');
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(block.data(), static_cast<std::streamsize>(block.size()));
    file.seekp(sparse_size / 2);
    file.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  fs::resize_file(path, sparse_size);
}

// Adds to the fixture's tree (a file in a subdirectory, a symbolic link to it) a member of every
// other kind, each with its own owner, mode and times.
void add_every_kind_of_member(const std::string& tree) {
  fs::create_hard_link(tree + "/sub/file", tree + "/hard");
  fs::create_directories(tree + "/sticky");
  kr_test::write_file(tree + "/sticky/note", "in a sticky directory\n");
  set_owner_and_mode(tree + "/sticky", 0, 0, 01777);
  fs::create_directories(tree + "/private");
  kr_test::write_file(tree + "/private/secret", "only its owner reads this\n");
  set_owner_and_mode(tree + "/private/secret", other_user, other_group, 0600);
  set_owner_and_mode(tree + "/private", other_user, other_group, 0700);
  kr_test::write_file(tree + "/setuid", "#!/bin/sh\nexit 0\n");
  set_owner_and_mode(tree + "/setuid", 0, 0, 04755);
  kr_test::write_file(tree + "/xattr", "a file with an extended attribute\n");
  ASSERT_EQ(::setxattr((tree + "/xattr").c_str(), xattr_name.c_str(), xattr_value.data(), xattr_value.size(), 0), 0)
      << std::strerror(errno);
  write_sparse(tree + "/sparse");
  ASSERT_EQ(::mkfifo((tree + "/fifo").c_str(), 0640), 0);
  // Times last, deepest first: a directory's own time changes with every name made in it.
  time_t seconds = 1'600'000'000;
  std::vector<std::string> paths;
  for (const auto& item : fs::recursive_directory_iterator(tree)) paths.push_back(item.path().string());
  std::sort(paths.rbegin(), paths.rend());
  for (const auto& path : paths) set_times(path, seconds += 1000);
  set_times(tree, seconds + 1000);
}

// ---- What a tree holds --------------------------------------------------------------------------

// How much of each name a state tells: what makes the bytes (type, size, content, link target);
// all that an archive keeps besides (mode, owner, modification time in whole seconds, extended
// attributes, names that share an inode); or that with the time to the nanosecond.
enum class Detail { data, archived, exact };

// What one name holds, to the detail asked (but for the names it shares an inode with).
std::string entry_state(const std::string& path, Detail detail) {
  const struct stat status = krfd_test::lstat_of(path);
  std::ostringstream text;
  text << "type " << (status.st_mode & S_IFMT) << " size " << status.st_size;
  if (S_ISREG(status.st_mode)) text << " content " << std::hash<std::string>{}(kr_test::read_file(path));
  if (S_ISLNK(status.st_mode)) text << " link " << fs::read_symlink(path).string();
  if (detail == Detail::data) return text.str();
  text << " mode " << std::oct << (status.st_mode & 07777) << std::dec << " owner " << status.st_uid << ":"
       << status.st_gid << " mtime " << status.st_mtim.tv_sec;
  if (detail == Detail::exact) text << "." << status.st_mtim.tv_nsec;
  char value[256];
  const ssize_t got = ::lgetxattr(path.c_str(), xattr_name.c_str(), value, sizeof value);
  if (got >= 0) text << " " << xattr_name << "=" << std::string(value, static_cast<std::size_t>(got));
  return text.str();
}

// One line per name below the roots ("NAME: ..."), each name shown below `label` when one is given.
std::string tree_state(const std::string& base, const std::vector<std::string>& roots, Detail detail,
                       const std::string& label = "") {
  std::vector<std::string> names;
  for (const auto& root : roots) {
    if (!exists(base + "/" + root)) continue;
    names.push_back(root);
    if (!fs::is_directory(fs::symlink_status(base + "/" + root))) continue;
    for (const auto& item : fs::recursive_directory_iterator(base + "/" + root)) {
      names.push_back(fs::relative(item.path(), base).string());
    }
  }
  std::sort(names.begin(), names.end());
  std::map<std::pair<dev_t, ino_t>, std::string> first_name;
  std::string text;
  for (const auto& name : names) {
    const std::string shown = label.empty() ? name : label + "/" + name;
    text += shown + ": " + entry_state(base + "/" + name, detail);
    const struct stat status = krfd_test::lstat_of(base + "/" + name);
    const auto [first, inserted] = first_name.emplace(std::pair{status.st_dev, status.st_ino}, shown);
    if (detail != Detail::data && !inserted && !S_ISDIR(status.st_mode)) text += " same inode as " + first->second;
    text += "\n";
  }
  return text;
}

// The directory (named `label`) and every name below it, hidden ones included.
std::string whole_state(const std::string& directory, const std::string& label, Detail detail) {
  std::vector<std::string> roots;
  for (const auto& item : fs::directory_iterator(directory)) roots.push_back(item.path().filename().string());
  return label + ": " + entry_state(directory, detail) + "\n" + tree_state(directory, roots, detail, label);
}

// The first line in which two states differ, for a short report.
std::string first_difference(const std::string& expected, const std::string& actual) {
  const auto left = kr_test::split_lines(expected);
  const auto right = kr_test::split_lines(actual);
  for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
    const std::string a = i < left.size() ? left[i] : "(nothing)";
    const std::string b = i < right.size() ? right[i] : "(nothing)";
    if (a != b) return "expected \"" + a + "\", found \"" + b + "\"";
  }
  return "";
}

// ---- The calls the library counts ---------------------------------------------------------------

// One counted call, as the library logs it.
struct Call {
  std::string thread;
  long index = 0;
  std::string symbol;
  std::string kind;
  int error = 0;  // the injected errno; 0: the call was let through
  std::string path;
};

std::vector<Call> read_calls(const std::string& log) {
  std::vector<Call> calls;
  std::ifstream file(log);
  for (std::string line; std::getline(file, line);) {
    std::istringstream fields(line);
    Call call;
    fields >> call.thread >> call.index >> call.symbol >> call.kind >> call.error;
    std::getline(fields >> std::ws, call.path);
    calls.push_back(std::move(call));
  }
  return calls;
}

// A path without what changes from run to run: process ids, random tokens, inode numbers.
std::string stable_path(const std::string& path) {
  static const std::regex staging(R"(\.krfd-restore\.[0-9]+\.[0-9a-f]+)");
  static const std::regex partial(R"(\.krfd-partial\.[0-9]+)");
  static const std::regex unnamed(R"(/#[0-9]+ \(deleted\))");
  static const std::regex pipe(R"(pipe:\[[0-9]+\])");
  std::string stable = std::regex_replace(path, staging, ".krfd-restore.*");
  stable = std::regex_replace(stable, partial, ".krfd-partial.*");
  stable = std::regex_replace(stable, unnamed, "/#unnamed");
  return std::regex_replace(stable, pipe, "pipe");
}

// Files of the system that glibc opens and closes to look up owner names: not krfd's I/O.
bool is_system_file(const Call& call) {
  static const std::regex system(R"(^/((etc|usr|lib|lib64|run)(/.*)?)?$)");
  return std::regex_match(call.path, system);
}

std::string call_text(const Call& call) {
  return call.thread + " call " + std::to_string(call.index) + " " + call.symbol + "(" + stable_path(call.path) + ")";
}

// EIO for every call, and the error its kind meets in practice: a full disk where something is
// written or made, a refusal where metadata is set or a name taken away, no support for
// extended attributes.
std::vector<int> errors_for(const Call& call) {
  if (call.kind == "chmod" || call.kind == "chown" || call.kind == "times") return {EIO, EPERM};
  if (call.kind == "remove" || call.kind == "rename") return {EIO, EACCES};
  if (call.kind == "xattr") return {EIO, ENOTSUP};
  return {EIO, ENOSPC};
}

// ---- The faults ---------------------------------------------------------------------------------

enum class Operation { backup_into_store, restore_from_store, restore_from_file };

std::string operation_name(Operation operation) {
  switch (operation) {
    case Operation::backup_into_store:
      return "backup_into_store";
    case Operation::restore_from_store:
      return "restore_from_store";
    case Operation::restore_from_file:
      return "restore_from_file";
  }
  return "";
}

void PrintTo(Operation operation, std::ostream* os) { *os << operation_name(operation); }

// Which call fails, and how; an empty thread: none. With `onward` every call (of any thread) from
// that one on fails too: a disk that fails for good, which no clean-up gets past either.
struct Fault {
  std::string thread;
  long at = 0;
  int error = 0;
  bool onward = false;
};

// Each call fails once with each of its errors, and once for good (with EIO).
std::vector<Fault> faults_at(const Call& call) {
  std::vector<Fault> faults;
  for (const int error : errors_for(call)) faults.push_back({call.thread, call.index, error, false});
  faults.push_back({call.thread, call.index, EIO, true});
  return faults;
}

std::string fault_text(const Call& call, const Fault& fault) {
  return call_text(call) + " failing with " + std::strerror(fault.error) + (fault.onward ? " from there on" : "");
}

// ---- Telling a failed run's traces --------------------------------------------------------------

// The names (of a file, or for a rename or a link of either file) a message may give the file a
// call was about; for an unnamed file, the directory it was made in; for a partial file, the file
// it becomes. What lies in a staging directory is a member, named by its own name; only a removal
// there (which leaves the staging directory behind) may be named by that directory.
std::vector<std::string> names_of(const Call& call) {
  if (call.path.starts_with("standard ")) return {call.path};
  static const std::regex unnamed(R"((/#[0-9]+ \(deleted\)|/\.)$)");
  static const std::regex partial(R"(^\.(.*)\.krfd-partial\.[0-9]+$)");
  std::vector<std::string> names;
  std::string rest = call.path;
  for (std::size_t arrow; !rest.empty(); rest = arrow == std::string::npos ? "" : rest.substr(arrow + 4)) {
    arrow = rest.find(" -> ");
    const std::string path = rest.substr(0, arrow);
    if (path.starts_with("/proc/self/fd/")) continue;  // an unnamed file, named by the other side
    names.push_back(fs::path(std::regex_replace(path, unnamed, "")).filename().string());
    if (std::smatch match; std::regex_match(names.back(), match, partial)) names.push_back(match[1]);
    if (call.kind != "remove") continue;
    for (const auto& part : fs::path(path)) {
      if (kr_test::contains(part.string(), ".krfd-restore.")) names.push_back(part.string());
    }
  }
  return names;
}

// True when `text` holds `name` as a whole name: not as a part of a longer one.
bool holds_name(const std::string& text, const std::string& name) {
  const auto is_name_character = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  };
  for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
    const bool starts = at == 0 || !is_name_character(text[at - 1]);
    const auto end = at + name.size();
    if (starts && (end == text.size() || !is_name_character(text[end]))) return true;
  }
  return false;
}

// A failed run names what failed and why: one line holds the injected error's text and the name
// of the file (or of the directory an unnamed file was made in) a failed call was about. With a
// disk that fails for good that may be any of the calls that failed: krfd rightly ignores a
// failed close of a file it only read, and reports the next.
std::string check_message(const kr_test::ProcessResult& result, const std::vector<Call>& failed) {
  if (failed.front().path == "standard error") return "";  // the message itself could not be written
  const std::string cause = std::strerror(failed.front().error);
  std::vector<std::string> wanted;
  for (const auto& call : failed) {
    for (const auto& name : names_of(call)) wanted.push_back(name);
  }
  for (const auto& line : kr_test::split_lines(result.out + "\n" + result.err)) {
    if (!kr_test::contains(line, cause)) continue;
    for (const auto& name : wanted) {
      if (holds_name(line, name)) return "";
    }
  }
  return "no message names " + (wanted.empty() ? failed.front().path : wanted.front()) + " and \"" + cause + "\"";
}

// The call that failed is the one the clean run made at that place. Only the entries of one
// directory that is removed whole come in the order the directory lists them, which depends on
// their names (partly random): there the call must be about the same directory.
bool same_call(const Call& clean, const Call& failed) {
  if (clean.symbol != failed.symbol) return false;
  const std::string expected = stable_path(clean.path);
  const std::string found = stable_path(failed.path);
  if (clean.kind == "remove") return fs::path(expected).parent_path() == fs::path(found).parent_path();
  return expected == found;
}

// The lines of a state by name.
std::map<std::string, std::string> lines_by_name(const std::string& state) {
  std::map<std::string, std::string> lines;
  for (const auto& line : kr_test::split_lines(state)) {
    const auto colon = line.find(": ");
    lines[line.substr(0, colon)] = line;
  }
  return lines;
}

// True when a name's change is said in `messages`: a name with a staging directory or a partial
// file in its path by that directory's or file's name, any other by its path below the label.
bool said(const std::string& name, const std::string& messages) {
  for (fs::path path = name; !path.empty() && path.has_filename(); path = path.parent_path()) {
    const std::string part = path.filename().string();
    if (kr_test::contains(part, ".krfd-restore.") || kr_test::contains(part, ".krfd-partial.")) {
      return holds_name(messages, part);
    }
  }
  const auto slash = name.find('/');
  return slash != std::string::npos && holds_name(messages, name.substr(slash + 1));
}

// What a failed run changed that it neither undid nor said: every name it left, took away or
// changed must be said in `messages` (the run could not undo it; what lies below a new name that
// is said goes with it) or be one of `tolerated`; a directory whose time alone changed must hold
// such a name.
std::string unexplained_change(const std::string& before, const std::string& after, const std::string& messages,
                               const std::set<std::string>& tolerated) {
  const auto old_lines = lines_by_name(before);
  const auto new_lines = lines_by_name(after);
  std::set<std::string> all;
  for (const auto& [name, line] : old_lines) all.insert(name);
  for (const auto& [name, line] : new_lines) all.insert(name);
  std::set<std::string> accounted = tolerated;
  std::set<std::string> said_new;
  std::vector<std::string> time_only;
  static const std::regex time(R"( mtime [0-9.]+)");
  for (const auto& name : all) {  // a parent before its children
    const auto old_line = old_lines.find(name);
    const auto new_line = new_lines.find(name);
    const std::string was = old_line == old_lines.end() ? "(nothing)" : old_line->second;
    const std::string is = new_line == new_lines.end() ? "(nothing)" : new_line->second;
    if (was == is || tolerated.count(name) != 0) continue;
    const bool directory = kr_test::contains(was, "type 16384 ") && kr_test::contains(is, "type 16384 ");
    if (directory && std::regex_replace(was, time, "") == std::regex_replace(is, time, "")) {
      time_only.push_back(name);
    } else if (said_new.count(fs::path(name).parent_path().string()) != 0 || said(name, messages)) {
      accounted.insert(name);
      if (old_line == old_lines.end()) said_new.insert(name);
    } else {
      return "was \"" + was + "\", is \"" + is + "\"";
    }
  }
  for (const auto& name : time_only) {
    const bool holds =
        std::any_of(accounted.begin(), accounted.end(), [&](const auto& kept) { return kept.starts_with(name + "/"); });
    if (!holds) return "the time of " + name + " changed";
  }
  return "";
}

std::string lines_of(const std::vector<std::string>& texts) {
  std::string lines;
  for (const auto& text : texts) lines += text + "\n";
  return lines;
}

// ---- The walk -----------------------------------------------------------------------------------

class KrfdIoFaultWalk : public StoreTest, public ::testing::WithParamInterface<Operation> {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    use(Backend::directory);
    // Small, so that the walk stays short: a few blocks still make several writes.
    krfd_test::write_random(dir / "src/data", 96 << 10, 11);
    add_every_kind_of_member(dir / "src/tree");
  }

  // krfd with the library preloaded; the calls it counted are read back.
  kr_test::ProcessResult run(const Fault& fault, std::vector<Call>& calls) const {
    const std::string log = dir / "calls";
    fs::remove(log);
    std::map<std::string, std::string> env{{"LD_PRELOAD", KRFD_IO_FAULT_SHIM}, {"KR_IO_FAULT_LOG", log}};
    if (!fault.thread.empty()) {
      env["KR_IO_FAULT_THREAD"] = fault.thread;
      env["KR_IO_FAULT_AT"] = std::to_string(fault.at);
      env["KR_IO_FAULT_ERRNO"] = std::to_string(fault.error);
      if (fault.onward) env["KR_IO_FAULT_ONWARD"] = "1";
    }
    const Operation operation = GetParam();
    const auto args = operation == Operation::backup_into_store ? backup_args() : restore_args(operation, target);
    auto result = krfd_test::run_krfd(args, 120, env, "/");
    calls = read_calls(log);
    return result;
  }

  std::vector<std::string> backup_args() const {
    return {"-a", "sha2", "-2", "-b", "16384", "-c", dir / "list", "-x",
            "/opt/korvane/keys/master-key,/opt/korvane/keys/secret-key.pem", "-z", "fast", "-M", store, "-N",
            "vol_full_1", "-T", "T1", "-s", task_secret, "-m", meta};
  }

  std::vector<std::string> restore_args(Operation operation, const std::string& into) const {
    if (operation == Operation::restore_from_file) return {"-r", archive, "-d", into};
    return {"-a", "sha2", "-2", "-b", "16384", "-R", record, "-M", store, "-T", "T1", "-s", task_secret, "-m", meta,
            "-d", into};
  }

  // What a run that fails must leave as it was, made afresh: for a backup the store (empty) and
  // the work directory; for a restore the restore directory, holding what an earlier restore left:
  // a file the archive replaces and a directory it restores into (whose own metadata is
  // therefore set after the rest).
  std::string fresh_state() const {
    if (GetParam() == Operation::backup_into_store) {
      fs::remove_all(store_root);
      fs::create_directories(store_root);
      fs::remove_all(dir / "work");
      fs::create_directories(fs::path(meta).parent_path());
      return guarded_state();
    }
    fs::remove_all(target);
    fs::create_directories(target + "/tree");
    kr_test::write_file(target + "/data", "what an earlier restore left");
    kr_test::write_file(target + "/tree/earlier", "kept");
    return guarded_state();
  }

  // The work directory by its names and what they hold: a partial name made and taken back
  // there changes its time, which nothing relies on.
  std::string guarded_state() const {
    if (GetParam() == Operation::backup_into_store) {
      return whole_state(store_root, "store", Detail::exact) + whole_state(dir / "work", "work", Detail::data);
    }
    return whole_state(target, "target", Detail::exact);
  }

  // What the restored names hold, without what the earlier restore left and staging directories.
  static std::string restored_state(const std::string& where, Detail detail) {
    std::string state;
    for (const auto& line : kr_test::split_lines(tree_state(where, {"data", "tree"}, detail))) {
      if (!line.starts_with("tree/earlier: ") && !kr_test::contains(line, ".krfd-restore.")) state += line + "\n";
    }
    return state;
  }

  // What is wrong with a restore (into `where`) that ended with 0 or 100: 0 gives the tree
  // exactly, 100 every byte of it and a message; neither leaves a staging directory unsaid.
  std::string check_restored(const std::string& where, const kr_test::ProcessResult& result) const {
    const bool whole = result.exit_code == 0;
    const Detail detail = whole ? Detail::archived : Detail::data;
    const std::string wanted = tree_state(dir / "src", {"data", "tree"}, detail);
    if (const std::string why = first_difference(wanted, restored_state(where, detail)); !why.empty()) return why;
    if (exists(where + "/tree/earlier") && kr_test::read_file(where + "/tree/earlier") != "kept") {
      return "tree/earlier, which the archive does not hold, changed";
    }
    for (const auto& item : fs::directory_iterator(where)) {
      const std::string name = item.path().filename().string();
      if (name != "data" && name != "tree" && !kr_test::contains(name, ".krfd-restore.")) return name + " is new";
    }
    for (const auto& name : tree_of(where)) {
      if (!kr_test::contains(name, ".krfd-restore.")) continue;
      if (whole || !said(name, result.err)) return "the staging directory " + name + " is left";
    }
    if (!whole && !kr_test::contains(result.err, "krfd: ")) return "it ended with 100 and said nothing";
    return "";
  }

  // What is wrong with the outcome of one run with a fault; "" when nothing is.
  std::string check_outcome(const kr_test::ProcessResult& result, const Fault& fault, const std::string& before) const {
    if (result.exit_code == 0 || result.exit_code == 100) {
      if (GetParam() != Operation::backup_into_store) return check_restored(target, result);
      const std::string check = dir / "check";
      fs::remove_all(check);
      fs::create_directories(check);
      const auto restored = krfd_test::run_krfd(restore_args(Operation::restore_from_store, check), 120);
      if (restored.exit_code != 0) return "what it stored does not restore: " + describe(restored);
      return check_restored(check, result);
    }
    if (result.exit_code != 1) return "it ended with " + std::to_string(result.exit_code);
    // The task's directory in the store, made before anything is written into it, may stay.
    std::set<std::string> tolerated;
    if (GetParam() == Operation::backup_into_store) tolerated.insert("store/T1");
    // What a disk that fails for good keeps the run from undoing, it must say.
    const std::string said_undone = fault.onward ? result.err : "";
    const std::string now = guarded_state();
    if (const std::string why = unexplained_change(before, now, said_undone, tolerated); !why.empty()) {
      return "it changed what it was to leave as it was: " + why;
    }
    return "";
  }

  std::string archive = dir / "a.krfd";
  std::string target = dir / "target";
};

TEST_P(KrfdIoFaultWalk, EveryFailedCallFailsCleanlyOrChangesNothing) {
  const Operation operation = GetParam();
  if (operation != Operation::backup_into_store) {
    ASSERT_EQ(backup().exit_code, 0);
    const auto packed = krfd_test::run_krfd({"-c", dir / "list", "-z", "fast", "-n", archive}, 120);
    ASSERT_EQ(packed.exit_code, 0) << describe(packed);
  }
  std::vector<Call> clean_calls;
  const std::string clean_before = fresh_state();
  const auto clean = run({}, clean_calls);
  ASSERT_EQ(clean.exit_code, 0) << describe(clean);
  ASSERT_EQ(check_outcome(clean, {}, clean_before), "");
  ASSERT_FALSE(clean_calls.empty());

  // What a run did wrong, and (kept apart) a failed run that did the right thing but did not say
  // what failed and why.
  std::vector<std::string> mishandled;
  std::vector<std::string> unsaid;
  std::set<std::string> kinds_failed;
  for (const Call& call : clean_calls) {
    if (is_system_file(call)) continue;
    for (const Fault& fault : faults_at(call)) {
      const std::string before = fresh_state();
      std::vector<Call> calls;
      const auto result = run(fault, calls);
      const std::string context =
          operation_name(operation) + ": " + fault_text(call, fault) + ", exit " + std::to_string(result.exit_code);
      std::vector<Call> failed;
      std::copy_if(calls.begin(), calls.end(), std::back_inserter(failed),
                   [](const Call& made) { return made.error != 0; });
      // From there on, a call of another thread may fail in the same moment as the chosen one
      // and be logged before it: the chosen thread's first failure is the one to look at.
      const auto first = std::find_if(failed.begin(), failed.end(),
                                      [&](const Call& made) { return !fault.onward || made.thread == call.thread; });
      if (first == failed.end() || !same_call(call, *first)) {
        mishandled.push_back(context + ": the call that failed was " + (first == failed.end() ? "none" : call_text(*first)));
        continue;
      }
      for (const auto& made : failed) kinds_failed.insert(made.kind);
      if (const std::string wrong = check_outcome(result, fault, before); !wrong.empty()) {
        mishandled.push_back(context + ": " + wrong + "\n    stderr: " + result.err);
      } else if (const std::string why = result.exit_code == 0 ? "" : check_message(result, failed); !why.empty()) {
        unsaid.push_back(context + ": " + why + "\n    stderr: " + result.err);
      }
    }
  }
  EXPECT_TRUE(mishandled.empty()) << mishandled.size() << " faults were mishandled:\n" << lines_of(mishandled);
  EXPECT_TRUE(unsaid.empty()) << unsaid.size() << " failed runs did not say what failed and why:\n" << lines_of(unsaid);

  // A backup removes nothing until something failed; the walk got it there.
  std::set<std::string> expected{"write", "sync", "close", "create", "remove", "rename", "mkdir", "link"};
  if (operation != Operation::backup_into_store) {
    expected.insert({"truncate", "chmod", "chown", "times", "xattr", "symlink", "mknod"});
  }
  for (const auto& kind : expected) EXPECT_EQ(kinds_failed.count(kind), 1u) << "no " << kind << " call was failed";
}

INSTANTIATE_TEST_SUITE_P(Operations, KrfdIoFaultWalk,
                         ::testing::Values(Operation::backup_into_store, Operation::restore_from_store,
                                           Operation::restore_from_file),
                         [](const auto& info) { return operation_name(info.param); });

}  // namespace
