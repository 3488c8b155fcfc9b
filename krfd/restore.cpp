#include "restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/replace.hpp>

#include "archive_reader.h"
#include "archive_writer.h"
#include "cipher.h"
#include "console.h"
#include "content_digests.h"
#include "digest.h"
#include "extended_attributes.h"
#include "krfd_error.h"
#include "manifest.h"
#include "media_store.h"
#include "member_name.h"
#include "metadata_check.h"
#include "plain_file_writer.h"
#include "server_mode.h"
#include "staging.h"
#include "termination.h"

namespace krfd {
namespace {

namespace fs = std::filesystem;

// Only root can give files their archived owners.
bool restores_owners() { return ::geteuid() == 0; }

// Nothing is unlinked on the way: members go into fresh staging directories.
int extract_flags() {
  int flags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_ACL | ARCHIVE_EXTRACT_XATTR |
              ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
              ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS;
  if (restores_owners()) flags |= ARCHIVE_EXTRACT_OWNER;
  return flags;
}

WriteArchivePtr new_disk_writer(bool numeric) {
  WriteArchivePtr disk(archive_write_disk_new());
  if (!disk) throw Error("out of memory");
  archive_write_disk_set_options(disk.get(), extract_flags());
  if (!numeric) archive_write_disk_set_standard_lookup(disk.get());
  return disk;
}

// Why libarchive's disk writer failed: the system's reason where it has one.
std::string disk_failure(archive* disk) {
  const int error = archive_errno(disk);
  return error > 0 ? std::strerror(error) : archive_message(disk);
}

// What the disk writer said went wrong, in the member's terms: the path it wrote to (in its
// staging directory, quoted or at the end of the text) is shown as the member's name, and the
// system's reason is added where the text leaves it out.
std::string disk_warning(archive* disk, const std::string& staged, const std::string& name) {
  std::string text = archive_message(disk);
  if (!staged.empty()) {
    boost::algorithm::replace_all(text, "'" + staged + "'", "'" + printable(name) + "'");
    if (boost::algorithm::ends_with(text, " " + staged)) text.replace(text.size() - staged.size(), staged.size(), printable(name));
  }
  const int error = archive_errno(disk);
  if (error > 0 && text.find(std::strerror(error)) == std::string::npos) text += std::string(": ") + std::strerror(error);
  return text;
}

// A new directory is made searchable and writable by its owner alone and gets its own mode,
// ACLs and times from krfd, deepest first, once everything in it is written: the disk writer
// would set them by name, after the run could no longer look into a directory the archive
// makes unsearchable (and when a name on the way may have been swapped for a link).
void leave_directory_metadata_to_krfd(archive_entry* entry) {
  archive_entry_set_perm(entry, S_IRWXU);
  archive_entry_unset_atime(entry);
  archive_entry_unset_mtime(entry);
  archive_entry_unset_ctime(entry);
  archive_entry_unset_birthtime(entry);
  archive_entry_acl_clear(entry);
}

// While it lives, the disk writer makes directories as they are, leaving nothing for its close to
// set by name (with neither times nor permissions nor ACLs to restore, and the mode it makes a
// directory with, 0700, it queues nothing). The caller's umask is set aside meanwhile: one that
// takes the owner's bits (0277) would make the directory 0500, which its owner cannot fill, and
// have the writer's close set that mode by name, from the target.
class WritingDirectories {
 public:
  explicit WritingDirectories(archive* disk) : disk_(disk) {
    archive_write_disk_set_options(disk_, extract_flags() & ~(ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_ACL));
  }
  ~WritingDirectories() { archive_write_disk_set_options(disk_, extract_flags()); }
  WritingDirectories(const WritingDirectories&) = delete;
  WritingDirectories& operator=(const WritingDirectories&) = delete;

 private:
  archive* disk_;
  UmaskCleared exact_modes_;
};

// The disk writer resolves the names it is given from the current directory: the process goes
// into the directory of a member's spot, stays there while the members that follow lie in it too,
// and goes back to the target once the writing ends. (The working directory is the whole
// process's: no other thread looks up a relative name meanwhile.)
class WriterDirectory {
 public:
  explicit WriterDirectory(int target) : target_(target) {}
  ~WriterDirectory() { leave(); }
  WriterDirectory(const WriterDirectory&) = delete;
  WriterDirectory& operator=(const WriterDirectory&) = delete;

  void enter(const WriterSpot& spot) {
    if (inside_ && !spot.moved) return;
    if (::fchdir(spot.directory) != 0) throw Error(std::string("cannot enter a directory of the restore: ") + std::strerror(errno));
    inside_ = true;
  }

  // Going back to a directory still open cannot fail but for a lack of memory, and then nothing
  // relative may be done any more.
  void leave() noexcept {
    if (inside_ && ::fchdir(target_) != 0) std::abort();
    inside_ = false;
  }

 private:
  int target_;
  bool inside_ = false;
};

// A member this small is digested as it is written: handing it to the digest stage would cost
// more than the digest.
constexpr std::uint64_t digested_here_limit = 64 * 1024;

// An error that means the data did not get to the disk, not just some metadata.
bool is_lost_data(int error) {
  return error == ENOSPC || error == EDQUOT || error == EIO || error == EROFS || error == EFBIG;
}

// The member names -f selects, each with everything below it; none: the whole archive.
using Selection = std::vector<std::string>;

// -f: a file with one member name a line, or member names separated by commas (empty lines and
// empty items are left out). A list that names nothing is refused: it must not mean "everything".
Selection granular_names(const std::optional<std::string>& list) {
  Selection names;
  if (!list) return names;
  if (list->empty()) throw Error("the granular list (-f) is empty: give the names of the members to restore");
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
  if (names.empty()) throw Error("the granular list (-f) names no member to restore: " + printable(*list));
  for (const auto& name : names) {
    if (!is_safe_member_name(name)) throw Error("unsafe name in the granular list: " + printable(name));
  }
  return names;
}

bool is_selected(const Selection& selection, const std::string& name) {
  if (selection.empty()) return true;
  return std::any_of(selection.begin(), selection.end(), [&](const auto& wanted) { return is_at_or_below(name, wanted); });
}

// Members -f leaves out whose data selected hard links need (a pax archive holds the data of a
// file with several names under its first name only), each with the first selected name linked
// to it.
using HeldMembers = std::map<std::string, std::string>;

HeldMembers members_to_hold(const Manifest& manifest, const Selection& selection) {
  HeldMembers held;
  for (const auto& entry : manifest.entries) {
    if (entry.type == "hardlink" && is_selected(selection, entry.name) && !is_selected(selection, entry.target)) {
      held.emplace(entry.target, entry.name);
    }
  }
  return held;
}

// Thrown by a reading that met a selected hard link to a member -f leaves out, when only the
// archive's own manifest (its last member) can tell which members to keep for links: it read on
// to the end for it. Not a krfd::Error: no failure handler may take it for one.
struct LinksNeedAnotherReading {
  Manifest manifest;
  std::set<std::string> named;   // the members its progress lines named
  std::size_t left_behind = 0;   // its staging directories that could not be removed
};

// "'a', 'b'"
std::string quoted_list(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "'" : ", '") + printable(name) + "'";
  return text;
}

// Why links from an archive that cannot be read twice are refused, naming every name to add.
std::string links_need_their_data(const HeldMembers& held) {
  std::vector<std::string> targets;
  std::vector<std::string> links;
  for (const auto& [target, link] : held) {
    targets.push_back(target);
    links.push_back(link);
  }
  const bool one = held.size() == 1;
  return std::string("cannot restore the hard link") + (one ? " " : "s ") + quoted_list(links) + " without " +
         quoted_list(targets) + (one ? ", the name its data is archived under" : ", the names their data is archived under") +
         ": add " + quoted_list(targets) + " to -f";
}

// What one reading of the archive restores and how.
struct RestoreRequest {
  const Selection& selection;
  bool numeric = false;  // --set-to-numeric
  // Every member's size as the -m meta file records it, or null without one.
  const std::map<std::string, std::uint64_t>* recorded_sizes = nullptr;
  // Known before the archive is read (from a meta file or an earlier reading), or not.
  std::optional<HeldMembers> held;
  bool can_read_again = false;  // the archive can be read once more from its start
  std::set<std::string> already_named;  // by the progress lines of an earlier reading
};

void refuse_unsafe_names(archive_entry* entry, const std::string& name) {
  if (!is_safe_member_name(name) || is_at_or_below(name, reserved_directory)) {
    throw Error("refusing to restore the member '" + printable(name) + "': its name leaves the target directory");
  }
  const char* link = archive_entry_hardlink(entry);
  if (link != nullptr && !is_safe_member_name(link)) {
    throw Error("refusing to restore the hard link '" + printable(name) + "' to '" + printable(link) + "'");
  }
}

// The first field in which a member's header differs from its manifest record, or "".
std::string differing_field(const ManifestEntry& recorded, const ManifestEntry& read) {
  if (recorded.type != read.type) return "type";
  if (recorded.size != read.size) return "size";
  if (recorded.mode != read.mode) return "mode";
  if (recorded.mtime != read.mtime) return "modification time";
  if (recorded.uid != read.uid || recorded.gid != read.gid) return "owner";
  if (recorded.target != read.target) return "link target";
  if (recorded.type == "file" && recorded.sha256 != read.sha256) return "content";
  return "";
}

// What a restored directory is to get and, for one that was there before, which directory that was.
struct RestoredDirectory {
  MemberMetadata expected;
  std::string access_acl;  // the values of its ACL attributes, "": none
  std::string default_acl;
  EntryPtr kept_entry;     // one that was there: its entry, for its extended attributes
  std::optional<FileIdentity> kept;
};

// Unpacks every member into the staging area, checks the whole against the archive's manifest
// and only then gives the members their final names.
class Restorer {
 public:
  Restorer(ArchiveReader& archive, Staging& staging, const RestoreRequest& request)
      : archive_(archive), staging_(staging), disk_(new_disk_writer(request.numeric)),
        plain_writer_(disk_.get(), restores_owners()), writer_directory_(staging.target()), request_(request),
        progress_("Unpacked: ") {
    progress_.quiet_about(request.already_named);
  }

  void unpack();
  void check() const;
  int complete();

 private:
  bool selected(const std::string& name) const { return is_selected(request_.selection, name); }
  const std::string* first_link_to(const std::string& name) const;
  void check_against_meta(archive_entry* entry, const std::string& name) const;
  void unpack_member(archive_entry* entry, const std::string& name);
  void hold_member(archive_entry* entry, const std::string& name, const std::string& first_link);
  template <typename Place>
  void restore_at(archive_entry* entry, const std::string& name, Place&& place);
  ManifestEntry prepared_description(archive_entry* entry, const std::string& name) const;
  std::optional<Placement> linked_data(archive_entry* entry, const std::string& name);
  void write_at(archive_entry* entry, const std::string& name, const Placement& placement, ManifestEntry described);
  void write_member(archive_entry* entry, const std::string& name, const WriterSpot& spot, ManifestEntry& described);
  bool write_plain_file(archive_entry* entry, const std::string& name, const WriterSpot& spot, ManifestEntry& described);
  template <typename Write>
  std::uint64_t copy_data(const std::string& name, ManifestEntry& described, Write&& write);
  template <typename Write, typename Digest>
  std::uint64_t write_blocks(const std::string& name, std::uint64_t size, Write&& write, Digest&& digest);
  void fill_in_digests();
  void unpack_directory(archive_entry* entry, const std::string& name, ManifestEntry described);
  void finish_writing();
  std::vector<const RestoredDirectory*> deepest_first(bool kept) const;
  void settle_new_directories();
  void settle_kept_directories();
  std::string settle(int directory, const RestoredDirectory& restored) const;
  void settle_attributes_of(archive_entry* entry, const std::string& name, const WriterSpot& spot);
  void warn(const std::string& what);
  void warn_or_fail(int result, const std::string& failing, const std::string& name, const std::string& staged);
  void top_level_progress(const std::string& name);
  void end_top_level();

  ArchiveReader& archive_;
  Staging& staging_;
  WriteArchivePtr disk_;
  PlainFileWriter plain_writer_;
  WriterDirectory writer_directory_;
  const RestoreRequest& request_;
  Progress progress_;
  // "Unpacked: NAME N bytes" of each top-level member, printed once the archive checked out.
  std::vector<std::pair<std::string, std::uint64_t>> done_records_;
  std::optional<Manifest> manifest_;
  std::map<std::string, ManifestEntry> restored_;  // as the headers describe them, with the content digest
  std::vector<RestoredDirectory> directories_;     // what every restored directory is to get
  std::vector<std::string> directory_defects_;     // of new directories, told once they are in place
  std::map<std::string, Placement> held_paths_;  // members kept only for links to them: where they lie
  bool reading_for_manifest_ = false;              // the rest is read only for the manifest
  std::set<std::string> granular_matched_;
  int warnings_ = 0;
  std::string current_top_;
  std::uint64_t top_start_bytes_ = 0;
  // Content digests on a stage of their own, while this thread writes the files.
  Pipeline digest_pipeline_;
  ContentDigests digests_{digest_pipeline_};
  std::vector<std::string> digested_names_;  // by the number digests_ knows them by
  Sha256 small_digest_;                      // of a member digested as it is written
};

// The first selected name linked to a member -f leaves out, when it is one to hold; else null.
const std::string* Restorer::first_link_to(const std::string& name) const {
  if (!request_.held) return nullptr;
  const auto found = request_.held->find(name);
  return found == request_.held->end() ? nullptr : &found->second;
}

void Restorer::warn(const std::string& what) {
  print_note(what);
  ++warnings_;
}

void Restorer::top_level_progress(const std::string& name) {
  const std::string top = name.substr(0, name.find('/'));
  if (top == current_top_) return;
  end_top_level();
  current_top_ = top;
  top_start_bytes_ = progress_.total_bytes();
}

void Restorer::end_top_level() {
  if (!current_top_.empty()) done_records_.emplace_back(current_top_, progress_.total_bytes() - top_start_bytes_);
}

// With a meta file at hand, a member must be one it lists, of the size it records, before a byte
// of its data is read: a header alone cannot make the restore read or write more than the backup
// held (a sparse member may declare terabytes in a few bytes).
void Restorer::check_against_meta(archive_entry* entry, const std::string& name) const {
  const auto* recorded_sizes = request_.recorded_sizes;
  if (!recorded_sizes) return;
  const auto recorded = recorded_sizes->find(name);
  if (recorded == recorded_sizes->end()) {
    throw Error("the archive does not match its meta file: it holds '" + printable(name) +
                "', which the meta file does not list");
  }
  const std::uint64_t declared =
      archive_entry_size_is_set(entry) ? static_cast<std::uint64_t>(archive_entry_size(entry)) : 0;
  if (declared != recorded->second) {
    throw Error("the archive does not match its meta file: its member '" + printable(name) + "' declares " +
                std::to_string(declared) + " bytes, the meta file records " + std::to_string(recorded->second));
  }
}

void Restorer::unpack() {
  const EntryPtr entry(archive_entry_new());
  while (archive_.next_member(entry.get())) {
    const std::string name = member_name(entry.get());
    if (manifest_) throw Error("the archive is damaged: members follow its manifest");
    if (name == manifest_member) {
      manifest_ = archive_.read_manifest(static_cast<std::uint64_t>(archive_entry_size(entry.get())));
      continue;
    }
    refuse_unsafe_names(entry.get(), name);
    check_against_meta(entry.get(), name);
    if (reading_for_manifest_) {
      archive_.skip_data();
    } else if (selected(name)) {
      for (const auto& wanted : request_.selection) {
        if (is_at_or_below(name, wanted)) granular_matched_.insert(wanted);
      }
      unpack_member(entry.get(), name);
    } else if (const std::string* first_link = first_link_to(name)) {
      hold_member(entry.get(), name, *first_link);
    } else {
      archive_.skip_data();
    }
  }
  writer_directory_.leave();
  end_top_level();
  archive_.expect_end();
  if (!manifest_) throw Error("the archive has no manifest: it was not written by krfd");
  if (reading_for_manifest_) {
    // Every name to add is known by now: a caller who cannot give the archive again learns them all.
    if (!request_.can_read_again) throw Error(links_need_their_data(members_to_hold(*manifest_, request_.selection)));
    throw LinksNeedAnotherReading{std::move(*manifest_), progress_.named()};
  }
  fill_in_digests();
}

void Restorer::fill_in_digests() {
  for (auto& [file, digest] : digests_.results()) restored_.at(digested_names_.at(file)).sha256 = std::move(digest);
}

void Restorer::unpack_member(archive_entry* entry, const std::string& name) {
  top_level_progress(name);
  if (archive_entry_filetype(entry) == AE_IFDIR && archive_entry_hardlink(entry) == nullptr) {
    return unpack_directory(entry, name, prepared_description(entry, name));
  }
  restore_at(entry, name, [&] { return *staging_.place(name, false); });
}

// The member's data goes to a private name, for the selected names linked to it; its bytes count
// for the record of the first of them.
void Restorer::hold_member(archive_entry* entry, const std::string& name, const std::string& first_link) {
  top_level_progress(first_link);
  restore_at(entry, name, [&] { return held_paths_[name] = staging_.hold_for(first_link); });
}

// Writes the member (or, for a hard link, links it to where this run wrote its data) at the
// placement `place` gives, once it is known that this reading restores it.
template <typename Place>
void Restorer::restore_at(archive_entry* entry, const std::string& name, Place&& place) {
  ManifestEntry described = prepared_description(entry, name);
  const auto data = linked_data(entry, name);
  if (reading_for_manifest_) return;
  const Placement placement = place();
  if (!data) return write_at(entry, name, placement, std::move(described));
  staging_.link(*data, placement, name);
  restored_[name] = std::move(described);
}

// The member as its header describes it; with --set-to-numeric the writer is left the ids only.
ManifestEntry Restorer::prepared_description(archive_entry* entry, const std::string& name) const {
  ManifestEntry described = describe_entry(entry);
  described.name = name;
  if (request_.numeric) {
    archive_entry_set_uname(entry, nullptr);
    archive_entry_set_gname(entry, nullptr);
  }
  return described;
}

// Where this run wrote the data of a hard link; nothing for a member that is no hard link. When
// the data is not at hand and the archive is to be read again with the members to hold known, the
// rest of this reading only looks for the manifest.
std::optional<Placement> Restorer::linked_data(archive_entry* entry, const std::string& name) {
  const char* link = archive_entry_hardlink(entry);
  if (link == nullptr) return std::nullopt;
  const std::string target = link;
  if (const auto held = held_paths_.find(target); held != held_paths_.end()) return held->second;
  if (!selected(target)) {
    if (request_.held) throw Error(links_need_their_data({{target, name}}));
    reading_for_manifest_ = true;
    archive_.skip_data();
    return std::nullopt;
  }
  try {
    return staging_.written_at(target);
  } catch (const Error& error) {
    throw Error("refusing to restore the hard link '" + printable(name) + "': " + error.what());
  }
}

// The disk writer works inside the member's staging directory, in the directory there that holds
// the member: no name it looks up lies in a directory that another user may change.
void Restorer::write_at(archive_entry* entry, const std::string& name, const Placement& placement,
                        ManifestEntry described) {
  const WriterSpot spot = staging_.writer_spot(placement);
  archive_entry_copy_pathname(entry, spot.path.c_str());
  writer_directory_.enter(spot);
  write_member(entry, name, spot, described);
  restored_[name] = std::move(described);
}

void Restorer::write_member(archive_entry* entry, const std::string& name, const WriterSpot& spot,
                            ManifestEntry& described) {
  if (write_plain_file(entry, name, spot, described)) return;
  const bool has_data = archive_entry_filetype(entry) == AE_IFREG;
  const std::string failing = "cannot restore '" + printable(name) + "'";
  warn_or_fail(archive_write_header(disk_.get(), entry), failing, name, spot.path);
  if (has_data) {
    copy_data(name, described, [this](const void* block, std::size_t length, std::uint64_t offset) {
      // Anything but a whole write is a failure: the disk writer reports a failed write() (a full
      // disk, an I/O error) as a mere warning.
      const bool whole =
          archive_write_data_block(disk_.get(), block, length, static_cast<la_int64_t>(offset)) == ARCHIVE_OK;
      return whole ? std::string() : disk_failure(disk_.get());
    });
  }
  const int finished = archive_write_finish_entry(disk_.get());
  if (finished == ARCHIVE_WARN && is_attribute_warning(disk_.get())) {
    settle_attributes_of(entry, name, spot);
  } else {
    warn_or_fail(finished, failing, name, spot.path);
  }
}

// A plain file is written here, in fewer steps than the disk writer takes, where it can be
// created under its name in the directory of its spot; false leaves it to the disk writer.
bool Restorer::write_plain_file(archive_entry* entry, const std::string& name, const WriterSpot& spot,
                                ManifestEntry& described) {
  if (!PlainFileWriter::can_write(entry) || spot.path.find('/') != std::string::npos) return false;
  FileDescriptor file = plain_writer_.create(spot.directory, spot.path, entry);
  if (!file) return false;
  const int fd = file.get();
  const auto write = [fd](const void* block, std::size_t length, std::uint64_t offset) {
    return write_block_at(fd, block, length, offset) ? std::string() : std::string(std::strerror(errno));
  };
  const std::uint64_t written = copy_data(name, described, write);
  for (const auto& failure : plain_writer_.finish(std::move(file), entry, written)) {
    if (is_lost_data(failure.error)) {
      throw Error("cannot restore '" + printable(name) + "': " + std::strerror(failure.error));
    }
    warn(printable(name) + ": " + failure.what + ": " + std::strerror(failure.error));
  }
  return true;
}

// The disk writer gives no reason when extended attributes fail: they are set once more. What
// still fails is a defect of the restore, or a failure where the disk lost data.
void Restorer::settle_attributes_of(archive_entry* entry, const std::string& name, const WriterSpot& spot) {
  std::optional<MemberMetadata> settled;
  if (restores_owners() && archive_entry_filetype(entry) != AE_IFDIR) {
    settled = member_metadata(disk_.get(), entry, name, true);
  }
  // By its name in its own directory, reached by descriptor from the directory of its spot.
  const FileDescriptor parent = open_directory_beneath(spot.directory, parent_directory_of(spot.path), O_RDONLY);
  if (!parent) throw Error("cannot restore '" + printable(name) + "': " + std::strerror(errno));
  const WorkingDirectory inside(parent.get(), spot.directory);
  const AttributeOutcome outcome = settle_attributes(entry, file_name_of(spot.path), settled ? &*settled : nullptr);
  if (outcome.defect.empty()) return;
  if (is_lost_data(outcome.error)) throw Error("cannot restore '" + printable(name) + "': " + outcome.defect);
  warn(printable(name) + ": " + outcome.defect);
}

// Metadata that could not be set (an owner, a time) is a defect of the restore, warned about
// after the member's name (none: the restore as a whole); anything that means lost data (a full
// disk, an I/O error) is a failure, thrown as `failing` and its cause. `staged` is where the
// member was written.
void Restorer::warn_or_fail(int result, const std::string& failing, const std::string& name, const std::string& staged) {
  if (result == ARCHIVE_OK) return;
  if (result < ARCHIVE_WARN || is_lost_data(archive_errno(disk_.get()))) {
    throw Error(failing + ": " + disk_failure(disk_.get()));
  }
  warn((name.empty() ? "" : printable(name) + ": ") + disk_warning(disk_.get(), staged, name));
}

// Writes the member's data blocks at their offsets with `write` (holes stay holes) and has the
// content digested; returns where the last block ended.
template <typename Write>
std::uint64_t Restorer::copy_data(const std::string& name, ManifestEntry& described, Write&& write) {
  if (described.size <= digested_here_limit) {
    const auto digest_here = [this](const void* block, std::size_t length, std::uint64_t zeros) {
      small_digest_.update_zeros(zeros);
      small_digest_.update(block, length);
    };
    const std::uint64_t end = write_blocks(name, described.size, write, digest_here);
    described.sha256 = to_hex(small_digest_.finish());
    return end;
  }
  const std::size_t file = digested_names_.size();
  digested_names_.push_back(name);
  const auto digest_on_its_stage = [this, file](const void* block, std::size_t length, std::uint64_t zeros) {
    if (zeros > 0) digests_.add_zeros(file, zeros);
    if (length > 0) digests_.add(file, block, length);
  };
  const std::uint64_t end = write_blocks(name, described.size, write, digest_on_its_stage);
  digests_.end(file);
  return end;
}

// Writes the member's data blocks at their offsets (`write` says why a block did not get there
// whole, "" when it did), handing `digest` each block after the zeros of the hole before it (and,
// with no block, those of the hole at the end). Returns where the last block ended.
template <typename Write, typename Digest>
std::uint64_t Restorer::write_blocks(const std::string& name, std::uint64_t size, Write&& write, Digest&& digest) {
  std::uint64_t position = 0;
  const void* block = nullptr;
  std::size_t length = 0;
  std::uint64_t offset = 0;
  while (archive_.next_block(&block, &length, &offset)) {
    digest(block, length, offset > position ? offset - position : 0);
    position = offset + length;
    if (const std::string failure = write(block, length, offset); !failure.empty()) {
      throw Error("cannot write '" + printable(name) + "': " + failure);
    }
    progress_.advance(name, length);
  }
  if (position < size) digest(nullptr, 0, size - position);
  return position;
}

void Restorer::check() const {
  std::set<std::string> listed;
  for (const auto& recorded : manifest_->entries) {
    if (!selected(recorded.name) && held_paths_.count(recorded.name) == 0) continue;
    listed.insert(recorded.name);
    const auto found = restored_.find(recorded.name);
    if (found == restored_.end()) {
      throw Error("the archive is damaged: its member '" + printable(recorded.name) + "' is missing");
    }
    const std::string field = differing_field(recorded, found->second);
    if (field == "content") {
      throw Error("the archive is damaged: the content of '" + printable(recorded.name) +
                  "' does not match its checksum");
    }
    if (!field.empty()) {
      throw Error("the archive is damaged: the " + field + " of '" + printable(recorded.name) +
                  "' differs from its manifest");
    }
  }
  for (const auto& [name, described] : restored_) {
    if (listed.count(name) == 0) {
      throw Error("the archive is damaged: it holds '" + printable(name) + "', which its manifest does not list");
    }
  }
  for (const auto& wanted : request_.selection) {
    if (granular_matched_.count(wanted) == 0) throw Error("not in the archive: " + printable(wanted));
  }
}

// A directory that is there already is kept and restored into: it gets its metadata after the
// commit, if it is still the directory it was. A new one is written with room for its contents
// and gets its metadata before the commit.
void Restorer::unpack_directory(archive_entry* entry, const std::string& name, ManifestEntry described) {
  RestoredDirectory restored{member_metadata(disk_.get(), entry, name, restores_owners()),
                             posix_acl_value(disk_.get(), entry, ARCHIVE_ENTRY_ACL_TYPE_ACCESS),
                             posix_acl_value(disk_.get(), entry, ARCHIVE_ENTRY_ACL_TYPE_DEFAULT), nullptr,
                             std::nullopt};
  const auto path = staging_.place(name, true);
  if (!path) {
    restored.kept = staging_.kept_directory(name);
    restored.kept_entry.reset(archive_entry_clone(entry));
    directories_.push_back(std::move(restored));
    restored_[name] = std::move(described);
    return;
  }
  directories_.push_back(std::move(restored));
  const EntryPtr made(archive_entry_clone(entry));
  leave_directory_metadata_to_krfd(made.get());
  const WritingDirectories as_made(disk_.get());
  write_at(made.get(), name, *path, std::move(described));
}

// Everything goes to the disk before it gets its final name.
void Restorer::finish_writing() {
  warn_or_fail(archive_write_close(disk_.get()), "cannot finish the restore", "", "");
  settle_new_directories();
  staging_.flush_to_disk();
}

// The new or the kept directories, each after every directory below it: a parent's mode, once
// set, may keep the run out of its children.
std::vector<const RestoredDirectory*> Restorer::deepest_first(bool kept) const {
  std::vector<const RestoredDirectory*> chosen;
  for (const auto& directory : directories_) {
    if (directory.kept.has_value() == kept) chosen.push_back(&directory);
  }
  // A name sorts after every name it is a prefix of: the reverse order puts children first.
  std::sort(chosen.begin(), chosen.end(),
            [](const auto* left, const auto* right) { return left->expected.name > right->expected.name; });
  return chosen;
}

std::string Restorer::settle(int directory, const RestoredDirectory& restored) const {
  const DirectoryExtras extras{restored.access_acl, restored.default_acl, restored.kept_entry.get()};
  return settle_directory(directory, restored.expected, extras);
}

// The new directories still lie in the run's own staging directories, where no other user can
// reach; what cannot be set is told once they are in place.
void Restorer::settle_new_directories() {
  for (const auto* restored : deepest_first(false)) {
    const FileDescriptor directory = staging_.open_new_directory(restored->expected.name);
    const std::string defect = directory ? settle(directory.get(), *restored)
                                         : std::string("it cannot be opened: ") + std::strerror(errno);
    if (!defect.empty()) directory_defects_.push_back(printable(restored->expected.name) + ": " + defect);
  }
}

// A directory that was there before is reached from the target again, one component at a time
// and never through a link, and only the very directory restored into is changed: another user
// may have renamed or replaced it (or one on its way) since.
void Restorer::settle_kept_directories() {
  for (const auto* restored : deepest_first(true)) {
    const std::string& name = restored->expected.name;
    const FileDescriptor directory = open_directory_beneath(staging_.target(), name, O_RDONLY);
    struct stat status {};
    std::string defect;
    if (!directory) {
      defect = errno == ENOTDIR || errno == ELOOP ? std::string("it is no longer a directory")
                                                  : std::string("it cannot be opened: ") + std::strerror(errno);
    } else if (::fstat(directory.get(), &status) != 0 || FileIdentity{status.st_dev, status.st_ino} != *restored->kept) {
      defect = "it is no longer the directory that was restored into";
    } else {
      defect = settle(directory.get(), *restored);
    }
    if (!defect.empty()) warn(printable(name) + ": " + defect);
  }
}

int Restorer::complete() {
  finish_writing();
  // A signal that came while the data went to the disk still ends the run with nothing restored;
  // once the names are being given, the restore completes.
  stop_if_terminated();
  // A restore whose report cannot be written (its caller is gone) keeps nothing.
  const std::size_t left_behind = staging_.commit([this] {
    for (const auto& defect : manifest_->defects) {
      print_note("the backup recorded '" + printable(defect.name) + "' as " + defect.reason);
    }
    for (const auto& [name, bytes] : done_records_) progress_.record_done(name, bytes);
    progress_.summary(std::to_string(restored_.size() - held_paths_.size()) + " entries, " +
                      std::to_string(progress_.total_bytes()) + " bytes");
  });
  // What stays in the target beside the archive's members is a defect of the restore.
  warnings_ += static_cast<int>(left_behind);
  for (const auto& defect : directory_defects_) warn(defect);
  settle_kept_directories();
  return manifest_->defects.empty() && warnings_ == 0 ? exit_success : exit_defect;
}

// What the -m meta file records: the archive's size and digest, and the size of every member.
struct RecordedBackup {
  RecordedArchive archive;
  std::map<std::string, std::uint64_t> member_sizes;
  Manifest manifest;
};

// The meta file of a stored record must describe that record, and its cipher must be the run's.
std::optional<RecordedBackup> recorded_backup(const std::optional<std::string>& meta_path,
                                              const CipherRequest* cipher,
                                              const std::optional<std::string>& record = std::nullopt) {
  if (!meta_path) return std::nullopt;
  const MetaFile meta = read_meta_file(*meta_path);
  if (record) check_meta_describes(meta, *meta_path, *record);
  check_meta_cipher(meta, *meta_path, cipher);
  RecordedBackup recorded{{meta.archive.size, meta.archive.sha256}, {}, meta.manifest};
  for (const auto& entry : meta.manifest.entries) recorded.member_sizes[entry.name] = entry.size;
  return recorded;
}

std::optional<RecordedArchive> archive_of(const std::optional<RecordedBackup>& recorded) {
  return recorded ? std::optional(recorded->archive) : std::nullopt;
}

const std::map<std::string, std::uint64_t>* member_sizes_of(const std::optional<RecordedBackup>& recorded) {
  return recorded ? &recorded->member_sizes : nullptr;
}

void enter_target_directory(const std::string& directory) {
  std::error_code error;
  if (!fs::is_directory(directory, error)) throw Error("the target directory does not exist: " + directory);
  if (::chdir(directory.c_str()) != 0) {
    throw Error("cannot enter the target directory " + directory + ": " + std::strerror(errno));
  }
}

// A path given on the command line, fixed before the run enters the target directory: a second
// reading of the archive enters it again.
std::string absolute_path(const std::string& path) {
  std::error_code error;
  const fs::path full = fs::absolute(path, error);
  if (error) throw Error("cannot resolve the path " + path + ": " + error.message());
  return full.string();
}

// Reads the archive once or, when selected hard links need members -f leaves out and only the
// archive's own manifest tells which, twice: the second reading holds them. `read_once` runs
// one reading with the members to hold, if known, and returns the exit status.
template <typename Reading>
int restore_by_readings(const Selection& selection, const std::optional<RecordedBackup>& recorded,
                        Reading&& read_once) {
  std::optional<HeldMembers> held;
  if (selection.empty()) held.emplace();
  if (recorded) held = members_to_hold(recorded->manifest, selection);
  try {
    return read_once(held, std::set<std::string>{});
  } catch (const LinksNeedAnotherReading& needed) {
    print_note("reading the archive again: hard links that -f selects need data archived under names it leaves out");
    const int status = read_once(members_to_hold(needed.manifest, selection), needed.named);
    // A staging directory of the first reading that stays is a defect of the restore too.
    return needed.left_behind > 0 && status == exit_success ? exit_defect : status;
  }
}

// A reading that ends for another one removes its staging directories first: those that stay count.
void unpack_reading(Restorer& restorer, Staging& staging) {
  try {
    restorer.unpack();
  } catch (LinksNeedAnotherReading& needed) {
    needed.left_behind = staging.clean_up();
    throw;
  }
}

int restore_from_file(const Options& options, const Selection& selection, const CipherRequest* cipher) {
  if (!options.restore_archive || options.restore_archive->empty()) throw Error("no archive to restore: give -r ARCHIVE");
  defer_termination_signals();
  const auto recorded = recorded_backup(options.meta, cipher);
  const std::string archive_path = absolute_path(*options.restore_archive);
  const std::string target = absolute_path(*options.target_directory);
  std::error_code error;
  const bool can_read_again = fs::is_regular_file(archive_path, error);  // not a pipe
  return restore_by_readings(selection, recorded, [&](const std::optional<HeldMembers>& held, const auto& named) {
    ArchiveReader archive(archive_path, archive_of(recorded), cipher);
    // Names are resolved inside the target, so no part of the target's own path is questioned.
    enter_target_directory(target);
    Staging staging;
    const RestoreRequest request{selection,       options.set_to_numeric, member_sizes_of(recorded), held,
                                 can_read_again,  named};
    Restorer restorer(archive, staging, request);
    unpack_reading(restorer, staging);
    restorer.check();
    return restorer.complete();
  });
}

// A failure while reading a stored archive is explained by the transfer when the transfer
// failed: an archive cut short by a lost connection is a transfer failure, not a damaged archive.
template <typename Step>
void explained_by_transfer(StoreStream& stream, Step&& step) {
  try {
    step();
  } catch (const Terminated&) {
    throw;
  } catch (const Error&) {
    if (const std::string why = stream.transfer_failure(); !why.empty()) throw Error(why);
    throw;
  }
}

// The archive streams from the store into the staging area; nothing gets its final name in the
// target before the whole transfer succeeded and the archive matched its manifest and meta file.
int restore_from_store(const Options& options, const Selection& selection, const CipherRequest* cipher) {
  const StoreRun run = store_run_for_restore(options);
  defer_termination_signals();
  const auto recorded = recorded_backup(options.meta, cipher, run.record);
  const std::string target = absolute_path(*options.target_directory);
  return restore_by_readings(selection, recorded, [&](const std::optional<HeldMembers>& held, const auto& named) {
    const auto stream = run.store->read(run.record);
    if (recorded) check_recorded_size(stream->size(), recorded->archive);
    Progress transfer("Transferred: ");
    const RestoreRequest request{selection, options.set_to_numeric, member_sizes_of(recorded), held, true, named};
    std::optional<ArchiveReader> archive;
    std::optional<Staging> staging;
    std::optional<Restorer> restorer;
    explained_by_transfer(*stream, [&] {
      archive.emplace(stream->data(), archive_of(recorded),
                      [&](std::uint64_t bytes) { transfer.advance(run.record, bytes); }, cipher);
      enter_target_directory(target);
      staging.emplace();
      restorer.emplace(*archive, *staging, request);
      unpack_reading(*restorer, *staging);
    });
    if (const std::string why = stream->transfer_failure(); !why.empty()) throw Error(why);
    transfer.record_done(run.record, transfer.total_bytes());
    restorer->check();
    return restorer->complete();
  });
}

}  // namespace

int run_restore(const Options& options) {
  refuse_mixed_targets(options, options.restore_archive, "-r");
  if (!options.target_directory || options.target_directory->empty()) {
    throw Error("no target directory: give -d DIRECTORY");
  }
  // Checked before anything is read or written.
  const Selection selection = granular_names(options.granular_list);
  const auto cipher = cipher_request(options.cipher, options.cipher_key);
  const CipherRequest* const decrypt = cipher ? &*cipher : nullptr;
  return options.media_server ? restore_from_store(options, selection, decrypt)
                              : restore_from_file(options, selection, decrypt);
}

}  // namespace krfd
