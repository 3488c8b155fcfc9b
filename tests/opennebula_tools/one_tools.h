// Test kit of the OpenNebula library: stand-ins for the tools that cannot run on a test machine
// (the OpenNebula command-line tools, lvs, rbd, virsh and ssh to a KVM node, and a wrapper of the
// real qemu-img that answers as QEMU 8 does, see one_standin.sh), all writing warnings to standard
// error as the real tools do, put at
// their real places by an overlay inside the test program's private mount namespace; the state
// they answer from (documents in the shape of the tools' -x output); the calls they recorded;
// and the log records a test wrote.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "kr_logger.h"
#include "one_documents.h"
#include "record_sink.h"

namespace kr_one_test {

// Mounts the stand-ins over /usr/bin and /usr/sbin (once per process; only inside the sandbox).
// The real tools of those folders stay visible below them, qemu-img, md5sum and readlink too.
void install_stand_ins();

// A text as OpenNebula prints template attributes: in a CDATA section.
std::string cdata(const std::string& text);
// A text as OpenNebula prints the NAME, UNAME and GNAME of an object: plain, with XML's escapes.
std::string escaped(const std::string& text);

// An IMAGE document as `oneimage show ID -x` prints it. Absent optionals leave their element out.
struct ImageDoc {
  std::string id = "0";
  std::string name = "image";
  std::string uname = "oneadmin";  // the image's owner
  std::optional<std::string> type = "0";
  std::optional<std::string> disk_type = "0";
  bool disk_type_before_type = false;
  std::string persistent = "0";
  std::optional<std::string> source;
  std::string size_mb = "40";
  std::string datastore_id = "1";
  std::optional<std::string> state = "1";
  std::string dev_prefix = "vd";
  std::string driver = "qcow2";
  std::vector<std::string> vms;  // IDs of the VMs that use the image
  std::string xml() const;
};

// A DATASTORE document as `onedatastore show ID -x` prints it.
struct DatastoreDoc {
  std::string id = "1";
  std::string name = "default";
  std::optional<std::string> type = "0";
  std::optional<std::string> tm_mad = "qcow2";
  std::optional<std::string> free_mb = "10000";
  std::optional<std::string> safe_dirs;
  std::optional<std::string> ceph_user;  // TEMPLATE/CEPH_USER of a Ceph datastore
  std::optional<std::string> pool_name;  // TEMPLATE/POOL_NAME of a Ceph datastore
  std::string base_path = "/var/lib/one//datastores/1";
  std::string xml() const;
};

// One state directory of the stand-ins, exported to them as KR_ONE_STATE while it lives.
class OneState {
 public:
  OneState();
  ~OneState();
  OneState(const OneState&) = delete;
  OneState& operator=(const OneState&) = delete;

  const std::string& dir() const { return dir_.path(); }

  void put_image(const ImageDoc& image);
  void put_datastore(const DatastoreDoc& datastore);
  void put_vm(const VmDoc& vm);
  void put_host(const HostDoc& host);
  void put_template(const TemplateDoc& templ);
  // Any document of a kind ("image", "datastore", "vm", "host", "template"), as the tool prints it.
  void put_document(const std::string& kind, const std::string& id, const std::string& name, const std::string& xml);
  // What `list -x` of that kind prints instead of the pool of all documents.
  void put_pool_document(const std::string& kind, const std::string& xml);
  bool has_document(const std::string& kind, const std::string& id) const;

  void add_logical_volume(const std::string& vg, const std::string& lv, const std::string& uuid);
  // An RBD image with the id `rbd info` reports, in a pool that lets `user` in; put_rbd_document for
  // any other output. Ceph releases before 13.2 print no id (`prints_id` false).
  void add_rbd_image(const std::string& pool, const std::string& name, const std::string& id,
                     const std::string& user = "libvirt", bool prints_id = true);
  void put_rbd_document(const std::string& pool, const std::string& name, const std::string& xml);
  // The Ceph user may read the pool.
  void allow_rbd_user(const std::string& pool, const std::string& user);

  // The block devices libvirt lists for a domain: (target, source) pairs.
  void put_block_devices(const std::string& domain, const std::vector<std::pair<std::string, std::string>>& devices);

  // The level of the OpenNebula lock on a VM ("1" use ... "4" all), empty when it is not locked.
  std::string vm_lock(const std::string& id) const;
  // Someone else locks the VM.
  void lock_vm(const std::string& id, const std::string& level);
  // What `onevm show ID -x` prints while the VM is locked, instead of its document with a LOCK.
  void put_locked_vm_document(const std::string& id, const std::string& xml);

  // The call (tool name, then its arguments) fails with status 255.
  void refuse(const std::vector<std::string>& call);
  void set_host_down(const std::string& host);

  // Every call of a stand-in since the start or the last forget_calls: the tool's name, then its
  // arguments.
  std::vector<std::vector<std::string>> calls() const;
  void forget_calls();

 private:
  kr_test::TempDir dir_;
};

// Every log record written while it is installed, as a destination receives it, Info records
// included.
class RecordSink : public kr_test::RecordSink {
 public:
  RecordSink() { KrLogStream::global_log_level_ = KrLogLvl::InfoMask; }
};

bool any_contains(const std::vector<std::string>& records, const std::string& piece);
// How many records hold `piece`.
std::size_t count_containing(const std::vector<std::string>& records, const std::string& piece);
std::string joined(const std::vector<std::string>& records);

// A small file system mounted in the test's private namespace while it lives.
class ScratchMount {
 public:
  explicit ScratchMount(const std::string& folder);
  ~ScratchMount();
  ScratchMount(const ScratchMount&) = delete;
  ScratchMount& operator=(const ScratchMount&) = delete;
  bool mounted() const { return mounted_; }
  // Makes it read-only: every write below it fails from then on.
  bool make_read_only() const;

 private:
  std::string folder_;
  bool mounted_ = false;
};

// The names in a folder, sorted.
std::vector<std::string> files_in(const std::string& dir);
// The inode number of a file: a file saved through a rename gets a new one.
ino_t inode_of(const std::string& path);

// Fixture: the stand-ins in place, a fresh state and a record sink per test.
class OneToolsTest : public ::testing::Test {
 protected:
  void SetUp() override;

  std::vector<std::string> errors() const { return sink_->of_level("Error"); }
  // Runs each edit of `file`, which holds `saved` in a folder made read-only: each must fail with
  // "can't save" and why, and leave the file and its folder as they were.
  void expect_failed_saves_keep_the_file(const std::string& file, const std::string& saved,
                                         const std::vector<std::function<int()>>& edits);

  std::unique_ptr<OneState> state_;
  std::unique_ptr<RecordSink> sink_;
  kr_test::TempDir dir_;
};

}  // namespace kr_one_test
