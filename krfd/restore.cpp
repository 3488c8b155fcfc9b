#include "restore.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "archive_reader.h"
#include "console.h"
#include "digest.h"
#include "krfd_error.h"
#include "manifest.h"
#include "member_name.h"

namespace krfd {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t manifest_limit = std::size_t{1} << 30;

int extract_flags() {
  int flags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_ACL | ARCHIVE_EXTRACT_XATTR |
              ARCHIVE_EXTRACT_UNLINK | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
              ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS;
  if (::geteuid() == 0) flags |= ARCHIVE_EXTRACT_OWNER;
  return flags;
}

// -f: a file with one member name a line, or member names separated by commas.
std::vector<std::string> granular_names(const std::optional<std::string>& list) {
  std::vector<std::string> names;
  if (!list) return names;
  std::error_code error;
  if (list->front() == '/' && fs::is_regular_file(*list, error)) {
    std::ifstream file(*list, std::ios::binary);
    for (std::string line; std::getline(file, line);) {
      if (!line.empty()) names.push_back(line);
    }
  } else {
    std::size_t start = 0;
    while (start <= list->size()) {
      const auto comma = std::min(list->find(',', start), list->size());
      if (comma > start) names.push_back(list->substr(start, comma - start));
      start = comma + 1;
    }
  }
  for (const auto& name : names) {
    if (!is_safe_member_name(name)) throw Error("unsafe name in the granular list: " + printable(name));
  }
  return names;
}

std::string member_name(archive_entry* entry) {
  const char* raw = archive_entry_pathname(entry);
  std::string name = raw != nullptr ? raw : "";
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  return name;
}

class Restorer {
 public:
  Restorer(const Options& options, archive* reader)
      : reader_(reader), disk_(archive_write_disk_new()), granular_(granular_names(options.granular_list)),
        numeric_(options.set_to_numeric), progress_("Unpacked: ") {
    if (!disk_) throw Error("out of memory");
    archive_write_disk_set_options(disk_.get(), extract_flags());
    if (!numeric_) archive_write_disk_set_standard_lookup(disk_.get());
  }

  void run();
  int finish();

 private:
  bool selected(const std::string& name) const;
  void extract(archive_entry* entry, const std::string& name);
  std::string copy_data(const std::string& name, std::uint64_t size);
  void check_against_manifest() const;
  void warn(const std::string& what);
  void top_level_progress(const std::string& name);

  archive* reader_;
  WriteArchivePtr disk_;
  std::vector<std::string> granular_;
  bool numeric_;
  Progress progress_;
  std::optional<Manifest> manifest_;
  std::map<std::string, std::string> restored_;  // name -> content digest ("" when no data)
  std::set<std::string> granular_matched_;
  int warnings_ = 0;
  std::string current_top_;
  std::uint64_t top_start_bytes_ = 0;
};

bool Restorer::selected(const std::string& name) const {
  if (granular_.empty()) return true;
  return std::any_of(granular_.begin(), granular_.end(), [&](const auto& wanted) { return is_at_or_below(name, wanted); });
}

void Restorer::warn(const std::string& what) {
  print_note(what);
  ++warnings_;
}

void Restorer::top_level_progress(const std::string& name) {
  const std::string top = name.substr(0, name.find('/'));
  if (top == current_top_) return;
  if (!current_top_.empty()) progress_.record_done(current_top_, progress_.total_bytes() - top_start_bytes_);
  current_top_ = top;
  top_start_bytes_ = progress_.total_bytes();
}

void Restorer::run() {
  const EntryPtr entry(archive_entry_new());
  while (next_member(reader_, entry.get())) {
    const std::string name = member_name(entry.get());
    if (name == manifest_member) {
      manifest_ = manifest_from_json(read_member_text(reader_, manifest_limit));
      continue;
    }
    if (manifest_) throw Error("damaged archive: members after the manifest");
    if (!is_safe_member_name(name) || is_at_or_below(name, reserved_directory)) {
      throw Error("refusing to restore the member '" + printable(name) + "': its name leaves the target directory");
    }
    const char* link = archive_entry_hardlink(entry.get());
    if (link != nullptr && !is_safe_member_name(link)) {
      throw Error("refusing to restore the hard link '" + printable(name) + "' to '" + printable(link) + "'");
    }
    if (!selected(name)) {
      archive_read_data_skip(reader_);
      continue;
    }
    for (const auto& wanted : granular_) {
      if (is_at_or_below(name, wanted)) granular_matched_.insert(wanted);
    }
    extract(entry.get(), name);
  }
  if (!manifest_) throw Error("the archive has no manifest: it is truncated or was not written by krfd");
  if (!current_top_.empty()) progress_.record_done(current_top_, progress_.total_bytes() - top_start_bytes_);
}

void Restorer::extract(archive_entry* entry, const std::string& name) {
  top_level_progress(name);
  if (numeric_) {
    archive_entry_set_uname(entry, nullptr);
    archive_entry_set_gname(entry, nullptr);
  }
  const bool has_data = archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr;
  const auto size = static_cast<std::uint64_t>(archive_entry_size(entry));
  const int header = archive_write_header(disk_.get(), entry);
  if (header < ARCHIVE_WARN) {
    throw Error("cannot restore '" + printable(name) + "': " + archive_message(disk_.get()));
  }
  if (header == ARCHIVE_WARN) warn(printable(name) + ": " + archive_message(disk_.get()));
  restored_[name] = has_data ? copy_data(name, size) : "";
  const int finished = archive_write_finish_entry(disk_.get());
  if (finished < ARCHIVE_WARN) {
    throw Error("cannot restore '" + printable(name) + "': " + archive_message(disk_.get()));
  }
  if (finished == ARCHIVE_WARN) warn(printable(name) + ": " + archive_message(disk_.get()));
}

// Writes the member's data blocks at their offsets (holes stay holes) and digests the content.
std::string Restorer::copy_data(const std::string& name, std::uint64_t size) {
  Sha256 digest;
  std::uint64_t position = 0;
  const void* block = nullptr;
  size_t length = 0;
  la_int64_t offset = 0;
  int result = ARCHIVE_OK;
  while ((result = archive_read_data_block(reader_, &block, &length, &offset)) == ARCHIVE_OK) {
    const auto start = static_cast<std::uint64_t>(offset);
    if (start > position) digest.update_zeros(start - position);
    digest.update(block, length);
    position = start + length;
    const la_ssize_t written = archive_write_data_block(disk_.get(), block, length, offset);
    if (written < ARCHIVE_WARN) {
      throw Error("cannot write '" + printable(name) + "': " + archive_message(disk_.get()));
    }
    progress_.advance(name, length);
  }
  if (result != ARCHIVE_EOF) throw Error("damaged archive at '" + printable(name) + "': " + archive_message(reader_));
  if (position < size) digest.update_zeros(size - position);
  return to_hex(digest.finish());
}

void Restorer::check_against_manifest() const {
  std::set<std::string> listed;
  for (const auto& entry : manifest_->entries) {
    if (!selected(entry.name)) continue;
    listed.insert(entry.name);
    const auto found = restored_.find(entry.name);
    if (found == restored_.end()) throw Error("damaged archive: '" + printable(entry.name) + "' is missing");
    if (entry.type == "file" && found->second != entry.sha256) {
      throw Error("damaged archive: the content of '" + printable(entry.name) + "' does not match its checksum");
    }
  }
  for (const auto& [name, digest] : restored_) {
    if (listed.count(name) == 0) throw Error("damaged archive: '" + printable(name) + "' is not in the manifest");
  }
  for (const auto& wanted : granular_) {
    if (granular_matched_.count(wanted) == 0) throw Error("not in the archive: " + printable(wanted));
  }
}

int Restorer::finish() {
  // Directory permissions and times are set last, when nothing more is written into them.
  const int closed = archive_write_close(disk_.get());
  if (closed < ARCHIVE_WARN) throw Error("cannot finish the restore: " + archive_message(disk_.get()));
  if (closed == ARCHIVE_WARN) warn(archive_message(disk_.get()));
  check_against_manifest();
  for (const auto& defect : manifest_->defects) {
    print_note("the backup recorded '" + printable(defect.name) + "' as " + defect.reason);
  }
  progress_.summary(std::to_string(restored_.size()) + " entries, " + std::to_string(progress_.total_bytes()) +
                    " bytes");
  return manifest_->defects.empty() && warnings_ == 0 ? exit_success : exit_defect;
}

void enter_target_directory(const std::string& directory) {
  std::error_code error;
  if (!fs::is_directory(directory, error)) throw Error("the target directory does not exist: " + directory);
  if (::chdir(directory.c_str()) != 0) {
    throw Error("cannot enter the target directory " + directory + ": " + std::strerror(errno));
  }
}

}  // namespace

int run_restore(const Options& options) {
  refuse_unsupported(options);
  if (!options.restore_archive || options.restore_archive->empty()) throw Error("no archive to restore: give -r ARCHIVE");
  if (!options.target_directory || options.target_directory->empty()) {
    throw Error("no target directory: give -d DIRECTORY");
  }
  OpenArchive opened = open_archive(*options.restore_archive);
  Restorer restorer(options, opened.reader.get());
  // Names are resolved inside the target, so no part of the target's own path is questioned.
  enter_target_directory(*options.target_directory);
  restorer.run();
  return restorer.finish();
}

}  // namespace krfd
