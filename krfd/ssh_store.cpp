// The media store on another host, reached with the OpenSSH client. Every remote command is
// one shell line whose outside words are quoted with korvane::shell_quoted; ssh is started
// without a local shell. Archives stream through ssh's standard input and output, never
// through a local copy. An upload goes to a hidden temporary file; only a second, separate
// command, run after the whole stream arrived, checks its size and gives it its final name, so
// a cut stream (a killed krfd closes the pipe, and the remote side sees a normal end of input)
// never gets a final name.
//
// The other host needs a POSIX shell and the usual tools (cd, mkdir, test, cat, wc, ln, mv, rm,
// sync). Every step is its own connection: a backup makes one to check the store, one per file
// it sends (archive, meta file, signature) and one to publish them; a restore makes one.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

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

// The other host's file system is not known here; the common limit of Linux and BSD file systems.
constexpr std::size_t remote_name_limit = 255;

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
    return location_.text + (location_.text.back() == '/' ? "" : "/") + path;
  }

  void prepare(const std::string& path, Existing existing) override {
    const std::string directory = parent_of(path);
    std::string line = enter_store() + "mkdir -p -- " + shell_quoted(directory) + " || exit " +
                       std::to_string(status_not_writable) + "; " + no_links(directory) + "test -w " +
                       shell_quoted(directory) + " || { echo " +
                       shell_quoted(directory + ": no permission to write") + " >&2; exit " +
                       std::to_string(status_not_writable) + "; }";
    if (existing == Existing::refuse) line += "; " + exists_test(path);
    run_checked(line, path, "preparing " + path);
  }

  std::unique_ptr<StoreFile> create(const std::string& path) override { return std::make_unique<SshFile>(*this, path); }

  void publish(const std::vector<StoreFile*>& files, Existing first) override {
    std::string line = enter_store();
    std::string temporaries;
    for (auto* file : files) {
      const auto& pending = dynamic_cast<SshFile&>(*file);
      // Unquoted, so that the shell drops the blanks a BSD `wc` pads its count with.
      line += "test $(wc -c < " + shell_quoted(pending.temporary()) + ") -eq " + std::to_string(file->size()) +
              " || { echo " + shell_quoted(file->path() + " did not arrive whole") + " >&2; exit " +
              std::to_string(status_incomplete) + "; }; ";
      temporaries += " " + shell_quoted(pending.temporary());
    }
    line += "sync --" + temporaries + " 2>/dev/null || sync; " + no_links(parent_of(files.front()->path()));
    const std::string failed = " || exit " + std::to_string(status_incomplete);
    const std::string first_path = shell_quoted(files.front()->path());
    const std::string first_temporary = shell_quoted(dynamic_cast<SshFile&>(*files.front()).temporary());
    if (first == Existing::refuse) {
      // link() never replaces a name, so a second writer of the same record cannot be overrun.
      line += exists_test(files.front()->path()) + "; ln -- " + first_temporary + " " + first_path + failed +
              "; rm -f -- " + first_temporary;
    } else {
      line += "mv -f -- " + first_temporary + " " + first_path + failed;
    }
    for (std::size_t i = 1; i < files.size(); ++i) {
      line += "; mv -f -- " + shell_quoted(dynamic_cast<SshFile&>(*files[i]).temporary()) + " " +
              shell_quoted(files[i]->path()) + " || { " +
              (first == Existing::refuse ? "rm -f -- " + first_path + "; " : std::string()) + "exit " +
              std::to_string(status_incomplete) + "; }";
    }
    line += "; sync -- " + shell_quoted(parent_of(files.front()->path())) + " 2>/dev/null; exit 0";
    run_checked(line, files.front()->path(), "publishing " + files.front()->path());
    for (auto* file : files) dynamic_cast<SshFile&>(*file).mark_published();
  }

  void remove(const std::vector<std::string>& paths) noexcept override {
    if (paths.empty()) return;
    std::string line = "cd -- " + shell_quoted(location_.directory) + " && rm -f --";
    for (const auto& path : paths) line += " " + shell_quoted(path);
    run_best_effort(line, "cannot remove files from the media store " + location_.text);
  }

  void discard(const std::string& temporary) noexcept {
    run_best_effort("cd -- " + shell_quoted(location_.directory) + " && rm -f -- " + shell_quoted(temporary),
                    "cannot remove the temporary file " + temporary + " from the media store " + location_.text);
  }

  std::unique_ptr<StoreStream> read(const std::string& path) override { return std::make_unique<SshStream>(*this, path); }

  std::vector<std::string> command(const std::string& remote_line) const {
    std::vector<std::string> argv{ssh_program, "-T", "-o", "BatchMode=yes", "-o", "ConnectTimeout=30",
                                  "-o", "ServerAliveInterval=15", "-o", "ServerAliveCountMax=4"};
    if (!location_.port.empty()) argv.insert(argv.end(), {"-p", location_.port});
    if (!location_.user.empty()) argv.insert(argv.end(), {"-l", location_.user});
    argv.insert(argv.end(), {"--", location_.host, remote_line});
    return argv;
  }

  // Every line that makes a directory or a file starts here: what it makes is for root alone
  // (task directories 0700, records 0600), whatever the remote account's own umask.
  std::string enter_store() const {
    return "umask 077; cd -- " + shell_quoted(location_.directory) + " || exit " + std::to_string(status_no_store) +
           "; ";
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
        return Error("the record " + printable(path) + " of the media store " + location_.text +
                     " is not a regular file; refused");
      default:
        return Error(doing + " failed on the media store " + location_.text + " (status " + std::to_string(status) +
                     ")" + said);
    }
  }

  // A record to read: no link on the way, a regular file at the end.
  static std::string readable_record(const std::string& path) {
    const std::string quoted = shell_quoted(path);
    return no_links(path) + "test -e " + quoted + " || exit " + std::to_string(status_no_record) + "; test -f " +
           quoted + " || exit " + std::to_string(status_not_regular) + "; ";
  }

 private:
  static std::string parent_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
  }

  // Refuses a link at any component of path below the store's directory (the last included).
  static std::string no_links(const std::string& path) {
    std::string line;
    for (auto slash = path.find('/'); ; slash = path.find('/', slash + 1)) {
      const std::string prefix = shell_quoted(path.substr(0, slash));
      line += "if test -h " + prefix + "; then echo " + prefix + " >&2; exit " + std::to_string(status_link) + "; fi; ";
      if (slash == std::string::npos) break;
    }
    return line;
  }

  static std::string exists_test(const std::string& path) {
    return "if test -e " + shell_quoted(path) + " || test -L " + shell_quoted(path) + "; then exit " +
           std::to_string(status_exists) + "; fi";
  }

  void run_checked(const std::string& line, const std::string& path, const std::string& doing) {
    ChildProcess child(command(line), {});
    const int status = child.wait();
    if (status != 0) throw failure(status, child.error_text(), path, doing);
  }

  void run_best_effort(const std::string& line, const std::string& what) noexcept {
    try {
      ChildProcess child(command(line), {});
      if (const int status = child.wait(); status != 0) print_note(what + ": " + child.error_text());
    } catch (const std::exception& error) {
      print_note(what + ": " + error.what());
    }
  }

  SshLocation location_;
};

SshFile::SshFile(SshStore& store, std::string path)
    : StoreFile(std::move(path)), store_(store), temporary_(temporary_path_of(this->path())) {
  // noclobber: the temporary name is never one that exists already.
  upload_.emplace(store_.command(store_.enter_store() + "set -C; exec cat > " + korvane::shell_quoted(temporary_)),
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
      download_(store.command(store.enter_store() + SshStore::readable_record(path) + "wc -c < " +
                              korvane::shell_quoted(path) + " && exec cat -- " + korvane::shell_quoted(path)),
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
