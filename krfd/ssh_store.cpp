// The media store on another host, reached with the OpenSSH client. Every remote command is
// one shell line whose outside words are quoted with korvane::shell_quoted; ssh is started
// without a local shell. Archives stream through ssh's standard input and output, never
// through a local copy. An upload goes to a hidden temporary file; only a second, separate
// command, run after the whole stream arrived, checks its size and gives it its final name, so
// a cut stream (a killed krfd closes the pipe, and the remote side sees a normal end of input)
// never gets a final name.
//
// A remote line tests names and then acts on them by name; a user who may write a directory
// could swap a name between the two. So before a line writes, reads or removes anything, it walks
// from "/" to the store's directory one component at a time, resolving links and ".." as the
// kernel would, and refuses a directory on the way that another user may change: one not owned by
// the login user or root, or writable by group or others unless it is sticky (as /tmp) and the
// next component belongs to the login user or root. From the store's directory down to the
// record's it refuses any directory that is a link or that is not sound: owned by the login user
// or root, and writable by neither group nor others. In such directories nobody else can change a
// name, so what the line tested still holds when it acts. No final name is taken for a directory
// (`mv -T`, `ln -T`); a link or anything but a regular file at the name of a record, its meta
// file or its signature is refused; a record is read from a descriptor opened once, checked to
// be a regular file, and its size comes from that descriptor.
//
// What a line makes is for the login user alone whatever the umask and any default ACL (which
// overrides the umask): directories are made with `mkdir -m 0700` and files are created by
// `mktemp`, which gives them mode 0600 as it creates them, before a byte is written.
//
// The other host needs a POSIX shell with /dev/fd, and `ls -n`, `id`, `cat`, `wc`, `sync`,
// `mkdir -m`, `mktemp`, `readlink` and the `mv -T` and `ln -T` of GNU coreutils or BusyBox. Every
// step is its own connection: a backup makes one to check the store, one per file it sends
// (archive, meta file, signature) and one to publish them; a restore makes one. A line grows with
// the length of the record's path, not with its square.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include "child_process.h"
#include "kr_quoting.h"
#include "krfd_error.h"
#include "media_store.h"
#include "termination.h"

namespace krfd {
namespace {

using korvane::shell_quoted;

constexpr const char* ssh_program = "/usr/bin/ssh";

// Exit statuses of the remote lines; ssh itself ends with 255 when it cannot connect or log in.
constexpr int status_ssh_failed = 255;
constexpr int status_no_store = 3;
constexpr int status_not_writable = 4;
constexpr int status_exists = 5;
constexpr int status_no_record = 6;
constexpr int status_incomplete = 7;
constexpr int status_link = 8;
constexpr int status_not_regular = 9;
constexpr int status_unsafe_directory = 10;
constexpr int status_no_directory = 11;
constexpr int status_unreadable = 12;
constexpr int status_unsafe_way = 13;
constexpr int status_not_directory = 14;

// The other host's file system is not known here; the common limit of Linux and BSD file systems.
constexpr std::size_t remote_name_limit = 255;

// Shell functions that every line defines first. A directory is sound when the login user or
// root owns it and neither group nor others may write it.
//  kr_look PATH: kr_m and kr_o become the mode and owner uid `ls` shows for PATH (not followed).
//  kr_say SHOWN: names SHOWN and what kr_look saw last on standard error.
//  kr_safe SHOWN: the current directory must be sound; else the line ends, saying why.
//  kr_pass NAME: the current directory, on the way to the store, must lead safely to its entry
//    NAME: be sound, or sticky with NAME owned by the login user or root; kr_at names it. NAME
//    missing ends the line: no store. kr_m and kr_o are left as that one look at NAME saw them;
//    in such a directory only the login user or root can remove or replace NAME after it.
//  kr_way DIRECTORY: from "/" into the store's DIRECTORY, links and ".." resolved one component
//    at a time, each directory on the way passed by kr_pass, each entry followed as kr_pass saw
//    it (a link or not), never looked up a second time to decide.
//  kr_into DIRECTORY PREFIX MISSING [make]: from the store's directory into DIRECTORY below it,
//    one kr_enter a component (PREFIX before the path names it for kr_safe).
//  kr_dir NAME PATH: NAME, if there, must be a directory and not a link (PATH below the store).
//  kr_enter NAME PATH SHOWN MISSING [make]: into the subdirectory NAME of the current directory
//    (PATH below the store, SHOWN for kr_safe), never through a link nor into anything but a
//    directory; made when missing with `make`, else the line ends with status MISSING; one that
//    another run made between the look and `mkdir` is taken after kr_dir once more; then
//    checked by kr_safe.
//  kr_plain NAME PATH: nothing but a regular file may have the name NAME (PATH below the store).
//  kr_new NAME: nothing may have the name NAME.
//  kr_whole COUNTS [SIZE PATH]...: COUNTS is what one `wc -c` printed, a line for each file in
//    turn; each count must be the SIZE of its file, else PATH did not arrive whole. Counted
//    unquoted, so that the shell drops the blanks a BSD `wc` pads its count with.
std::string shell_functions() {
  const auto status = [](int value) { return std::to_string(value); };
  return "set -f; kr_u=; "
         "kr_owned() { test \"$1\" = 0 || test \"$1\" = \"${kr_u:=$(id -u)}\"; }; "
         "kr_look() { kr_m=; kr_o=; kr_l=$(ls -ldn -- \"$1\" 2>/dev/null) || return 1; set -- $kr_l; kr_m=$1; "
         "kr_o=$3; }; "
         "kr_say() { printf '%s (mode %s, owner uid %s; the login user is uid %s)\\n' \"$1\" \"$kr_m\" \"$kr_o\" "
         "\"${kr_u:=$(id -u)}\" >&2; }; "
         "kr_safe() { if kr_look . && kr_owned \"$kr_o\"; then case $kr_m in d????w*|d???????w*) ;; d*) return 0 ;; "
         "esac; fi; kr_say \"$1\"; exit " + status(status_unsafe_directory) + "; }; "
         "kr_pass() { kr_look .; kr_pm=$kr_m; kr_po=$kr_o; kr_p=; if kr_owned \"$kr_o\"; then case $kr_m in "
         "d????w*|d???????w*) case $kr_m in d????????[tT]*) kr_p=sticky ;; esac ;; *) kr_p=sound ;; esac; fi; "
         "if test -n \"$kr_p\"; then kr_look \"./$1\" || { printf '%s/%s: no such file or directory\\n' \"$kr_at\" "
         "\"$1\" >&2; exit " + status(status_no_store) + "; }; if test $kr_p = sound || kr_owned \"$kr_o\"; then return 0; "
         "fi; fi; kr_m=$kr_pm; kr_o=$kr_po; kr_say \"${kr_at:-/}\"; exit " + status(status_unsafe_way) + "; }; "
         "kr_way() { kr_w=$1; kr_at=; kr_k=0; cd -P / || exit " + status(status_no_store) + "; while :; do "
         "case $kr_w in /*) kr_w=${kr_w#/}; continue ;; '') break ;; esac; kr_c=${kr_w%%/*}; kr_w=${kr_w#\"$kr_c\"}; "
         "test \"$kr_c\" = . && continue; kr_pass \"$kr_c\"; case $kr_m in l*) kr_k=$((kr_k + 1)); "
         "test $kr_k -le 40 || { printf '%s: too many levels of symbolic links\\n' \"$1\" >&2; exit " +
         status(status_no_store) + "; }; kr_t=$(readlink -- \"./$kr_c\") && test -n \"$kr_t\" || exit " +
         status(status_no_store) + "; case $kr_t in /*) cd -P / || exit " + status(status_no_store) +
         "; kr_at= ;; esac; kr_w=$kr_t$kr_w ;; *) cd -P -- \"./$kr_c\" || exit " + status(status_no_store) +
         "; case $kr_c in ..) kr_at=${kr_at%/*} ;; *) kr_at=$kr_at/$kr_c ;; esac ;; esac; done; }; "
         "kr_into() { kr_r=$1; kr_b=; while test -n \"$kr_r\"; do kr_c=${kr_r%%/*}; kr_r=${kr_r#\"$kr_c\"}; "
         "kr_r=${kr_r#/}; kr_b=${kr_b:+$kr_b/}$kr_c; kr_enter \"$kr_c\" \"$kr_b\" \"$2$kr_b\" \"$3\" \"$4\"; done; }; "
         "kr_kind() { if test -p \"$1\"; then kr_d='a FIFO'; elif test -f \"$1\"; then kr_d='a regular file'; "
         "elif test -S \"$1\"; then kr_d='a socket'; elif test -b \"$1\" || test -c \"$1\"; then kr_d='a device'; "
         "else kr_d='something other than a directory'; fi; }; "
         "kr_dir() { if test -h \"./$1\"; then printf '%s\\n' \"$2\" >&2; exit " + status(status_link) +
         "; fi; if test -e \"./$1\" && ! test -d \"./$1\"; then kr_kind \"./$1\"; printf '%s at %s\\n' \"$kr_d\" "
         "\"$2\" >&2; exit " + status(status_not_directory) + "; fi; }; "
         "kr_enter() { kr_dir \"$1\" \"$2\"; if test \"$5\" = make && ! test -e \"./$1\"; then "
         "kr_e=$(mkdir -m 0700 -- \"./$1\" 2>&1) || { test -e \"./$1\" || test -h \"./$1\" || { printf '%s\\n' "
         "\"$kr_e\" >&2; exit " + status(status_not_writable) + "; }; kr_dir \"$1\" \"$2\"; }; fi; "
         "cd -P -- \"./$1\" || exit \"$4\"; kr_safe \"$3\"; }; "
         "kr_plain() { if test -h \"./$1\"; then printf '%s\\n' \"$2\" >&2; exit " + status(status_link) +
         "; fi; if test -e \"./$1\" && ! test -f \"./$1\"; then printf '%s\\n' \"$2\" >&2; exit " +
         status(status_not_regular) + "; fi; }; "
         "kr_new() { if test -e \"./$1\" || test -h \"./$1\"; then exit " + status(status_exists) + "; fi; }; "
         "kr_whole() { kr_l=$1; shift; while test $# -gt 0; do kr_x=${kr_l%%'\n'*}; kr_l=${kr_l#*'\n'}; "
         "test ${kr_x%% ./*} -eq \"$1\" || { printf '%s did not arrive whole\\n' \"$2\" >&2; exit " +
         status(status_incomplete) + "; }; shift 2; done; }; ";
}

// The directory of a path below the store ("" for the store's own).
std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

// A file of the record's directory, once a line has entered it: never read as an option.
std::string here(const std::string& path) { return shell_quoted("./" + file_name_of(path)); }

// A number a remote tool printed: BSD and macOS `wc` pad theirs with blanks.
std::optional<std::uint64_t> parse_remote_number(std::string text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(" \t") + 1 - first);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

class SshStore;

class SshFile : public StoreFile {
 public:
  SshFile(SshStore& store, std::string path);
  ~SshFile() override;
  void write(const void* data, std::size_t size) override;
  void finish() override;
  const std::string& temporary() const { return temporary_; }
  void mark_published() { published_ = true; }

 private:
  [[noreturn]] void fail();

  SshStore& store_;
  std::string temporary_;
  std::optional<ChildProcess> upload_;
  bool published_ = false;
};

class SshStream : public StoreStream {
 public:
  SshStream(SshStore& store, const std::string& path);
  FileDescriptor data() override;
  std::string transfer_failure() override;

 private:
  SshStore& store_;
  std::string path_;
  ChildProcess download_;  // its output stays open here, to let the transfer run out after a failure
};

class SshStore : public MediaStore {
 public:
  explicit SshStore(SshLocation location) : location_(std::move(location)) {}

  std::string location(const std::string& path) const override {
    if (path.empty()) return location_.text;
    return below_prefix() + path;
  }

  void prepare(const std::string& path, Existing existing) override {
    const std::string directory = parent_of(path);
    std::string line = in_directory_of(path, status_not_writable, Make::missing) + "test -w . || { echo " +
                       shell_quoted((directory.empty() ? "." : directory) + ": no permission to write") +
                       " >&2; exit " + std::to_string(status_not_writable) + "; }; ";
    line += existing == Existing::refuse ? "kr_new " + here(path) + "; " : plain_name(path);
    line += plain_name(meta_path_of(path)) + plain_name(signature_path_of(path)) + "exit 0";
    run_checked(line, path, "preparing " + path);
  }

  std::unique_ptr<StoreFile> create(const std::string& path) override { return std::make_unique<SshFile>(*this, path); }

  void publish(const std::vector<StoreFile*>& files, Existing first) override {
    const std::string& first_path = files.front()->path();
    std::string line = in_directory_of(first_path, status_no_directory);
    std::string temporaries;
    std::string sizes;
    for (auto* file : files) {
      if (parent_of(file->path()) != parent_of(first_path)) {
        throw Error("cannot publish " + file->path() + " beside " + first_path + ": not in the same directory");
      }
      temporaries += " " + here(dynamic_cast<SshFile&>(*file).temporary());
      sizes += " " + std::to_string(file->size()) + " " + shell_quoted(file->path());
    }
    line += "kr_l=$(wc -c --" + temporaries + ") || exit " + std::to_string(status_incomplete) + "; kr_whole \"$kr_l\"" +
            sizes + "; sync --" + temporaries + " 2>/dev/null || sync; ";
    // Every final name is checked before the first one is taken.
    line += first == Existing::refuse ? "kr_new " + here(first_path) + "; " : plain_name(first_path);
    for (std::size_t i = 1; i < files.size(); ++i) line += plain_name(files[i]->path());
    const std::string failed = " || exit " + std::to_string(status_incomplete);
    const std::string first_temporary = here(dynamic_cast<SshFile&>(*files.front()).temporary());
    if (first == Existing::refuse) {
      // link() never replaces a name, so a second writer of the same record cannot be overrun;
      // one that took the name between the check above and the link is said so the same way.
      line += "kr_e=$(ln -T -- " + first_temporary + " " + here(first_path) + " 2>&1) || { ! test -e " +
              here(first_path) + " && ! test -h " + here(first_path) + " || exit " + std::to_string(status_exists) +
              "; printf '%s\\n' \"$kr_e\" >&2; exit " + std::to_string(status_incomplete) + "; }; rm -f -- " +
              first_temporary;
    } else {
      line += "mv -f -T -- " + first_temporary + " " + here(first_path) + failed;
    }
    for (std::size_t i = 1; i < files.size(); ++i) {
      line += "; mv -f -T -- " + here(dynamic_cast<SshFile&>(*files[i]).temporary()) + " " + here(files[i]->path()) +
              " || { " + (first == Existing::refuse ? "rm -f -- " + here(first_path) + "; " : std::string()) +
              "exit " + std::to_string(status_incomplete) + "; }";
    }
    line += "; sync -- . 2>/dev/null; exit 0";
    run_checked(line, first_path, "publishing " + first_path);
    for (auto* file : files) dynamic_cast<SshFile&>(*file).mark_published();
  }

  void remove(const std::vector<std::string>& paths) noexcept override { remove_files(paths); }

  void discard(const std::string& temporary) noexcept { remove_files({temporary}); }

  std::unique_ptr<StoreStream> read(const std::string& path) override { return std::make_unique<SshStream>(*this, path); }

  std::vector<std::string> command(const std::string& remote_line) const {
    std::vector<std::string> argv{ssh_program, "-T", "-o", "BatchMode=yes", "-o", "ConnectTimeout=30",
                                  "-o", "ServerAliveInterval=15", "-o", "ServerAliveCountMax=4"};
    if (!location_.port.empty()) argv.insert(argv.end(), {"-p", location_.port});
    if (!location_.user.empty()) argv.insert(argv.end(), {"-l", location_.user});
    argv.insert(argv.end(), {"--", location_.host, remote_line});
    return argv;
  }

  enum class Make { nothing, missing };

  // The start of every line that acts on path: from "/" into the store's directory and on into
  // the directory of path, each directory on the way checked; one below the store's that is
  // missing is made with Make::missing, else it ends the line with missing_status.
  std::string in_directory_of(const std::string& path, int missing_status, Make make = Make::nothing) const {
    return "umask 077; " + shell_functions() + into_directory_of(path, missing_status, make);
  }

  std::size_t name_limit() override { return remote_name_limit; }

  // A remote tool answered something this side cannot read.
  Error unreadable_answer(const std::string& doing, const std::string& answer) const {
    return Error(doing + " failed on the media store " + location_.text + ": its host answered '" + printable(answer) +
                 "' where the size in bytes was expected");
  }

  // The error for a remote line that ended with status; errors is what ssh and the line said.
  Error failure(int status, const std::string& errors, const std::string& path, const std::string& doing) const {
    const std::string said = errors.empty() ? "" : ": " + errors;
    switch (status) {
      case status_ssh_failed:
        return Error("cannot reach the media store " + location_.text + ", or lost it while " + doing + said);
      case status_no_store:
        return Error("the media store " + location_.text + " does not exist on its host" + said);
      case status_not_writable:
        return Error("the media store " + location_.text + " is not writable" + said);
      case status_exists:
        return Error("the media store " + location_.text + " already holds " + printable(path) +
                     "; an archive is never replaced");
      case status_no_record:
        return Error("the media store " + location_.text + " holds no record " + printable(path));
      case status_link:
        return Error("the media store " + location_.text + " holds a symbolic link at " + errors +
                     "; links below the store's directory are refused");
      case status_not_regular:
        return Error("the media store " + location_.text + " holds something other than a regular file at " +
                     (errors.empty() ? printable(path) : errors) + "; refused");
      case status_unsafe_directory:
        return Error("the media store " + location_.text + " refuses its directory " + errors +
                     ": a store's directories must be owned by the login user or root and not writable by group "
                     "or others");
      case status_unsafe_way:
        return unsafe_way_error(location_.text, errors);
      case status_not_directory:
        return not_a_directory_error(location_.text, errors);
      case status_no_directory:
        return Error("the media store " + location_.text + " no longer has the directory of " + printable(path) + said);
      default:
        return Error(doing + " failed on the media store " + location_.text + " (status " + std::to_string(status) +
                     ")" + said);
    }
  }

  // Opens the record once, on descriptor 3, and reads no further unless what was opened is a
  // regular file: a link or a device swapped in is never read, a FIFO never waited on.
  static std::string record_read(const std::string& path) {
    const std::string shown = shell_quoted(path);
    return plain_name(path) + "test -e " + here(path) + " || exit " + std::to_string(status_no_record) +
           "; command exec 3< " + here(path) + " || exit " + std::to_string(status_unreadable) +
           "; test -f /dev/fd/3 || { printf '%s\\n' " + shown + " >&2; exit " + std::to_string(status_not_regular) +
           "; }; ";
  }

 private:
  // From "/" into the store's directory, and from there into the directory of path.
  std::string into_directory_of(const std::string& path, int missing_status, Make make) const {
    std::string line = "kr_way " + shell_quoted(location_.directory) + "; kr_safe " + shell_quoted(location_.text) + "; ";
    const std::string directory = parent_of(path);
    if (directory.empty()) return line;
    return line + "kr_into " + shell_quoted(directory) + " " + shell_quoted(below_prefix()) + " " +
           std::to_string(missing_status) + (make == Make::missing ? " make" : "") + "; ";
  }

  // What precedes a path below the store in its location.
  std::string below_prefix() const {
    return location_.text + (location_.text.back() == '/' ? "" : "/");
  }

  static std::string plain_name(const std::string& path) {
    return "kr_plain " + here(path) + " " + shell_quoted(path) + "; ";
  }

  // Best effort: what cannot be removed is noted. Each path in a subshell of its own, so that one
  // that cannot be reached leaves the others to go.
  void remove_files(const std::vector<std::string>& paths) noexcept {
    if (paths.empty()) return;
    std::string doing = "removing";
    try {
      std::string line = shell_functions() + "kr_s=0; ";
      for (const auto& path : paths) {
        doing += (&path == &paths.front() ? " " : ", ") + printable(path);
        line += "(" + into_directory_of(path, status_no_directory, Make::nothing) + "rm -f -- " + here(path) +
                ") || kr_s=$?; ";
      }
      ChildProcess child(command(line + "exit $kr_s"), {});
      if (const int status = child.wait(); status != 0) {
        print_note(failure(status, child.error_text(), paths.front(), doing).what());
      }
    } catch (const std::exception& error) {
      print_note(doing + " failed on the media store " + location_.text + ": " + error.what());
    }
  }

  void run_checked(const std::string& line, const std::string& path, const std::string& doing) {
    ChildProcess child(command(line), {});
    const int status = child.wait();
    if (status != 0) throw failure(status, child.error_text(), path, doing);
  }

  SshLocation location_;
};

SshFile::SshFile(SshStore& store, std::string path)
    : StoreFile(std::move(path)), store_(store), temporary_(temporary_path_of(this->path())) {
  // mktemp creates the file with mode 0600, which a default ACL of the directory cannot widen;
  // link() gives it the temporary name, which is never one that exists already.
  const std::string not_writable = std::to_string(status_not_writable);
  upload_.emplace(store_.command(store_.in_directory_of(temporary_, status_no_directory) +
                                 "kr_f=$(mktemp ./.krfd-partial.XXXXXX) || exit " + not_writable + "; ln -T -- \"$kr_f\" " +
                                 here(temporary_) + "; kr_s=$?; rm -f -- \"$kr_f\"; test $kr_s = 0 || exit " +
                                 not_writable + "; exec cat >> " + here(temporary_)),
                  ChildProcess::Pipes{true, false});
  ::fcntl(upload_->input(), F_SETFL, ::fcntl(upload_->input(), F_GETFL) | O_NONBLOCK);
}

SshFile::~SshFile() {
  if (published_) return;
  upload_.reset();  // ends a transfer still running
  store_.discard(temporary_);
}

// The pipe is non-blocking on this side: a full pipe is waited for where a termination signal
// still ends the wait.
void SshFile::write(const void* data, std::size_t size) {
  if (upload_->input() < 0) fail();  // the upload ended already
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    wait_ready(upload_->input(), POLLOUT);
    const ssize_t done = ::write(upload_->input(), bytes, size);
    if (done < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (done < 0) fail();
    bytes += done;
    size -= static_cast<std::size_t>(done);
    size_ += static_cast<std::uint64_t>(done);
  }
}

void SshFile::finish() {
  upload_->close_input();
  if (upload_->wait() != 0) fail();
}

void SshFile::fail() {
  upload_->close_input();
  const int status = upload_->wait();
  throw store_.failure(status, upload_->error_text(), path(), "the upload of " + path());
}

SshStream::SshStream(SshStore& store, const std::string& path)
    : store_(store),
      path_(path),
      download_(store.command(store.in_directory_of(path, status_no_record) + SshStore::record_read(path) +
                              "wc -c < /dev/fd/3 && exec cat <&3"),
                ChildProcess::Pipes{false, true}) {
  // The first line is the size; the archive's bytes follow it.
  std::string line;
  char c = 0;
  while (line.size() < 32) {
    wait_ready(download_.output(), POLLIN);
    const ssize_t got = ::read(download_.output(), &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || c == '\n') break;
    line += c;
  }
  const auto size = c == '\n' ? parse_remote_number(line) : std::nullopt;
  if (!size) {
    download_.close_output();
    const int status = download_.wait();
    // An answer that came is the fault; the status after this side stopped reading tells nothing.
    if (line.empty() && status != 0) throw store_.failure(status, download_.error_text(), path_, "reading " + path_);
    throw store_.unreadable_answer("reading " + path_, line);
  }
  size_ = *size;
}

FileDescriptor SshStream::data() {
  FileDescriptor copy(::fcntl(download_.output(), F_DUPFD_CLOEXEC, 0));
  if (!copy) throw Error(std::string("cannot duplicate a descriptor: ") + std::strerror(errno));
  return copy;
}

std::string SshStream::transfer_failure() {
  std::vector<char> buffer(1 << 16);
  while (download_.output() >= 0) {
    wait_ready(download_.output(), POLLIN);
    const ssize_t got = ::read(download_.output(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) download_.close_output();
  }
  const int status = download_.wait();
  if (status == 0) return "";
  return store_.failure(status, download_.error_text(), path_, "reading " + path_).what();
}

}  // namespace

std::unique_ptr<MediaStore> make_ssh_store(const SshLocation& location) { return std::make_unique<SshStore>(location); }

}  // namespace krfd
