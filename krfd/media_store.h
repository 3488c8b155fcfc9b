// The media store: where server-mode archives live (the layout is described in
// store_location.h). Backup, restore, adding records and signature checks all go through this
// interface; the directory store and the ssh store implement it.
//
// Nothing in the store ever shows a partial file: a new file is written under a hidden
// temporary name beside its final one (".<name>.krfd-partial.<token>") and gets its final name
// only in publish(), after every byte was written and flushed. A run that fails or is
// terminated removes its temporary files; one killed outright may leave a hidden temporary
// file, never a final name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "byte_sink.h"
#include "file_util.h"
#include "krfd_error.h"
#include "store_location.h"

namespace krfd {

// What publish() does with a final name that exists already. A backup never replaces an
// archive (refuse); adding records replaces the archive it extended (replace), atomically.
enum class Existing { refuse, replace };

// A file on its way into the store, under its temporary name until the store publishes it.
// Destroyed unpublished, it removes its temporary file (best effort where the store cannot be
// reached any more).
class StoreFile : public ByteSink {
 public:
  explicit StoreFile(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }  // final path, relative to the store root
  std::uint64_t size() const { return size_; }

  // Every byte is in the store (flushed, still under the temporary name); throws otherwise.
  virtual void finish() = 0;

 protected:
  std::uint64_t size_ = 0;

 private:
  std::string path_;
};

// A file of the store being read.
class StoreStream {
 public:
  virtual ~StoreStream() = default;
  std::uint64_t size() const { return size_; }  // as the store gives it before the transfer

  // The bytes, to be read to their end.
  virtual FileDescriptor data() = 0;

  // After the data was read to its end: "" when the transfer was whole, else why it was not.
  // After a failure of the reader: lets the transfer run out and tells whether the transfer
  // itself had failed (which then explains what the reader saw).
  virtual std::string transfer_failure() = 0;

 protected:
  std::uint64_t size_ = 0;
};

class MediaStore {
 public:
  virtual ~MediaStore() = default;

  // Where a file of the store lies, for messages and the meta file.
  virtual std::string location(const std::string& path) const = 0;

  // Checks, before anything is written, that the store takes a new file at path: the store
  // exists, the directory of path is there (made when missing) and writable and, with
  // Existing::refuse, no file has that name yet.
  virtual void prepare(const std::string& path, Existing existing) = 0;

  virtual std::unique_ptr<StoreFile> create(const std::string& path) = 0;

  // Gives finished files their final names, in order. The first follows `first`; the others
  // (meta file and signature of the same archive) replace what has their names.
  virtual void publish(const std::vector<StoreFile*>& files, Existing first) = 0;

  // Removes published files of a run that failed afterwards; best effort, failures are noted.
  virtual void remove(const std::vector<std::string>& paths) noexcept = 0;

  // Throws krfd::Error when the store or the file is missing or the store cannot be reached,
  // and for a record that is not a regular file.
  virtual std::unique_ptr<StoreStream> read(const std::string& path) = 0;

  // The longest file name the store takes (its temporary names included).
  virtual std::size_t name_limit() = 0;
};

// Throws krfd::Error, before anything is written, unless every file the run will create at
// `paths` (and its temporary name) fits the store's name limit; `option` names what gave the name.
void check_store_names(MediaStore& store, const std::vector<std::string>& paths, const std::string& name,
                       const char* option);

// Throws krfd::Error for a value that names no supported store; nothing is touched.
std::unique_ptr<MediaStore> open_media_store(const std::string& value);

std::unique_ptr<MediaStore> make_directory_store(const DirectoryLocation& location);
std::unique_ptr<MediaStore> make_ssh_store(const SshLocation& location);

// The refusal of a directory on the way to the store's own that another user may change (a link
// put there could lead anywhere); `said` names the directory, its mode and its owner.
Error unsafe_way_error(const std::string& store, const std::string& said);

// The refusal of something other than a directory where the store needs one; `what` says what is
// there and where ("a FIFO at T1").
Error not_a_directory_error(const std::string& store, const std::string& what);

// A small file (meta file, signature) written whole into the store, ready to be published.
std::unique_ptr<StoreFile> store_small_file(MediaStore& store, const std::string& path, const std::string& content);

// The hidden temporary name of a file of the store: same directory, leading dot, random token.
std::string temporary_path_of(const std::string& path);

// Files published by a run, removed again unless the run reaches its end.
class PublishedFiles {
 public:
  explicit PublishedFiles(MediaStore& store) : store_(store) {}
  ~PublishedFiles() {
    if (!kept_) store_.remove(paths_);
  }
  PublishedFiles(const PublishedFiles&) = delete;
  PublishedFiles& operator=(const PublishedFiles&) = delete;
  void add(const std::string& path) { paths_.push_back(path); }
  void keep() { kept_ = true; }

 private:
  MediaStore& store_;
  std::vector<std::string> paths_;
  bool kept_ = false;
};

}  // namespace krfd
