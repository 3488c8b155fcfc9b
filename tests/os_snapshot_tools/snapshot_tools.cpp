#include "snapshot_tools.h"

#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "kr_quoting.h"

namespace kr_snapshot_test {

namespace {

namespace fs = std::filesystem;

// The stand-in script and a folder of links to it under the sbin tools' names, made when the
// build is configured.
const std::string stand_in_script = KR_SNAP_STAND_IN;
const std::string stand_in_sbin = KR_SNAP_STAND_IN_SBIN;

std::string q(const std::string& word) { return korvane::shell_quoted(word); }

// The process's stand-in state folder; set by install_stand_ins.
std::string& state_root() {
  static std::string root;
  return root;
}

void mount_or_throw(const char* source, const std::string& target, const char* type, unsigned long flags,
                    const std::string& options) {
  if (::mount(source, target.c_str(), type, flags, options.empty() ? nullptr : options.c_str()) != 0) {
    throw std::runtime_error("cannot mount " + std::string(source) + " at " + target + ": " + std::strerror(errno));
  }
}

// /proc/mounts writes a space, tab, newline or backslash in a path as a backslash and three octal
// digits. For example "\040" becomes a space, so "/mnt/a\040b" decodes to "/mnt/a b".
std::string decode_mounts_field(const std::string& field) {
  std::string decoded;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      decoded += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      decoded += field[i];
    }
  }
  return decoded;
}

// Source and directory of every line of /proc/mounts, decoded.
std::vector<std::pair<std::string, std::string>> mounts() {
  std::vector<std::pair<std::string, std::string>> result;
  std::ifstream in("/proc/mounts");
  std::string line;
  // Only the first two fields of each line are read: the source and the mount directory.
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string source;
    std::string directory;
    words >> source >> directory;
    result.emplace_back(decode_mounts_field(source), decode_mounts_field(directory));
  }
  return result;
}

// Unmounts every mount whose source is `device`, latest first.
void unmount_device(const std::string& device) {
  // Reversed so a mount stacked later on the same path goes before the one below it.
  auto all = mounts();
  std::reverse(all.begin(), all.end());
  for (const auto& [source, directory] : all) {
    if (source == device) ::umount2(directory.c_str(), MNT_DETACH);
  }
}

// Each non-empty line becomes one row of its tab-separated fields. For example "a\t\tc" gives
// three fields, the middle one empty. A missing file gives no rows.
std::vector<std::vector<std::string>> table(const std::string& file) {
  std::vector<std::vector<std::string>> rows;
  if (!fs::exists(file)) return rows;
  for (const auto& line : kr_test::split_lines(kr_test::read_file(file))) {
    if (line.empty()) continue;
    std::vector<std::string> fields;
    std::string::size_type start = 0;
    for (auto tab = line.find('\t'); tab != std::string::npos; tab = line.find('\t', start)) {
      fields.push_back(line.substr(start, tab - start));
      start = tab + 1;
    }
    fields.push_back(line.substr(start));
    rows.push_back(fields);
  }
  return rows;
}

// The stand-ins' folder, with a tmpfs of the test program's mount namespace on it; the folder
// goes as well when the program ends.
class StandInsFolder {
 public:
  StandInsFolder() {
    // The pid in the name keeps one test program's folder apart from another's.
    std::string pattern = stand_ins_folder_prefix(::getpid()) + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    try {
      // Mode 0700 keeps the folder private to the owner. If the mount fails, the empty folder is
      // removed before the error goes on.
      mount_or_throw("kr-snapshot-tools", path_, "tmpfs", 0, "mode=0700");
    } catch (...) {
      ::rmdir(path_.c_str());
      throw;
    }
  }
  ~StandInsFolder() {
    // Lazily: the layers over /dev and /usr/sbin keep using the tmpfs until the namespace goes.
    ::umount2(path_.c_str(), MNT_DETACH);
    ::rmdir(path_.c_str());
  }
  StandInsFolder(const StandInsFolder&) = delete;
  StandInsFolder& operator=(const StandInsFolder&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Takes back one snapshot of the stand-ins: its mounts, its loop device, its node and image.
void take_back(const std::string& node, const std::string& loop, const std::string& image) {
  unmount_device(node);
  unmount_device(loop);
  kr_test::run_shell("losetup -d " + q(loop));
  fs::remove(node);
  fs::remove(image);
}

}  // namespace

std::string stand_ins_folder_prefix(pid_t pid) { return "/tmp/kr-snapshot-tools-" + std::to_string(pid) + "-"; }

std::string sh(const std::string& command_line) {
  // Standard error is merged into the output, so the exception carries the tool's own message.
  const auto result = kr_test::run_shell(command_line + " 2>&1");
  if (result.exit_code != 0) throw std::runtime_error(command_line + " failed: " + result.out);
  return result.out;
}

void install_stand_ins() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!kr_test::in_sandbox()) throw std::runtime_error("the stand-ins are mounted only inside the test sandbox");
    // Static, so the folder stays mounted until the program ends. Every later StandIns reuses it.
    static const StandInsFolder folder;
    const std::string& root = folder.path();
    for (const char* dir : {"/real", "/state", "/dev/upper", "/dev/work"}) fs::create_directories(root + dir);
    for (const char* tool : {"lsblk", "cat"}) {
      fs::copy_file(std::string("/usr/bin/") + tool, root + "/real/" + tool);
    }
    // The writable upper layer takes any device node a test makes, so the real /dev stays
    // unchanged.
    mount_or_throw("overlay", "/dev", "overlay", 0,
                   "lowerdir=/dev,upperdir=" + root + "/dev/upper,workdir=" + root + "/dev/work");
    mount_or_throw("overlay", "/usr/sbin", "overlay", 0, "lowerdir=" + stand_in_sbin + ":/usr/sbin");
    for (const char* tool : {"lsblk", "cat"}) {
      mount_or_throw(stand_in_script.c_str(), std::string("/usr/bin/") + tool, nullptr, MS_BIND, "");
    }
    state_root() = root;
  });
}

// ---------------------------------------------------------------------------------------------

LoopDevice::LoopDevice(const std::string& fstype, unsigned size_mib) {
  const std::string image = dir_ / "device.img";
  // The file is created sparse, so the image takes no space until the file system writes to it.
  sh("truncate -s " + std::to_string(size_mib) + "M " + q(image));
  // mkfs.xfs takes -f to overwrite; the other mkfs tools used here take -F.
  sh((fstype == "xfs" ? "mkfs.xfs -q -f " : "mkfs." + fstype + " -q -F ") + q(image));
  // losetup prints the device it chose with a newline, which the next line strips.
  path_ = sh("losetup -f --show " + q(image));
  while (!path_.empty() && path_.back() == '\n') path_.pop_back();
}

LoopDevice::~LoopDevice() {
  // Unmounts everything still using the device first, since a mounted loop device would not
  // detach.
  unmount_device(path_);
  kr_test::run_shell("losetup -d " + q(path_));
}

std::string LoopDevice::major_minor() const {
  struct stat status {};
  if (::stat(path_.c_str(), &status) != 0) return "";
  // The node's device number as "major:minor", the form lsblk prints. Returns an empty string when
  // the node is gone.
  return std::to_string(major(status.st_rdev)) + ":" + std::to_string(minor(status.st_rdev));
}

Mount::Mount(const std::string& device, const std::string& directory, const std::string& options)
    : directory_(directory) {
  fs::create_directories(directory);
  // Unlike ScratchMount, a failed mount throws through sh with mount's message.
  sh("mount " + (options.empty() ? std::string() : "-o " + q(options) + " ") + q(device) + " " + q(directory));
}

Mount::~Mount() { ::umount2(directory_.c_str(), MNT_DETACH); }

// Freezing flushes the file system's dirty data to the device, and thawing lets writes go on.
// Afterwards, whatever reads the device sees what was written through the mount.
void Mount::settle() const { sh("fsfreeze -f " + q(directory_) + " && fsfreeze -u " + q(directory_)); }

DeviceNode::DeviceNode(const std::string& path, const std::string& same_device_as) : path_(path) {
  struct stat status {};
  if (::stat(same_device_as.c_str(), &status) != 0) throw std::runtime_error("no device " + same_device_as);
  fs::create_directories(fs::path(path).parent_path());
  // The new block node gets the same device number as `same_device_as`, so it is a second name for
  // the same device.
  if (::mknod(path.c_str(), S_IFBLK | 0600, status.st_rdev) != 0) {
    throw std::runtime_error("mknod " + path + ": " + std::strerror(errno));
  }
}

DeviceNode::~DeviceNode() {
  unmount_device(path_);
  std::error_code ignored;
  fs::remove(path_, ignored);
}

// ---------------------------------------------------------------------------------------------

StandIns::StandIns() {
  install_stand_ins();
  // The state folder is emptied here, so nothing from an earlier test remains.
  dir_ = state_root() + "/state";
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  fs::create_symlink(state_root() + "/real", dir_ + "/real");
  if (::setenv("KR_SNAP_STATE", dir_.c_str(), 1) != 0) throw std::runtime_error("setenv failed");
}

StandIns::~StandIns() {
  // Rows of lvm/volumes are expected to hold node, loop device and image. Rows with another field
  // count are skipped.
  for (const auto& row : table(dir_ + "/lvm/volumes")) {
    if (row.size() == 3) take_back(row[0], row[1], row[2]);
  }
  for (const auto& row : table(dir_ + "/datto/devices")) {
    if (row.size() == 5) {
      // Of a datto devices row, only these fields are used: the first names /dev/datto plus that
      // field, the fourth is the loop device, the fifth the image, and the third a file that is
      // removed as well.
      take_back("/dev/datto" + row[0], row[3], row[4]);
      std::error_code ignored;
      fs::remove(row[2], ignored);
    }
  }
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

void StandIns::fail(const std::string& tool, const std::string& message) const {
  fs::create_directories(dir_ + "/fail");
  kr_test::write_file(dir_ + "/fail/" + tool, message + "\n");
}

void StandIns::stop_failing(const std::string& tool) const { fs::remove(dir_ + "/fail/" + tool); }

void StandIns::lvm_snapshot_unreadable() const {
  fs::create_directories(dir_ + "/lvm");
  kr_test::write_file(dir_ + "/lvm/unreadable", "");
}

void StandIns::load_dattobd() const {
  fs::create_directories(dir_ + "/datto");
  kr_test::write_file(dir_ + "/datto/loaded", "");
}

void StandIns::datto_info(const std::string& text) const {
  fs::create_directories(dir_ + "/datto");
  kr_test::write_file(dir_ + "/datto/info.raw", text);
}

void StandIns::lsblk_member(const std::string& device, const std::string& member, const std::string& json_value) const {
  fs::create_directories(dir_ + "/lsblk");
  // Appended, so several overrides build up. Each line holds the device, the member and the value
  // as JSON text, separated by tabs.
  std::ofstream(dir_ + "/lsblk/override", std::ios::app) << device << '\t' << member << '\t' << json_value << '\n';
}

// The canned document and its exit status are stored per `options` string, so each options string
// has its own answer.
void StandIns::lsblk_document(const std::string& options, const std::string& document, int status) const {
  fs::create_directories(dir_ + "/lsblk");
  kr_test::write_file(dir_ + "/lsblk/canned." + options, document);
  kr_test::write_file(dir_ + "/lsblk/status." + options, std::to_string(status));
}

std::vector<std::vector<std::string>> StandIns::calls() const {
  return kr_test::read_recorded_calls((fs::path(dir_) / "calls").string());
}

// Keeps only the calls whose first word, the tool's name, equals `tool`. Empty calls are skipped.
std::vector<std::vector<std::string>> StandIns::calls_of(const std::string& tool) const {
  std::vector<std::vector<std::string>> chosen;
  for (auto& call : calls()) {
    if (!call.empty() && call.front() == tool) chosen.push_back(call);
  }
  return chosen;
}

std::vector<std::string> StandIns::lvm_volumes() const {
  std::vector<std::string> volumes;
  for (const auto& row : table(dir_ + "/lvm/volumes")) volumes.push_back(row.at(0));
  return volumes;
}

std::vector<std::string> StandIns::datto_snapshots() const {
  std::vector<std::string> snapshots;
  // The first two fields of each row, joined by a space.
  for (const auto& row : table(dir_ + "/datto/devices")) snapshots.push_back(row.at(0) + " " + row.at(1));
  return snapshots;
}

// The directory must be written as /proc/mounts shows it, since it is compared as text with no
// normalising.
bool is_mount_point(const std::string& directory) {
  const auto all = mounts();
  return std::any_of(all.begin(), all.end(), [&](const auto& mount) { return mount.second == directory; });
}

// Gives the regular files at any depth as paths relative to `directory`, sorted. Returns an empty
// list when `directory` is not a folder.
std::vector<std::string> files_below(const std::string& directory) {
  std::vector<std::string> files;
  if (!fs::is_directory(directory)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    if (entry.is_regular_file()) files.push_back(entry.path().lexically_relative(directory).string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace kr_snapshot_test
