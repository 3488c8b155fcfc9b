#include "one_tools.h"

#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace kr_one_test {

namespace {

namespace fs = std::filesystem;

// Folders of links to one_standin.sh under the tools' names, made when the build is configured.
const std::string stand_in_bin = KR_ONE_STAND_IN_BIN;
// Overlaid above the real /usr/sbin in the same way as stand_in_bin is above /usr/bin.
const std::string stand_in_sbin = KR_ONE_STAND_IN_SBIN;
// Where the real /usr/bin stays visible below the stand-ins, for the ones that wrap a real tool.
const std::string real_bin = KR_ONE_REAL_BIN;

// Throws with the system's reason, so a test stops instead of running against the real tools.
void bind_mount(const std::string& source, const std::string& target) {
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    throw std::runtime_error("cannot bind " + source + " to " + target + ": " + std::strerror(errno));
  }
}

void mount_overlay(const std::string& stand_ins, const std::string& target) {
  const std::string options = "lowerdir=" + stand_ins + ":" + target;
  if (::mount("overlay", target.c_str(), "overlay", 0, options.c_str()) != 0) {
    throw std::runtime_error("cannot mount the stand-ins over " + target + ": " + std::strerror(errno));
  }
}

// Creates missing parent folders and replaces any earlier content. Failing to flush throws, so a
// test never runs against a half-written answer.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

void append_line(const fs::path& path, const std::string& line) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << line << '\n';
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// Yields nothing for an absent value, which leaves the element out. The value goes in as given,
// with no escaping and no CDATA.
std::string optional_element(const char* name, const std::optional<std::string>& value, const std::string& indent) {
  return value ? indent + "<" + name + ">" + *value + "</" + name + ">\n" : std::string();
}

}  // namespace

void install_stand_ins() {
  static std::once_flag once;
  // The bind must come before the overlay: made afterwards, it would show the overlay at real_bin
  // and the wrappers would call themselves instead of the real tool.
  std::call_once(once, [] {
    if (!kr_test::in_sandbox()) throw std::runtime_error("the stand-ins are mounted only inside the test sandbox");
    bind_mount("/usr/bin", real_bin);
    if (::setenv("KR_ONE_REAL_BIN", real_bin.c_str(), 1) != 0) throw std::runtime_error("setenv failed");
    mount_overlay(stand_in_bin, "/usr/bin");
    mount_overlay(stand_in_sbin, "/usr/sbin");
  });
}

// Splits every "]]>" across two CDATA sections, so the text survives unchanged. For "a]]>b", the
// loop emits "a]]" then "]]><![CDATA[" and continues at ">b", giving
// "<![CDATA[a]]]]><![CDATA[>b]]>".
std::string cdata(const std::string& text) {
  std::string escaped;
  std::string::size_type start = 0;
  for (auto end = text.find("]]>"); end != std::string::npos; end = text.find("]]>", start)) {
    // Keeps the "]]" in this section and leaves the ">" to open the next one.
    escaped += text.substr(start, end + 2 - start) + "]]><![CDATA[";
    start = end + 2;
  }
  return "<![CDATA[" + escaped + text.substr(start) + "]]>";
}

// Each of XML's five special characters becomes its entity. Every other byte, multi-byte UTF-8
// included, passes through unchanged.
std::string escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Fields left at their defaults give a complete image. Optional fields whose value is absent drop
// their element, and RUNNING_VMS is the length of vms, so it always matches the VMS list.
std::string ImageDoc::xml() const {
  const std::string in = "  ";
  const std::string type_element = optional_element("TYPE", type, in);
  const std::string disk_type_element = optional_element("DISK_TYPE", disk_type, in);
  std::ostringstream doc;
  doc << "<IMAGE>\n"
      << in << "<ID>" << id << "</ID>\n"
      << in << "<UID>0</UID>\n" << in << "<GID>0</GID>\n"
      << in << "<UNAME>" << escaped(uname) << "</UNAME>\n"
      << in << "<GNAME>" << escaped("oneadmin") << "</GNAME>\n"
      << in << "<NAME>" << escaped(name) << "</NAME>\n"
      << in << "<LOCK>\n" << in << in << "<LOCKED>0</LOCKED>\n" << in << "</LOCK>\n"
      << in << "<PERMISSIONS>\n" << in << in << "<OWNER_U>1</OWNER_U>\n" << in << "</PERMISSIONS>\n"
      << (disk_type_before_type ? disk_type_element + type_element : type_element + disk_type_element)
      << in << "<PERSISTENT>" << persistent << "</PERSISTENT>\n"
      << in << "<REGTIME>1700000000</REGTIME>\n"
      << (source ? in + "<SOURCE>" + cdata(*source) + "</SOURCE>\n" : std::string())
      << in << "<PATH>" << cdata("/var/tmp/upload.img") << "</PATH>\n"
      << in << "<FORMAT>" << cdata(driver) << "</FORMAT>\n"
      << in << "<FS>" << cdata("") << "</FS>\n"
      << in << "<SIZE>" << size_mb << "</SIZE>\n"
      << optional_element("STATE", state, in)
      << in << "<PREV_STATE>1</PREV_STATE>\n"
      << in << "<RUNNING_VMS>" << vms.size() << "</RUNNING_VMS>\n"
      << in << "<CLONING_OPS>0</CLONING_OPS>\n"
      << in << "<CLONING_ID>-1</CLONING_ID>\n"
      << in << "<TARGET_SNAPSHOT>-1</TARGET_SNAPSHOT>\n"
      << in << "<DATASTORE_ID>" << datastore_id << "</DATASTORE_ID>\n"
      << in << "<DATASTORE>" << cdata("default") << "</DATASTORE>\n"
      << in << "<VMS>\n";
  for (const auto& vm : vms) doc << in << in << "<ID>" << vm << "</ID>\n";
  doc << in << "</VMS>\n"
      << in << "<CLONES/>\n"
      << in << "<APP_CLONES/>\n"
      << in << "<TEMPLATE>\n"
      << in << in << "<DEV_PREFIX>" << cdata(dev_prefix) << "</DEV_PREFIX>\n"
      << in << in << "<DRIVER>" << cdata(driver) << "</DRIVER>\n"
      << in << "</TEMPLATE>\n"
      << in << "<SNAPSHOTS>\n" << in << in << "<ALLOW_ORPHANS>" << cdata("NO") << "</ALLOW_ORPHANS>\n"
      << in << in << "<CURRENT_BASE>-1</CURRENT_BASE>\n" << in << in << "<NEXT_SNAPSHOT>0</NEXT_SNAPSHOT>\n"
      << in << "</SNAPSHOTS>\n"
      << "</IMAGE>\n";
  return doc.str();
}

// The datastore owns image 7, uses 42 MB of 99999 and belongs to cluster 0 whatever the fields
// say. Only the fields drive the values that differ between tests.
std::string DatastoreDoc::xml() const {
  const std::string in = "  ";
  std::ostringstream doc;
  doc << "<DATASTORE>\n"
      << in << "<ID>" << id << "</ID>\n"
      << in << "<UID>0</UID>\n" << in << "<GID>0</GID>\n"
      << in << "<UNAME>" << escaped("oneadmin") << "</UNAME>\n"
      << in << "<GNAME>" << escaped("oneadmin") << "</GNAME>\n"
      << in << "<NAME>" << escaped(name) << "</NAME>\n"
      << in << "<PERMISSIONS>\n" << in << in << "<OWNER_U>1</OWNER_U>\n" << in << "</PERMISSIONS>\n"
      << in << "<DS_MAD>" << cdata("fs") << "</DS_MAD>\n"
      << (tm_mad ? in + "<TM_MAD>" + cdata(*tm_mad) + "</TM_MAD>\n" : std::string())
      << in << "<BASE_PATH>" << cdata(base_path) << "</BASE_PATH>\n"
      << optional_element("TYPE", type, in)
      << in << "<DISK_TYPE>0</DISK_TYPE>\n"
      << in << "<STATE>0</STATE>\n"
      << in << "<CLUSTERS>\n" << in << in << "<ID>0</ID>\n" << in << "</CLUSTERS>\n"
      << in << "<TOTAL_MB>99999</TOTAL_MB>\n"
      << optional_element("FREE_MB", free_mb, in)
      << in << "<USED_MB>42</USED_MB>\n"
      << in << "<IMAGES>\n" << in << in << "<ID>7</ID>\n" << in << "</IMAGES>\n"
      << in << "<TEMPLATE>\n"
      << in << in << "<ALLOW_ORPHANS>" << cdata("NO") << "</ALLOW_ORPHANS>\n"
      << (ceph_user ? in + in + "<CEPH_USER>" + cdata(*ceph_user) + "</CEPH_USER>\n" : std::string())
      << in << in << "<DISK_TYPE>" << cdata("FILE") << "</DISK_TYPE>\n"
      << (pool_name ? in + in + "<POOL_NAME>" + cdata(*pool_name) + "</POOL_NAME>\n" : std::string())
      << (safe_dirs ? in + in + "<SAFE_DIRS>" + cdata(*safe_dirs) + "</SAFE_DIRS>\n" : std::string())
      << in << in << "<TM_MAD>" << cdata("decoy") << "</TM_MAD>\n"
      << in << in << "<TYPE>" << cdata("IMAGE_DS") << "</TYPE>\n"
      << in << "</TEMPLATE>\n"
      << "</DATASTORE>\n";
  return doc.str();
}

OneState::OneState() {
  if (::setenv("KR_ONE_STATE", dir_.path().c_str(), 1) != 0) throw std::runtime_error("setenv failed");
}

OneState::~OneState() { ::unsetenv("KR_ONE_STATE"); }

void OneState::put_image(const ImageDoc& image) { put_document("image", image.id, image.name, image.xml()); }

void OneState::put_datastore(const DatastoreDoc& datastore) {
  put_document("datastore", datastore.id, datastore.name, datastore.xml());
}

void OneState::put_vm(const VmDoc& vm) { put_document("vm", vm.id, vm.name, vm.xml()); }

void OneState::put_host(const HostDoc& host) { put_document("host", host.id, host.name, host.xml()); }

void OneState::put_template(const TemplateDoc& templ) {
  put_document("template", templ.id, templ.name, templ.xml());
}

// Each pair becomes one "target<TAB>source" line in virsh/<domain>. Calling it again replaces the
// earlier listing for that domain.
void OneState::put_block_devices(const std::string& domain,
                                 const std::vector<std::pair<std::string, std::string>>& devices) {
  std::string listing;
  for (const auto& [target, source] : devices) listing += target + "\t" + source + "\n";
  write_text(fs::path(dir()) / "virsh" / domain, listing);
}

// The level is the lock file's content with its trailing newlines removed. A missing file means no
// lock and yields the empty string.
std::string OneState::vm_lock(const std::string& id) const {
  const fs::path file = fs::path(dir()) / "vm" / (id + ".lock");
  if (!fs::exists(file)) return "";
  std::string level = kr_test::read_file(file);
  while (!level.empty() && level.back() == '\n') level.pop_back();
  return level;
}

void OneState::lock_vm(const std::string& id, const std::string& level) {
  write_text(fs::path(dir()) / "vm" / (id + ".lock"), level + "\n");
}

void OneState::put_locked_vm_document(const std::string& id, const std::string& xml) {
  write_text(fs::path(dir()) / "vm" / (id + ".locked.xml"), xml);
}

void OneState::put_document(const std::string& kind, const std::string& id, const std::string& name,
                            const std::string& xml) {
  write_text(fs::path(dir()) / kind / (id + ".xml"), xml);
  write_text(fs::path(dir()) / kind / (id + ".name"), name);
}

void OneState::put_pool_document(const std::string& kind, const std::string& xml) {
  write_text(fs::path(dir()) / kind / "pool.xml", xml);
}

bool OneState::has_document(const std::string& kind, const std::string& id) const {
  return fs::exists(fs::path(dir()) / kind / (id + ".xml"));
}

void OneState::add_logical_volume(const std::string& vg, const std::string& lv, const std::string& uuid) {
  append_line(fs::path(dir()) / "lvs", vg + "\t" + lv + "\t" + uuid);
}

// The block_name_prefix always carries the id, even when prints_id is false and the id element is
// left out.
void OneState::add_rbd_image(const std::string& pool, const std::string& name, const std::string& id,
                             const std::string& user, bool prints_id) {
  allow_rbd_user(pool, user);
  put_rbd_document(pool, name,
                   "<image><name>" + name + "</name>" + (prints_id ? "<id>" + id + "</id>" : std::string()) +
                       "<size>10737418240</size><objects>2560</objects><order>22</order>"
                       "<object_size>4194304</object_size><snapshot_count>0</snapshot_count>"
                       "<block_name_prefix>rbd_data." + id + "</block_name_prefix><format>2</format>"
                       "<features><feature>layering</feature></features><op_features></op_features>"
                       "<flags></flags></image>");
}

void OneState::put_rbd_document(const std::string& pool, const std::string& name, const std::string& xml) {
  write_text(fs::path(dir()) / "rbd" / pool / (name + ".xml"), xml);
}

void OneState::allow_rbd_user(const std::string& pool, const std::string& user) {
  append_line(fs::path(dir()) / "rbd" / pool / "users", user);
}

// Stored as one line of the words joined by single spaces, so the call must be written word for
// word as the tool is invoked.
void OneState::refuse(const std::vector<std::string>& call) {
  std::string line;
  for (const auto& word : call) line += (line.empty() ? "" : " ") + word;
  append_line(fs::path(dir()) / "refuse", line);
}

void OneState::set_host_down(const std::string& host) { append_line(fs::path(dir()) / "ssh_down", host); }

std::vector<std::vector<std::string>> OneState::calls() const {
  return kr_test::read_recorded_calls((fs::path(dir()) / "calls").string());
}

void OneState::forget_calls() { fs::remove_all(fs::path(dir()) / "calls"); }

bool any_contains(const std::vector<std::string>& records, const std::string& piece) {
  return std::any_of(records.begin(), records.end(),
                     [&](const std::string& record) { return record.find(piece) != std::string::npos; });
}

// Counts records, not occurrences: a record holding `piece` twice counts once.
std::size_t count_containing(const std::vector<std::string>& records, const std::string& piece) {
  return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [&](const std::string& record) {
    return record.find(piece) != std::string::npos;
  }));
}

// Whether the mount succeeded is only recorded, not thrown. Tests read mounted() and decide for
// themselves whether to go on.
ScratchMount::ScratchMount(const std::string& folder) : folder_(folder) {
  fs::create_directories(folder_);
  // The 1 MiB tmpfs is private to the test's mount namespace.
  mounted_ = ::mount("kr-one-test", folder_.c_str(), "tmpfs", 0, "size=1m") == 0;
}

ScratchMount::~ScratchMount() {
  // A lazy detach, so a file still open below the mount does not make the destructor fail.
  if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
}

bool ScratchMount::make_read_only() const {
  // Remounts in place, so files already written stay readable while any new write fails with
  // "Read-only file system".
  return mounted_ && ::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::string joined(const std::vector<std::string>& records) {
  std::string text;
  for (const auto& record : records) text += record;
  return text;
}

// A failed stat is reported without ending the test, and the zeroed status then yields inode 0.
ino_t inode_of(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_ino;
}

void OneToolsTest::expect_failed_saves_keep_the_file(const std::string& file, const std::string& saved,
                                                     const std::vector<std::function<int()>>& edits) {
  const fs::path path(file);
  for (const auto& edit : edits) {
    // Emptied before each edit, so each edit's checks see only the errors that edit produced.
    sink_->clear();
    EXPECT_EQ(edit(), 1);
    // The record says why: the temporary file cannot be made beside the file.
    EXPECT_TRUE(
        any_contains(errors(), ": can't save: " + file + ": cannot create the temporary file '" + file + ".tmp."))
        << joined(errors());
    EXPECT_TRUE(any_contains(errors(), "' beside it: Read-only file system")) << joined(errors());
    EXPECT_EQ(kr_test::read_file(file), saved);
    // The folder must hold only the file itself: a temporary file left behind by a failed save
    // would show up here.
    EXPECT_EQ(files_in(path.parent_path()), std::vector<std::string>{path.filename()});
  }
}

void OneToolsTest::SetUp() {
  install_stand_ins();
  state_ = std::make_unique<OneState>();
  sink_ = std::make_unique<RecordSink>();
}

}  // namespace kr_one_test
