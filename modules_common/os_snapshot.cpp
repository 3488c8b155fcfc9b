/*
 * Implements the snapshot back-ends by building shell commands, running them through run_command,
 * and reading the dattobd state as JSON. SnapshotLVM remembers the snapshot volume's path from
 * create and uses it in remove. SnapshotDattobd chooses a free minor in check, which create then
 * uses, while remove looks the device up again in the dattobd state. Both dattobd lookups share
 * read_datto_state and device_entry, which turn a state that cannot be read or is malformed into
 * Error records and false. Device paths, file names and minors put into the commands are
 * shell-quoted.
 */
#include "os_snapshot.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include <boost/json.hpp>

#include "kr_logger.h"
#include "kr_paths.h"
#include "kr_quoting.h"
#include "kr_utils_common.h"

namespace {

namespace json = boost::json;

// Prefixes of the Error records, one for each method context that writes them.
constexpr const char* lvm_create_signature =
    "virtual bool SnapshotLVM::create(const string&, const string&, const string&, const string&, const uint64_t&, "
    "std::string&)";
constexpr const char* datto_create_signature =
    "virtual bool SnapshotDattobd::create(const string&, const string&, const string&, const string&, const uint64_t&, "
    "std::string&)";
constexpr const char* datto_remove_signature = "virtual bool SnapshotDattobd::remove(const string&)";
constexpr const char* exists_signature =
    "bool SnapshotDattobd::is_dattobd_snapshot_exists(const string&, bool&, std::string&) const";
constexpr const char* free_minor_signature = "bool SnapshotDattobd::get_dattobd_free_minor(std::string&)";

// 1024 * 1024 bytes; dbdctl is given whole MiB.
constexpr std::uint64_t one_mib = 1048576;

std::string q(const std::string& word) { return korvane::shell_quoted(word); }

using kr_utils_common::CommandResult;
using kr_utils_common::run_command;

// The two Error records of a failed command: what ran and what it said.
void report_failed_command(const std::string& prefix, const std::string& command, const std::string& output) {
  KrLogStream(KrLogLvl::Error) << prefix << ": command: " << command << std::endl;
  KrLogStream(KrLogLvl::Error) << output << std::endl;
}

// Serializes the value and strips every double quote, so strings and numbers compare as plain
// text: the JSON string "/dev/sdb" becomes /dev/sdb, and the number 3 becomes 3.
std::string value_text(const json::value& value) {
  std::string text = json::serialize(value);
  std::erase(text, '"');
  return text;
}

// The "devices" array of the dattobd state; nothing after the Error records when the state
// cannot be read or has the wrong shape. An absent member gives an absent array.
struct DattoState {
  // True only when the state was read, parsed and had the expected shape; callers fail when it is
  // false.
  bool readable = false;
  // Absent when the object has no "devices" member; the existence check reads that as no active
  // snapshot, while the free-minor search reads it as a failure.
  std::optional<json::array> devices;
};

DattoState read_datto_state(const char* signature) {
  DattoState state;
  const std::string command = "cat " + std::string(korvane::paths::datto_info);
  const CommandResult read = run_command(command);
  if (!read.succeeded()) {
    report_failed_command(signature, command, read.output);
    return state;
  }
  boost::system::error_code parse_error;
  const json::value document = json::parse(read.output, parse_error);
  if (parse_error) {
    KrLogStream(KrLogLvl::Error) << signature << ": json parsing failed: " << parse_error.message() << std::endl;
    return state;
  }
  // An empty object is rejected like a value that is not an object, whereas a non-empty object
  // without "devices" is accepted.
  if (!document.is_object() || document.as_object().empty()) {
    KrLogStream(KrLogLvl::Error) << signature
                                 << (document.is_object() ? ": json object value is empty" : ": json value is not an object")
                                 << std::endl;
    return state;
  }
  for (const auto& member : document.as_object()) {
    if (member.key() != "devices") continue;
    if (!member.value().is_array()) {
      KrLogStream(KrLogLvl::Error) << signature << ": json value is not an array" << std::endl;
      return state;
    }
    // Only the first member named "devices" is used, and it is copied out of the document.
    state.devices = member.value().as_array();
    break;
  }
  state.readable = true;
  return state;
}

// Each element of "devices" must be a non-empty object.
const json::object* device_entry(const char* signature, const json::value& element) {
  if (!element.is_object()) {
    KrLogStream(KrLogLvl::Error) << signature << ": json value is not an object" << std::endl;
    return nullptr;
  }
  if (element.as_object().empty()) {
    KrLogStream(KrLogLvl::Error) << signature << ": json object value is empty" << std::endl;
    return nullptr;
  }
  return &element.as_object();
}

// Accepts only a whole string of decimal digits that fits into unsigned: "3" gives 3, while "",
// "3a", "+3" and "-1" are rejected, and a value too large gives an error from from_chars.
bool to_minor(const std::string& text, unsigned& minor) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, minor);
  return !text.empty() && error == std::errc() && stop == end;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Factory

std::unique_ptr<Snapshot> SnapshotFactory::createSnapshot(const std::string& block_type,
                                                          const std::string& snapshot_type) {
  // Only the pair "lvm"/"lvm" gives an LVM back-end; an LVM snapshot asked for on any other block
  // type gives two Warnings and null.
  if (snapshot_type == "lvm") {
    if (block_type == "lvm") return std::make_unique<SnapshotLVM>();
    KrLogStream(KrLogLvl::Warning) << "Unable to use LVM snapshot for non-LVM volume: " << block_type << ", skip"
                                   << std::endl;
    KrLogStream(KrLogLvl::Warning) << "SnapshotFactory:: it is impossible to determine the snapshot type. "
                                   << "Block device type: " << block_type << ", snapshot type: " << snapshot_type
                                   << std::endl;
    return nullptr;
  }
  // dattobd is offered for any block type.
  if (snapshot_type == "dattobd") return std::make_unique<SnapshotDattobd>();
  KrLogStream(KrLogLvl::Error) << "SnapshotFactory:: wrong value of OS snapshot type: " << snapshot_type << std::endl;
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// LVM

bool SnapshotLVM::check(const std::string&) { return true; }

// With name "vg-root" and suffix "42", the snapshot path is "/dev/mapper/vg-root--kr--snap--42"; a
// size of 1073741824 goes to lvcreate as "--size=1073741824B".
bool SnapshotLVM::create(const std::string& device, const std::string& name, const std::string&,
                         const std::string& suffix, const std::uint64_t& size, std::string& snapshot_device) {
  const std::string origin = "/dev/mapper/" + name;
  // Set before the command runs and kept even when it fails, so a later remove names this path.
  snapshot_path_ = origin + "--kr--snap--" + suffix;
  // The snapshot is named by its device path, where it is then opened and removed.
  const std::string command = std::string(korvane::paths::lvcreate) + " --size=" + std::to_string(size) +
                              "B --snapshot --name " + q(snapshot_path_) + " " + q(origin);
  const CommandResult created = run_command(command);
  if (!created.succeeded()) {
    KrLogStream(KrLogLvl::Error) << lvm_create_signature << ": Unable create LVM snapshot for " << origin << std::endl;
    KrLogStream(KrLogLvl::Error) << "Command: " << command << std::endl;
    KrLogStream(KrLogLvl::Error) << created.output << std::endl;
    KrLogStream(KrLogLvl::Warning) << "LVM snapshot wasn't created" << std::endl;
    return false;
  }
  KrLogStream(KrLogLvl::Info) << "The snapshot was created: " << snapshot_path_ << std::endl;
  snapshot_device = snapshot_path_;

  // Opening the new device read-only checks that the snapshot can be read; when it cannot, the
  // snapshot is removed at once rather than left behind, and create gives false.
  const int fd = ::open(snapshot_path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const std::string reason = std::strerror(errno);
    KrLogStream(KrLogLvl::Error) << lvm_create_signature << ": Unable to read LVM snapshot: " << snapshot_path_
                                 << ". Error: " << reason << std::endl;
    remove(device);
    KrLogStream(KrLogLvl::Warning) << "LVM snapshot has been deleted" << std::endl;
    return false;
  }
  ::close(fd);
  return true;
}

// The argument is not used: the volume named in create is removed.
bool SnapshotLVM::remove(const std::string&) {
  if (snapshot_path_.empty()) {
    KrLogStream(KrLogLvl::Error) << "SnapshotLVM: LVM snapshot path is empty, unable to remove LVM snapshot"
                                 << std::endl;
    return false;
  }
  // -y answers lvremove's confirmation prompt, since no one is there to answer it.
  const std::string command = std::string(korvane::paths::lvremove) + " -y " + q(snapshot_path_);
  const CommandResult removed = run_command(command);
  if (!removed.succeeded()) {
    KrLogStream(KrLogLvl::Error) << "SnapshotLVM: command: " << command << std::endl;
    KrLogStream(KrLogLvl::Error) << removed.output << std::endl;
    return false;
  }
  KrLogStream(KrLogLvl::Info) << "LVM snapshot was removed: " << snapshot_path_ << std::endl;
  return true;
}

// ---------------------------------------------------------------------------------------------
// dattobd

bool SnapshotDattobd::is_dattobd_ready() const {
  // grep succeeds only when some line of the lsmod listing starts with "dattobd".
  return run_command(std::string(korvane::paths::lsmod) + " | " + std::string(korvane::paths::grep) + " ^dattobd")
      .succeeded();
}

// Three gates in order: the module is loaded, the device has no active snapshot (minor_ then holds
// that snapshot's minor for the messages), and a free minor is found, which stays in minor_ for
// create.
bool SnapshotDattobd::check(const std::string& device) {
  if (!is_dattobd_ready()) {
    KrLogStream(KrLogLvl::Warning) << "Dattobd is not ready or not installed" << std::endl;
    return false;
  }
  bool exists = false;
  if (!is_dattobd_snapshot_exists(device, exists, minor_)) {
    KrLogStream(KrLogLvl::Error)
        << "SnapshotDattobd::check: can't check weather dattobd snapshot exists for the device: " << device
        << std::endl;
    return false;
  }
  if (exists) {
    KrLogStream(KrLogLvl::Warning) << "Can't create dattobd snapshot of the device " << device
                                   << ". The snapshot exists: /dev/datto" << minor_ << std::endl;
    KrLogStream(KrLogLvl::Warning) << "You can remove it by hand if you are sure it is obsoleted. "
                                   << "Command to destroy the snapshot: " << "dbdctl destroy " << minor_ << std::endl;
    return false;
  }
  if (get_dattobd_free_minor(minor_)) {
    KrLogStream(KrLogLvl::Info) << "Free dattobd minor to create a snapshot: " << minor_ << std::endl;
    return true;
  }
  KrLogStream(KrLogLvl::Error) << "Can't get free minor of dattobd to create snapshot" << std::endl;
  return false;
}

// 5368709120 bytes become 5120 MiB, and any remainder below one MiB is dropped. With mount point
// "/data" and suffix "42", the file is "/data/.korvane_dattobd_42".
bool SnapshotDattobd::create(const std::string& device, const std::string&, const std::string& mount_point,
                             const std::string& suffix, const std::uint64_t& size, std::string& snapshot_device) {
  // dbdctl takes whole MiB; what dbdctl does with a size under one (0) is its own affair.
  const std::string command = "dbdctl setup-snapshot -f " + std::to_string(size / one_mib) + " " + q(device) + " " +
                              q(mount_point + "/.korvane_dattobd_" + suffix) + " " + q(minor_);
  const CommandResult created = run_command(command);
  if (!created.succeeded()) {
    report_failed_command(datto_create_signature, command, created.output);
    return false;
  }
  // For minor_ "2", the device is "/dev/datto2".
  snapshot_device = "/dev/datto" + minor_;
  KrLogStream(KrLogLvl::Info) << "Dattobd snapshot was created: " << snapshot_device << std::endl;
  return true;
}

// The minor is looked up again in the dattobd state rather than taken from minor_, so remove works
// on an object that did not create the snapshot.
bool SnapshotDattobd::remove(const std::string& device) {
  bool exists = false;
  std::string minor;
  // A state that cannot be read may still hold the snapshot: that is no success.
  if (!is_dattobd_snapshot_exists(device, exists, minor)) {
    KrLogStream(KrLogLvl::Error) << datto_remove_signature
                                 << ": can't tell whether a dattobd snapshot of the device exists: " << device
                                 << std::endl;
    return false;
  }
  // A device without an active snapshot counts as removed.
  if (!exists) return true;
  const std::string command = "dbdctl destroy " + q(minor);
  const CommandResult destroyed = run_command(command);
  if (!destroyed.succeeded()) {
    report_failed_command(datto_remove_signature, command, destroyed.output);
    return false;
  }
  KrLogStream(KrLogLvl::Info) << "Dattobd snapshot was destroyed: /dev/datto" << minor << std::endl;
  return true;
}

bool SnapshotDattobd::is_dattobd_snapshot_exists(const std::string& device, bool& exists, std::string& minor) const {
  exists = false;
  const DattoState state = read_datto_state(exists_signature);
  if (!state.readable) return false;
  // A state with no "devices" member holds no snapshot: exists stays false, and the lookup
  // succeeds.
  if (!state.devices) return true;
  for (const auto& element : *state.devices) {
    const json::object* entry = device_entry(exists_signature, element);
    // One malformed element fails the whole lookup, even when a later element would match.
    if (entry == nullptr) return false;
    bool matched = false;
    std::string entry_minor;
    for (const auto& member : *entry) {
      // Both members are gathered over the whole object, so their order does not matter; a
      // matching entry without "minor" leaves the minor empty.
      if (member.key() == "block_device" && value_text(member.value()) == device) matched = true;
      if (member.key() == "minor") entry_minor = value_text(member.value());
    }
    // The first matching element decides.
    if (matched) {
      minor = entry_minor;
      exists = true;
      return true;
    }
  }
  return true;
}

bool SnapshotDattobd::get_dattobd_free_minor(std::string& minor) {
  const DattoState state = read_datto_state(free_minor_signature);
  // Here an absent "devices" array gives false, unlike in the existence check.
  if (!state.readable || !state.devices) return false;
  std::set<unsigned> in_use;
  for (const auto& element : *state.devices) {
    const json::object* entry = device_entry(free_minor_signature, element);
    if (entry == nullptr) return false;
    for (const auto& member : *entry) {
      // An entry without "minor" adds nothing to in_use.
      if (member.key() != "minor") continue;
      const std::string text = value_text(member.value());
      unsigned number = 0;
      if (!to_minor(text, number)) {
        KrLogStream(KrLogLvl::Error) << free_minor_signature << ": minor is not a decimal number: " << text
                                     << std::endl;
        return false;
      }
      in_use.insert(number);
    }
  }
  // The minor after the largest one is taken, not the lowest gap: minors {0, 2} give "3", and no
  // minors give "0".
  minor = in_use.empty() ? "0" : std::to_string(*in_use.rbegin() + 1);
  return true;
}
