// The media store in a directory of this host (a local disk or a mount made by the
// administrator). New files are AtomicFiles: unnamed until complete where the file system
// allows it, else hidden partial files that every failure and termination removes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "atomic_file.h"
#include "byte_sink.h"
#include "krfd_error.h"
#include "media_store.h"

namespace krfd {
namespace {

class DirectoryFile : public StoreFile {
 public:
  DirectoryFile(std::string path, const std::string& full_path)
      : StoreFile(std::move(path)), file_(full_path), sink_(file_.fd(), file_.target().string()) {}

  // Through an FdSink: written ranges go to the disk while packing goes on, so the flush that
  // completes the record finds little left to do.
  void write(const void* data, std::size_t size) override {
    sink_.write(data, size);
    size_ += size;
  }
  void finish() override { file_.flush(); }
  void publish(Existing existing) {
    file_.commit(existing == Existing::refuse ? AtomicFile::Replace::never : AtomicFile::Replace::allowed);
  }

 private:
  AtomicFile file_;
  FdSink sink_;
};

class FileStream : public StoreStream {
 public:
  FileStream(FileDescriptor file, std::uint64_t size) : file_(std::move(file)) { size_ = size; }
  FileDescriptor data() override { return std::move(file_); }
  std::string transfer_failure() override { return ""; }

 private:
  FileDescriptor file_;
};

class DirectoryStore : public MediaStore {
 public:
  explicit DirectoryStore(std::string root) : root_(std::move(root)) {}

  std::string location(const std::string& path) const override { return full(path); }

  void prepare(const std::string& path, Existing existing) override {
    check_root();
    make_parents(path);
    const std::string directory = full(parent_of(path));
    if (::access(directory.c_str(), W_OK) != 0) {
      throw Error("the media store " + root_ + " is not writable: " + directory + ": " + std::strerror(errno));
    }
    struct stat status {};
    if (existing == Existing::refuse && ::lstat(full(path).c_str(), &status) == 0) throw exists_error(path);
  }

  std::unique_ptr<StoreFile> create(const std::string& path) override {
    try {
      return std::make_unique<DirectoryFile>(path, full(path));
    } catch (const Error& error) {
      throw Error("cannot write into the media store " + root_ + ": " + error.what());
    }
  }

  void publish(const std::vector<StoreFile*>& files, Existing first) override {
    Existing rule = first;
    for (auto* file : files) {
      try {
        dynamic_cast<DirectoryFile&>(*file).publish(rule);
      } catch (const Error& error) {
        struct stat status {};
        if (rule == Existing::refuse && ::lstat(full(file->path()).c_str(), &status) == 0) throw exists_error(file->path());
        // An archive that this run has just given its name goes again with its companions.
        if (file != files.front() && first == Existing::refuse) remove({files.front()->path()});
        throw Error("cannot publish " + file->path() + " in the media store " + root_ + ": " + error.what());
      }
      rule = Existing::replace;
    }
  }

  void remove(const std::vector<std::string>& paths) noexcept override {
    for (const auto& path : paths) {
      if (::unlink(full(path).c_str()) != 0 && errno != ENOENT) {
        print_note("cannot remove " + full(path) + " from the media store: " + std::strerror(errno));
      }
    }
  }

  std::unique_ptr<StoreStream> read(const std::string& path) override {
    check_root();
    FileDescriptor file(::open(full(path).c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
      const int saved = errno;
      if (saved == ENOENT) throw Error("the media store " + root_ + " holds no record " + printable(path));
      throw Error("cannot read " + full(path) + " from the media store: " + std::strerror(saved));
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
      throw Error("the record " + printable(path) + " of the media store " + root_ + " is not a file");
    }
    return std::make_unique<FileStream>(std::move(file), static_cast<std::uint64_t>(status.st_size));
  }

 private:
  std::string full(const std::string& path) const { return root_ + "/" + path; }

  static std::string parent_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
  }

  Error exists_error(const std::string& path) const {
    return Error("the media store " + root_ + " already holds " + printable(path) + "; an archive is never replaced");
  }

  void check_root() const {
    struct stat status {};
    if (::stat(root_.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
      throw Error("the media store " + root_ + " does not exist or is not a directory");
    }
  }

  // The store root must exist; the directories below it (the task's) are made when missing.
  void make_parents(const std::string& path) const {
    for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      const std::string directory = full(path.substr(0, slash));
      if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
        throw Error("cannot make the directory " + directory + " in the media store: " + std::strerror(errno));
      }
    }
  }

  std::string root_;
};

}  // namespace

std::unique_ptr<MediaStore> make_directory_store(const DirectoryLocation& location) {
  std::string root = location.directory;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return std::make_unique<DirectoryStore>(root);
}

}  // namespace krfd
