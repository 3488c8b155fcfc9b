// The disks of a VM and their backing chains: real qcow2 and raw images made and read with Debian's
// qemu-img, the VM, host and datastore documents from the OpenNebula stand-ins and libvirt's block
// device list from the virsh stand-in (OpenNebula and libvirt cannot run here). Commands for a
// "remote" node go through the ssh stand-in, which runs them through a second shell on this
// machine as the node's shell would (no sshd runs in these tests; the command line is the one a
// real node receives).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <libxml/parser.h>

#include <gtest/gtest.h>

#include "harness.h"
#include "kr_utils_common.h"
#include "one_tools.h"
#include "opennebula.h"

namespace {

namespace fs = std::filesystem;
namespace one = kr_opennebula_common;
using kr_one_test::any_contains;
using kr_one_test::Attributes;
using kr_one_test::DatastoreDoc;
using kr_one_test::HostDoc;
using kr_one_test::joined;
using kr_one_test::VmDoc;
using Calls = std::vector<std::vector<std::string>>;
using Lines = std::vector<std::string>;

// Runs qemu-img from /usr/bin with the given arguments. A non-zero exit status fails the test and
// shows qemu-img's output.
void qemu_img(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "/usr/bin/qemu-img");
  const auto result = kr_test::run_process(arguments);
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
}

// Every image has a virtual size of 10 MiB.
void make_image(const std::string& path, const std::string& format = "qcow2") {
  qemu_img({"create", "-q", "-f", format, path, "10M"});
}

// A qcow2 overlay on `backing`; unsafe (-u): the backing file is recorded without being opened.
void make_overlay(const std::string& path, const std::string& backing, const std::string& backing_format = "qcow2") {
  qemu_img({"create", "-q", "-u", "-f", "qcow2", "-b", backing, "-F", backing_format, path, "10M"});
}

// Rewrites the backing file name recorded in an existing qcow2 image without opening either file,
// which lets the tests build chains that loop.
void rebase_unsafe(const std::string& path, const std::string& backing) {
  qemu_img({"rebase", "-q", "-u", "-f", "qcow2", "-b", backing, "-F", "qcow2", path});
}

// Resolves symbolic links and doubled slashes. It throws when the file does not exist, so expected
// values are built only from files that are there.
std::string canonical(const std::string& path) { return fs::canonical(path).string(); }

// A device record as one line, to compare whole records.
std::string describe(const one::opennebula_device_info& d) {
  std::ostringstream text;
  text << "tm_mad=" << d.tm_mad << " device_type=" << d.device_type << " source_type=" << d.source_type
       << " persistent=" << d.persistent << " disk_id=" << d.disk_id << " size=" << d.size << " image_id=" << d.image_id
       << " target=" << d.target << " source=" << d.source << " device_file=" << d.device_file << " chain=";
  // Each chain file is bracketed on its own, so file names with blanks stay apart and an empty
  // chain prints nothing after "chain=".
  for (const auto& file : d.backing_chain) text << "[" << file << "]";
  return text.str();
}

Lines describe(const std::vector<one::opennebula_device_info>& devices) {
  Lines lines;
  for (const auto& device : devices) lines.push_back(describe(device));
  return lines;
}

// An expected record in test units, with the size in MiB; line() turns it into the bytes the
// device record holds. The defaults are the values most disks in these tests share.
struct Expected {
  one::TM_MAD_TYPE tm_mad = one::TM_MAD_QCOW2;
  int device_type = 2;
  int source_type = 1;
  bool persistent = false;
  std::string disk_id;
  std::uint64_t size_mb = 40;
  std::string image_id;
  std::string target;
  std::string source;
  std::string device_file;
  Lines chain;

  std::string line() const {
    one::opennebula_device_info d;
    d.tm_mad = tm_mad;
    d.device_type = device_type;
    d.source_type = source_type;
    d.persistent = persistent;
    d.disk_id = disk_id;
    // Shifting by 20 multiplies by 1048576, so the 40 MiB default becomes 41943040 bytes.
    d.size = size_mb << 20;
    d.image_id = image_id;
    d.target = target;
    d.source = source;
    d.device_file = device_file;
    d.backing_chain = chain;
    return describe(d);
  }
};

// Builds the DISK attributes of an image disk. IMAGE_ID is "1" followed by the disk ID, so disk
// "0" has image 10 and disk "3" has image 13, as the expected records show.
Attributes disk(const std::string& disk_id, const std::string& tm_mad, const std::string& type,
                const std::string& source, const std::string& target) {
  return {{"DATASTORE_ID", "1"}, {"DISK_ID", disk_id}, {"DISK_TYPE", "FILE"}, {"IMAGE_ID", "1" + disk_id},
          {"PERSISTENT", "NO"},  {"SIZE", "40"},       {"SOURCE", source},     {"TARGET", target},
          {"TM_MAD", tm_mad},    {"TYPE", type}};
}

// A VM whose files lie in real folders: an image datastore, and a system datastore whose path holds
// a blank (OpenNebula prints it with a doubled slash).
class DisksTest : public kr_one_test::OneToolsTest {
 protected:
  // Every test starts with a system datastore 0 and an image datastore, both pointing at folders
  // under dir_, and with this node as the host of VM 34.
  void SetUp() override {
    OneToolsTest::SetUp();
    node_ = kr_utils_common::get_nodename();
    images_ = dir_ / "images";
    // The blank in the system datastore's folder name makes every path of the VM's disks contain a
    // blank.
    system_ = dir_ / "system ds";
    vm_dir_ = system_ + "/34";
    fs::create_directories(images_);
    fs::create_directories(vm_dir_);
    DatastoreDoc system;
    system.id = "0";
    system.type = "1";
    // The base path is stored with a doubled slash, yet the expected device files and log lines
    // use vm_dir_ with a single one.
    system.base_path = dir_.path() + "//system ds";
    state_->put_datastore(system);
    DatastoreDoc images;
    // The image datastore keeps the DatastoreDoc defaults apart from its base path.
    images.base_path = images_;
    state_->put_datastore(images);
    put_vm_host(node_);
  }

  // Stores host 1, holding VM 34, under the given name. Calling it again with another name moves
  // the VM to that host, as LiveDisksOnAnotherNode does.
  void put_vm_host(const std::string& name) {
    HostDoc host;
    host.id = "1";
    host.name = name;
    host.vms = {"34"};
    state_->put_host(host);
  }

  // The VM of the fixture: a qcow2 overlay on a two-level chain, a persistent raw image, a
  // temporary disk and a CD-ROM.
  void put_standard_vm() {
    // disk.0 is a qcow2 overlay of a file whose name has a blank, which is itself an overlay of
    // base.qcow2, so disk.0's chain has three files.
    make_image(images_ + "/base.qcow2");
    make_overlay(images_ + "/mid with blank.qcow2", images_ + "/base.qcow2");
    make_overlay(vm_dir_ + "/disk.0", images_ + "/mid with blank.qcow2");
    make_image(images_ + "/raw.img", "raw");
    // disk.1 links to the persistent raw image, disk.2 is a raw file of the VM's own, and disk.3
    // links to a plain text file used as the CD-ROM image.
    fs::create_symlink(images_ + "/raw.img", vm_dir_ + "/disk.1");
    make_image(vm_dir_ + "/disk.2", "raw");
    kr_test::write_file(images_ + "/installer.iso", "iso image");
    fs::create_symlink(images_ + "/installer.iso", vm_dir_ + "/disk.3");
    Attributes persistent = disk("1", "qcow2", "FILE", images_ + "/raw.img", "vdb");
    persistent.find("PERSISTENT")->second = "YES";
    VmDoc vm;
    // Disk 2 has no SOURCE, IMAGE_ID or DATASTORE_ID, and its TYPE is fs: it is the temporary
    // disk, with SIZE 1024.
    vm.disks = {disk("0", "qcow2", "FILE", images_ + "/mid with blank.qcow2", "vda"), persistent,
                {{"DISK_ID", "2"}, {"FORMAT", "raw"}, {"SIZE", "1024"}, {"TARGET", "vdc"}, {"TM_MAD", "qcow2"},
                 {"TYPE", "fs"}},
                disk("3", "qcow2", "CDROM", images_ + "/installer.iso", "hda")};
    state_->put_vm(vm);
    state_->put_block_devices("one-34", {{"vda", vm_dir_ + "/disk.0"},
                                         {"vdaa", "/var/lib/one/other vm/disk.0"},  // vda is only its prefix
                                         {"vdb", vm_dir_ + "/disk.1"},
                                         {"vdc", vm_dir_ + "/disk.2"},
                                         {"hda", vm_dir_ + "/disk.3"}});
  }

  // Builds the records expected from put_standard_vm. Offline, the temporary disk vdc is left out
  // and no device file is set. Live, vdc is added with device type 5, no source and no chain, and
  // each record carries its disk.N path. Chains and sources are canonical paths, while device
  // files are the paths as libvirt lists them.
  Lines standard_records(bool live) const {
    const Lines disk0_chain = {canonical(vm_dir_ + "/disk.0"), canonical(images_ + "/mid with blank.qcow2"),
                               canonical(images_ + "/base.qcow2")};
    Lines lines;
    lines.push_back(Expected{one::TM_MAD_QCOW2, 2, 1, false, "0", 40, "10", "vda",
                             canonical(images_ + "/mid with blank.qcow2"), live ? vm_dir_ + "/disk.0" : "", disk0_chain}
                        .line());
    lines.push_back(Expected{one::TM_MAD_QCOW2, 2, 1, true, "1", 40, "11", "vdb", canonical(images_ + "/raw.img"),
                             live ? vm_dir_ + "/disk.1" : "", {canonical(images_ + "/raw.img")}}
                        .line());
    if (live) {
      lines.push_back(
          Expected{one::TM_MAD_QCOW2, 5, 1, false, "2", 1024, "", "vdc", "", vm_dir_ + "/disk.2", {}}.line());
    }
    const std::string iso = canonical(images_ + "/installer.iso");
    lines.push_back(
        Expected{one::TM_MAD_QCOW2, 3, 1, false, "3", 40, "13", "hda", iso, live ? vm_dir_ + "/disk.3" : "", {iso}}
            .line());
    return lines;
  }

  // Keeps, in call order, the recorded calls whose first word is the given program, for example
  // "ssh" or "virsh".
  Calls calls_of(const std::string& tool) const {
    Calls chosen;
    for (const auto& call : state_->calls()) {
      if (call.front() == tool) chosen.push_back(call);
    }
    return chosen;
  }

  std::string node_;
  std::string images_;
  std::string system_;
  std::string vm_dir_;
};

// These are the first five words of every ssh call. Word 5 is root@host and word 6 is the whole
// command line the node runs.
const Lines ssh_prefix = {"ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=30"};

// ---- Backing chains -----------------------------------------------------------------------------

TEST_F(DisksTest, BackingChainsOfRealImages) {
  // Builds two chains, one of them ending in a raw image, plus a file name full of shell
  // characters and a link to the top of the three-image chain.
  make_image(images_ + "/base.qcow2");
  make_image(images_ + "/base.raw", "raw");
  make_overlay(images_ + "/mid.qcow2", images_ + "/base.qcow2");
  make_overlay(images_ + "/top.qcow2", images_ + "/mid.qcow2");
  make_overlay(images_ + "/on raw.qcow2", images_ + "/base.raw", "raw");
  // If a shell read this name, $(touch pwned) would create pwned in the working directory, which
  // is set to dir_ below.
  const std::string odd = images_ + "/it's a \"disk\" $(touch pwned).qcow2";
  make_overlay(odd, images_ + "/on raw.qcow2");
  fs::create_symlink(images_ + "/top.qcow2", images_ + "/link to top");
  struct Case {
    std::string path;
    Lines chain;
  };
  const std::vector<Case> cases = {
      {images_ + "/base.qcow2", {images_ + "/base.qcow2"}},
      {images_ + "/top.qcow2", {images_ + "/top.qcow2", images_ + "/mid.qcow2", images_ + "/base.qcow2"}},
      {images_ + "/link to top", {images_ + "/top.qcow2", images_ + "/mid.qcow2", images_ + "/base.qcow2"}},
      {odd, {odd, images_ + "/on raw.qcow2", images_ + "/base.raw"}},
  };
  // The working directory is dir_ during the loops, so a stray touch would land where the last
  // line looks for it; it is restored afterwards.
  const std::string previous = fs::current_path();
  fs::current_path(dir_.path());
  // Each chain is read locally (empty host) and through ssh to kvm-node-2, each with and without
  // --force-share: 16 runs over the four cases.
  for (const std::string& host : {std::string(), std::string("kvm-node-2")}) {
    for (const bool force_share : {false, true}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " on '" + host + "'" + (force_share ? " with --force-share" : ""));
        // forget_calls comes first so that only this run's calls are counted.
        state_->forget_calls();
        sink_->clear();
        // The chain is appended to, not replaced, so "from before" must stay first.
        Lines chain = {"from before"};
        EXPECT_EQ(one::fill_backing_image_chain(c.path, chain, force_share, host), 0) << joined(sink_->records());
        Lines expected = {"from before"};
        for (const auto& file : c.chain) expected.push_back(canonical(file));
        EXPECT_EQ(chain, expected);
        // The last file added is logged at Info level: base.qcow2 for top.qcow2, base.raw for the
        // odd name.
        EXPECT_TRUE(any_contains(sink_->of_level("Info"), "Adding to backing image chain: " + expected.back()));
        // Through ssh every file is read with readlink and qemu-img on the node.
        EXPECT_EQ(calls_of("ssh").size(), host.empty() ? 0U : 2 * c.chain.size());
        for (const auto& call : calls_of("ssh")) {
          EXPECT_EQ(Lines(call.begin(), call.begin() + 5), ssh_prefix);
          EXPECT_EQ(call[5], "root@" + host);
          // Only the qemu-img calls are checked; they must carry --force-share exactly when
          // force_share is true.
          if (call[6].rfind("/usr/bin/qemu-img", 0) == 0) {
            EXPECT_EQ(call[6].find("--force-share") != std::string::npos, force_share) << call[6];
          }
        }
      }
    }
  }
  fs::current_path(previous);
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

// Naming this node as the host still sends qemu-img through ssh. Yet two files cost only two ssh
// calls, both qemu-img info, because the links are resolved here, whereas kvm-node-2 costs two
// calls per file.
TEST_F(DisksTest, TheNodeNameRunsQemuImgThroughSshAndResolvesLinksHere) {
  make_image(images_ + "/base.qcow2");
  make_overlay(images_ + "/top.qcow2", images_ + "/base.qcow2");
  Lines chain;
  EXPECT_EQ(one::fill_backing_image_chain(images_ + "/top.qcow2", chain, true, node_), 0) << joined(sink_->records());
  EXPECT_EQ(chain, (Lines{canonical(images_ + "/top.qcow2"), canonical(images_ + "/base.qcow2")}));
  const Calls ssh = calls_of("ssh");
  ASSERT_EQ(ssh.size(), 2U);
  for (const auto& call : ssh) {
    EXPECT_EQ(call[6].rfind("/usr/bin/qemu-img info --force-share --output=json -- ", 0), 0U) << call[6];
  }
}

TEST_F(DisksTest, BackingChainsThatCannotBeFollowedToTheirEndAreFailures) {
  // A backing file that is gone.
  make_image(images_ + "/gone.qcow2");
  make_overlay(images_ + "/orphan.qcow2", images_ + "/gone.qcow2");
  // The overlay keeps the name of the removed file as its backing file.
  fs::remove(images_ + "/gone.qcow2");
  // A chain that loops, and an image that is its own backing file.
  make_image(images_ + "/a.qcow2");
  make_overlay(images_ + "/b.qcow2", images_ + "/a.qcow2");
  // After this rebase, a names b and b names a, so following a's chain comes back to a.
  rebase_unsafe(images_ + "/a.qcow2", images_ + "/b.qcow2");
  make_image(images_ + "/self.qcow2");
  // self.qcow2 names itself as its backing file.
  rebase_unsafe(images_ + "/self.qcow2", images_ + "/self.qcow2");
  // An image qemu-img cannot read.
  kr_test::write_file(images_ + "/broken.qcow2", std::string("QFI\xfb\x00\x00\x00\x63", 8) + std::string(504, '\0'));
  make_overlay(images_ + "/on broken.qcow2", images_ + "/broken.qcow2");
  // Every ssh call to kvm-down fails.
  state_->set_host_down("kvm-down");
  struct Case {
    std::string path;
    std::string host;
    Lines chain;
    Lines messages;
  };
  // The chain keeps every file added before the failure. For a.qcow2 read here, a and b are added
  // and the return to a is refused. For on broken.qcow2 on kvm-down, nothing is added because the
  // first readlink already fails.
  const std::vector<Case> cases = {
      // Here the missing backing file is named as it stands and qemu-img cannot open it; through
      // ssh, readlink -e already fails for it.
      {images_ + "/orphan.qcow2", "", {images_ + "/orphan.qcow2", images_ + "/gone.qcow2"},
       {": can't read the image information of: " + images_ + "/gone.qcow2",
        "Command output: qemu-img: Could not open '" + images_ + "/gone.qcow2': Could not open '" + images_ +
            "/gone.qcow2': No such file or directory"}},
      {images_ + "/orphan.qcow2", "kvm-node-2", {images_ + "/orphan.qcow2"},
       {": can't read link for file" + images_ + "/gone.qcow2"}},
      {images_ + "/a.qcow2", "", {images_ + "/a.qcow2", images_ + "/b.qcow2"},
       {": the backing chain of " + images_ + "/a.qcow2 loops at: " + images_ + "/a.qcow2"}},
      {images_ + "/self.qcow2", "kvm-node-2", {images_ + "/self.qcow2"}, {" loops at: " + images_ + "/self.qcow2"}},
      {images_ + "/on broken.qcow2", "", {images_ + "/on broken.qcow2", images_ + "/broken.qcow2"},
       {": can't read the image information of: " + images_ + "/broken.qcow2",
        "Command was: /usr/bin/qemu-img info --output=json -- '" + images_ + "/broken.qcow2'",
        "Command output: qemu-img: Could not open '" + images_ + "/broken.qcow2': Unsupported qcow2 version 99"}},
      {images_ + "/on broken.qcow2", "kvm-down", {}, {": can't read link for file" + images_ + "/on broken.qcow2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " on '" + c.host + "'");
    sink_->clear();
    Lines chain;
    // Every case returns 1, and besides the case's own messages a record names
    // fill_backing_image_chain.
    EXPECT_EQ(one::fill_backing_image_chain(c.path, chain, false, c.host), 1);
    EXPECT_EQ(chain, c.chain);
    for (const auto& message : c.messages) EXPECT_TRUE(any_contains(errors(), message)) << joined(errors());
    EXPECT_TRUE(any_contains(errors(), "fill_backing_image_chain(")) << joined(errors());
  }
}

TEST_F(DisksTest, AChainDeeperThanTheBoundIsRefused) {
  // One overlay made by qemu-img, copied for every level with the backing name in its header
  // changed: names of one length, so that only the name's bytes differ.
  const std::size_t bound = one::max_backing_chain_length;
  // Names like level007.qcow2 all have one length, so putting one in place of another in the
  // header moves no other byte.
  auto level = [](std::size_t n) {
    char name[32];
    std::snprintf(name, sizeof name, "level%03zu.qcow2", n);
    return std::string(name);
  };
  make_image(images_ + "/" + level(0));
  // The overlay records level000.qcow2 by a relative name, which qemu-img resolves in the
  // overlay's own folder.
  qemu_img({"create", "-q", "-u", "-f", "qcow2", "-b", level(0), "-F", "qcow2", images_ + "/overlay", "10M"});
  const std::string overlay = kr_test::read_file(images_ + "/overlay");
  const auto name_at = overlay.find(level(0));
  ASSERT_NE(name_at, std::string::npos);
  // level(n) is backed by level(n - 1) for n from 1 to bound, so level(bound) heads a chain of
  // bound + 1 files ending in the real image level000.
  for (std::size_t n = 1; n <= bound; ++n) {
    std::string copy = overlay;
    copy.replace(name_at, level(0).size(), level(n - 1));
    kr_test::write_file(images_ + "/" + level(n), copy);
  }
  Lines chain;
  EXPECT_EQ(one::fill_backing_image_chain(images_ + "/" + level(bound), chain, false, ""), 1);
  // The first `bound` images were followed, the one after them refused.
  ASSERT_EQ(chain.size(), bound);
  // With a bound of 3, the chain would hold level003, level002 and level001, and level000 would be
  // the one refused.
  EXPECT_EQ(chain.back(), canonical(images_ + "/" + level(1)));
  EXPECT_TRUE(any_contains(errors(), ": the backing chain of " + images_ + "/" + level(bound) + " is longer than " +
                                         std::to_string(bound) + " images"))
      << joined(errors());
}

// ---- Device files from libvirt ------------------------------------------------------------------

TEST_F(DisksTest, DeviceFileOfATarget) {
  // vdaa comes before vda, so a prefix match would pick the wrong file. hda's source is "-".
  state_->put_block_devices("one-34", {{"vdaa", "/other/disk"},
                                       {"vda", "/var/lib/one/datastores/0/34/disk with blank.0"},
                                       {"hda", "-"}});
  struct Case {
    std::string host;
    Lines virsh;
  };
  // This node calls virsh with no connection URI. Any other name, the empty one included, goes
  // through a qemu+ssh URI to root on that host, with -q both before and after it.
  const std::vector<Case> cases = {
      {node_, {"virsh", "domblklist", "one-34"}},
      {"kvm-node-2", {"virsh", "-q", "-c", "qemu+ssh://root@kvm-node-2/system?no_tty=1", "-q", "domblklist", "one-34"}},
      // An empty host is not this node.
      {"", {"virsh", "-q", "-c", "qemu+ssh://root@/system?no_tty=1", "-q", "domblklist", "one-34"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    state_->forget_calls();
    sink_->clear();
    one::opennebula_device_info device;
    device.target = "vda";
    device.tm_mad = one::TM_MAD_QCOW2;
    // The device file is the listed path unchanged, blank included, and it is logged at Info level
    // with the driver and target.
    ASSERT_EQ(one::get_target_device_path(c.host, "one-34", device), 0) << joined(sink_->records());
    EXPECT_EQ(device.device_file, "/var/lib/one/datastores/0/34/disk with blank.0");
    EXPECT_EQ(state_->calls(), Calls{c.virsh});
    EXPECT_TRUE(any_contains(sink_->of_level("Info"), "A VM device found, TM_MAD: qcow2, target: vda, device file: "
                                                      "/var/lib/one/datastores/0/34/disk with blank.0"));
  }
}

// On every failure the call returns 1 and leaves device_file as it was ("kept").
TEST_F(DisksTest, DeviceFileFailures) {
  const kr_test::TempDir marker_dir;
  state_->put_block_devices("one-34", {{"vdaa", "/other/disk"}});
  state_->set_host_down("kvm-down");
  struct Case {
    std::string host;
    std::string domain;
    Lines messages;
    bool runs_virsh;
  };
  // vda is missing from one-34's list, one-99 is not a domain, and kvm-down cannot be reached. The
  // last host name holds '?' and '=' and is rejected before virsh runs, so no call is recorded.
  const std::vector<Case> cases = {
      {node_, "one-34",
       {": unable to get source path for device: vda",
        "Probably the following command failed: LANG=C /usr/bin/virsh domblklist 'one-34'",
        "Please make sure that all configurations settings from Korvane module instruction have been performed"},
       true},
      {node_, "one-99",
       {": can't get domblklist for vda", "Command was: LANG=C /usr/bin/virsh domblklist 'one-99'",
        "Command output: error: failed to get domain 'one-99'"},
       true},
      {"kvm-down", "one-34", {": can't get domblklist for vda", "error: failed to connect to the hypervisor"}, true},
      // A host name that is no host name never reaches libvirt's URI, whose parameters can name commands.
      {"node?command=touch " + marker_dir.path() + "/pwned", "one-34", {": invalid host name: \"node?command="}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.domain);
    state_->forget_calls();
    sink_->clear();
    one::opennebula_device_info device;
    device.target = "vda";
    device.device_file = "kept";
    EXPECT_EQ(one::get_target_device_path(c.host, c.domain, device), 1);
    EXPECT_EQ(device.device_file, "kept");
    for (const auto& message : c.messages) EXPECT_TRUE(any_contains(errors(), message)) << joined(errors());
    EXPECT_EQ(state_->calls().size(), c.runs_virsh ? 1U : 0U);
  }
  // The marker is absent only if the host name never reached a command.
  EXPECT_FALSE(fs::exists(marker_dir / "pwned"));
}

TEST_F(DisksTest, TheDomainReachesVirshAsOneWord) {
  // The quote and semicolons would run touch pwned if the domain were pasted into a shell line.
  // The working directory is dir_ so that the last line can check.
  const std::string domain = "one-34'; touch pwned; '";
  state_->put_block_devices(domain, {{"vda", "/disk.0"}});
  const std::string previous = fs::current_path();
  fs::current_path(dir_.path());
  one::opennebula_device_info device;
  device.target = "vda";
  const int result = one::get_target_device_path(node_, domain, device);
  fs::current_path(previous);
  EXPECT_EQ(result, 0) << joined(sink_->records());
  EXPECT_EQ(device.device_file, "/disk.0");
  // virsh receives the domain as one word, quotes included.
  EXPECT_EQ(state_->calls(), (Calls{{"virsh", "domblklist", domain}}));
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

// ---- Temporary disk facts -----------------------------------------------------------------------

TEST(TemporaryDisk, FactsOfADiskElement) {
  // The first DISK is a full temporary disk with SIZE written in hex, the second has only a SIZE,
  // and the NIC holds a DISK_ID but is not a DISK.
  const std::string text =
      "<VM><DISK><DISK_ID>2</DISK_ID><SIZE>0x10</SIZE><TARGET>vdc</TARGET><TYPE>fs</TYPE></DISK>"
      "<DISK><SIZE>1</SIZE></DISK><NIC><DISK_ID>9</DISK_ID></NIC></VM>";
  // Parses with libxml2 directly, with no fixture and no stored documents; the document is freed
  // at the end.
  xmlDoc* doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, 0);
  ASSERT_NE(doc, nullptr);
  xmlNode* root = xmlDocGetRootElement(doc);
  xmlNode* first = xmlFirstElementChild(root);
  xmlNode* second = xmlNextElementSibling(first);
  xmlNode* nic = xmlNextElementSibling(second);

  // A local sink catches the log records of this fixture-less test.
  const kr_one_test::RecordSink sink;
  one::opennebula_device_info device;
  EXPECT_EQ(one::get_temporary_disk_info(doc, first, device), 0);
  EXPECT_EQ(device.disk_id, "2");
  // 0x10 is 16 MiB, kept in bytes: 16 << 20 = 16777216.
  EXPECT_EQ(device.size, std::uint64_t{16} << 20);  // sizes read with automatic base
  EXPECT_EQ(device.target, "vdc");

  one::opennebula_device_info empty;
  // A DISK without DISK_ID fails.
  EXPECT_EQ(one::get_temporary_disk_info(doc, second, empty), 1);
  EXPECT_TRUE(any_contains(sink.of_level("Error"), ": got empty disk_id string"));
  one::opennebula_device_info other;
  // A NIC node is refused by its name, and its DISK_ID 9 is not taken.
  EXPECT_EQ(one::get_temporary_disk_info(doc, nic, other), 1);
  EXPECT_EQ(other.disk_id, "");
  EXPECT_TRUE(any_contains(sink.of_level("Error"), ": wrong XML node, expected 'DISK' info"));
  xmlFreeDoc(doc);
}

// ---- All disks of a VM --------------------------------------------------------------------------

TEST_F(DisksTest, OfflineDisksFromTheVmsDirectory) {
  put_standard_vm();
  // devices starts with one default record. load_VM_devices appends after it, which the expected
  // list mirrors by putting a default record first.
  std::vector<one::opennebula_device_info> devices(1);
  // The fourth argument false takes the offline path, which reads the VM's disk.N files and runs
  // no virsh.
  ASSERT_EQ(one::load_VM_devices("34", devices, false, false, false), 0) << joined(sink_->records());
  Lines expected = standard_records(false);
  expected.insert(expected.begin(), describe(one::opennebula_device_info()));
  EXPECT_EQ(describe(devices), expected);
  const Lines infos = sink_->of_level("Info");
  EXPECT_TRUE(any_contains(infos, "The found disk is temporary (type: fs) - it won't be added to the backup"));
  EXPECT_TRUE(any_contains(infos, "The disk is persistent, source: : " + canonical(images_ + "/raw.img")));
  EXPECT_TRUE(any_contains(infos, "VM disk path: " + vm_dir_));
  EXPECT_TRUE(any_contains(infos, "Disk found: " + vm_dir_ + "/disk.0"));
  EXPECT_TRUE(calls_of("virsh").empty());
  EXPECT_TRUE(calls_of("ssh").empty());  // the VM's host is this node
}

TEST_F(DisksTest, LiveDisksFromLibvirtOnThisNode) {
  put_standard_vm();
  std::vector<one::opennebula_device_info> devices;
  // With the fourth argument true, device files come from virsh domblklist, one call per disk
  // read: vda, vdb, vdc and hda make four. With the third argument true, the qemu-img calls carry
  // --force-share.
  ASSERT_EQ(one::load_VM_devices("34", devices, true, true, false), 0) << joined(sink_->records());
  EXPECT_EQ(describe(devices), standard_records(true));
  EXPECT_FALSE(any_contains(sink_->of_level("Info"), "The found disk is temporary"));
  EXPECT_EQ(calls_of("virsh").size(), 4U);
  for (const auto& call : calls_of("virsh")) EXPECT_EQ(call, (Lines{"virsh", "domblklist", "one-34"}));
  // qemu-img runs through ssh even on this node, with --force-share on a running VM's images.
  const Calls ssh = calls_of("ssh");
  ASSERT_FALSE(ssh.empty());
  for (const auto& call : ssh) {
    EXPECT_EQ(call[5], "root@" + node_);
    EXPECT_EQ(call[6].rfind("/usr/bin/qemu-img info --force-share ", 0), 0U) << call[6];
  }
}

TEST_F(DisksTest, LiveDisksOnAnotherNode) {
  put_standard_vm();
  // Moves VM 34 to kvm-node-2, so both virsh and ssh go there.
  put_vm_host("kvm-node-2");
  std::vector<one::opennebula_device_info> devices;
  ASSERT_EQ(one::load_VM_devices("34", devices, false, true, false), 0) << joined(sink_->records());
  EXPECT_EQ(describe(devices), standard_records(true));
  // Each virsh call uses the qemu+ssh URI of kvm-node-2.
  for (const auto& call : calls_of("virsh")) {
    EXPECT_EQ(call, (Lines{"virsh", "-q", "-c", "qemu+ssh://root@kvm-node-2/system?no_tty=1", "-q", "domblklist",
                           "one-34"}));
  }
  for (const auto& call : calls_of("ssh")) EXPECT_EQ(call[5], "root@kvm-node-2");
  EXPECT_EQ(calls_of("ssh").size(), 2U * 5U);  // readlink and qemu-img for disk.0 (3 files), disk.1 and disk.3
}

// The shared and ssh mixed set-up: the image datastore is not mounted on the VM's node, so the
// disks' SOURCE files are not here, while the VM's own disk files are. The disks are read from
// those, and SOURCE is kept as OpenNebula names it.
TEST_F(DisksTest, DisksWhoseImageDatastoreIsNotMountedHere) {
  // Only the VM's own disk files exist; the SOURCE paths under /var/lib/one are never created.
  make_image(vm_dir_ + "/disk.0");
  make_image(vm_dir_ + "/disk.1", "raw");
  // The doubled slash is kept verbatim in the expected sources.
  const std::string unmounted = "/var/lib/one//datastores/1/";
  Attributes qcow2 = disk("0", "qcow2", "FILE", unmounted + "0c7c5a3e8b1f2d4e", "vda");
  Attributes shared = disk("1", "shared", "FILE", unmounted + "9d2e6f0a41b3c5d7", "vdb");
  shared.find("PERSISTENT")->second = "YES";
  VmDoc vm;
  vm.disks = {qcow2, shared};
  state_->put_vm(vm);
  state_->put_block_devices("one-34", {{"vda", vm_dir_ + "/disk.0"}, {"vdb", vm_dir_ + "/disk.1"}});
  const std::string disk0 = canonical(vm_dir_ + "/disk.0");
  const std::string disk1 = canonical(vm_dir_ + "/disk.1");
  // Both passes give the same one-file chains and differ only in the device file. No error is
  // logged although the SOURCE files are missing.
  for (const bool live : {false, true}) {
    SCOPED_TRACE(live ? "live" : "offline");
    sink_->clear();
    std::vector<one::opennebula_device_info> devices;
    ASSERT_EQ(one::load_VM_devices("34", devices, false, live, false), 0) << joined(sink_->records());
    const Lines expected = {
        Expected{one::TM_MAD_QCOW2, 2, 1, false, "0", 40, "10", "vda", unmounted + "0c7c5a3e8b1f2d4e",
                 live ? vm_dir_ + "/disk.0" : "", {disk0}}
            .line(),
        Expected{one::TM_MAD_SHARED, 2, 1, true, "1", 40, "11", "vdb", unmounted + "9d2e6f0a41b3c5d7",
                 live ? vm_dir_ + "/disk.1" : "", {disk1}}
            .line(),
    };
    EXPECT_EQ(describe(devices), expected);
    EXPECT_TRUE(errors().empty()) << joined(errors());
  }
}

TEST_F(DisksTest, LvmAndCephDisks) {
  // dev holds plain files laid out as volume groups and logical volumes, so no LVM is needed.
  const std::string dev = dir_ / "dev";
  fs::create_directories(dev + "/vg-one-0");
  fs::create_directories(dev + "/vg-one-1");
  kr_test::write_file(dev + "/vg-one-0/lv-one-34-0", "system LV");
  kr_test::write_file(dev + "/vg-one-1/lv-one-9", "image LV");
  kr_test::write_file(dev + "/vg-one-0/lv-one-34-1", "system LV of an lvm_lvm disk");
  // disk.0 and disk.1 link to the system LVs of the fs_lvm and lvm_lvm disks.
  fs::create_symlink(dev + "/vg-one-0/lv-one-34-0", vm_dir_ + "/disk.0");
  fs::create_symlink(dev + "/vg-one-0/lv-one-34-1", vm_dir_ + "/disk.1");
  // Both LVM disks name the image LV as SOURCE and have DISK_TYPE BLOCK.
  Attributes fs_lvm = disk("0", "fs_lvm", "BLOCK", dev + "/vg-one-1/lv-one-9", "vda");
  fs_lvm.find("DISK_TYPE")->second = "BLOCK";
  Attributes lvm_lvm = disk("1", "lvm_lvm", "BLOCK", dev + "/vg-one-1/lv-one-9", "vdb");
  lvm_lvm.find("DISK_TYPE")->second = "BLOCK";
  // A Ceph SOURCE is a pool and image name rather than a path.
  Attributes ceph = disk("2", "ceph", "RBD", "one/one-7", "vdc");
  ceph.find("DISK_TYPE")->second = "RBD";
  Attributes ceph_persistent = disk("3", "ceph", "RBD", "one/one-8", "vdd");
  ceph_persistent.find("DISK_TYPE")->second = "RBD";
  ceph_persistent.find("PERSISTENT")->second = "YES";
  VmDoc vm;
  vm.disks = {fs_lvm, lvm_lvm, ceph, ceph_persistent};
  state_->put_vm(vm);
  // In this list vda is the LV path itself rather than disk.0, and vdc is the name of the VM's
  // copy.
  state_->put_block_devices("one-34", {{"vda", dev + "/vg-one-0/lv-one-34-0"},
                                       {"vdb", vm_dir_ + "/disk.1"},
                                       {"vdc", "one/one-7-34-2"},
                                       {"vdd", "one/one-8"}});
  const std::string image_lv = dev + "/vg-one-1/lv-one-9";
  const std::string lv0 = canonical(dev + "/vg-one-0/lv-one-34-0");
  const std::string lv1 = canonical(dev + "/vg-one-0/lv-one-34-1");

  std::vector<one::opennebula_device_info> offline;
  // The offline pass allows Ceph through the fifth argument. The chain of disk 2 is
  // one/one-7-34-2: SOURCE one/one-7, then VM 34 and DISK_ID 2.
  ASSERT_EQ(one::load_VM_devices("34", offline, false, false, true), 0) << joined(sink_->records());
  const Lines expected_offline = {
      // fs_lvm: the link of disk.N, then SOURCE, in the order of DISK_ID and SOURCE in the DISK.
      Expected{one::TM_MAD_FS_LVM, 2, 2, false, "0", 40, "10", "vda", image_lv, image_lv, {lv0, image_lv}}.line(),
      Expected{one::TM_MAD_LVM_LVM, 2, 2, false, "1", 40, "11", "vdb", image_lv, "", {lv1}}.line(),
      // Ceph: a non-persistent disk is the VM's own copy of the image.
      Expected{one::TM_MAD_CEPH, 2, 4, false, "2", 40, "12", "vdc", "one/one-7", "", {"one/one-7-34-2"}}.line(),
      Expected{one::TM_MAD_CEPH, 2, 4, true, "3", 40, "13", "vdd", "one/one-8", "", {"one/one-8"}}.line(),
  };
  EXPECT_EQ(describe(offline), expected_offline);
  EXPECT_TRUE(any_contains(sink_->of_level("Info"), "LVM disk found: " + vm_dir_ + "/disk.0"));

  std::vector<one::opennebula_device_info> live;
  // In the live pass, as the list below expects, the fs_lvm disk gets no device file and no chain,
  // while the others take the names libvirt lists.
  ASSERT_EQ(one::load_VM_devices("34", live, false, true, true), 0) << joined(sink_->records());
  const Lines expected_live = {
      Expected{one::TM_MAD_FS_LVM, 2, 2, false, "0", 40, "10", "vda", image_lv, "", {}}.line(),
      Expected{one::TM_MAD_LVM_LVM, 2, 2, false, "1", 40, "11", "vdb", image_lv, vm_dir_ + "/disk.1", {lv1}}.line(),
      Expected{one::TM_MAD_CEPH, 2, 4, false, "2", 40, "12", "vdc", "one/one-7", "one/one-7-34-2", {"one/one-7-34-2"}}
          .line(),
      Expected{one::TM_MAD_CEPH, 2, 4, true, "3", 40, "13", "vdd", "one/one-8", "one/one-8", {"one/one-8"}}.line(),
  };
  EXPECT_EQ(describe(live), expected_live);
}

TEST_F(DisksTest, DisksThatCannotBeBackedUp) {
  make_image(vm_dir_ + "/disk.0");
  make_image(vm_dir_ + "/disk.5");
  const Attributes good = disk("0", "qcow2", "FILE", vm_dir_ + "/disk.0", "vda");
  // Copies the good disk, replaces one attribute (or removes it for nullopt), and renumbers it as
  // disk 5, whose disk.5 file exists, so only the changed attribute can fail.
  auto with = [&good](const std::string& key, const std::optional<std::string>& value) {
    Attributes changed = good;
    changed.erase(key);
    if (value) changed.emplace(key, *value);
    changed.find("DISK_ID")->second = "5";
    return changed;
  };
  // Neither has DISK_ID or TM_MAD; the second also has a SOURCE.
  Attributes only_target = {{"TARGET", "vdf"}, {"TYPE", "FILE"}};
  Attributes source_and_target = {{"SOURCE", "/x"}, {"TARGET", "vdf"}, {"TYPE", "FILE"}};
  struct Case {
    std::string label;
    Attributes bad;
    bool rbd_ok;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"ssh driver", with("TM_MAD", "ssh"), true, ": kr_module_vorsk_vm does not yet support TM_MAD: ssh"},
      {"lvm_thin driver", with("TM_MAD", "lvm_thin"), true,
       ": kr_module_vorsk_vm does not yet support TM_MAD: lvm_thin"},
      {"ceph not allowed", with("TM_MAD", "ceph"), false,
       ": module doesn't support Ceph RADOS block devices: required qemu version at least 2.11"},
      {"unknown driver", with("TM_MAD", "nfs"), true, ": unsupported TM_MAD value: nfs"},
      {"swap", with("TYPE", "swap"), true, ": unsupported type: swap"},
      {"gluster", with("DISK_TYPE", "GLUSTER"), true, ": unsupported disk type: GLUSTER"},
      {"no driver at DISK_ID", with("TM_MAD", std::nullopt), true, ": unsupported TM_MAD type: -1"},
      {"no driver at SOURCE", source_and_target, true, ": unsupported TM_MAD type: -1"},
      {"no driver at TARGET", only_target, true, ": unsupported TM_MAD type:"},
      {"SIZE no number", with("SIZE", "forty"), true, ": stoull"},
      {"a disk file that is gone", [&with] {
         // Renumbered as disk 6, which has no disk.6 file, so qemu-img fails on it.
         Attributes gone = with("SIZE", "40");
         gone.find("DISK_ID")->second = "6";
         return gone;
       }(),
       true, ": can't read the image information of: " + vm_dir_ + "/disk.6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    VmDoc vm;
    // The bad disk sits between two good ones. The first is kept, and loading stops at the bad
    // one, so the third is never added.
    vm.disks = {good, c.bad, good};
    state_->put_vm(vm);
    sink_->clear();
    std::vector<one::opennebula_device_info> devices;
    EXPECT_EQ(one::load_VM_devices("34", devices, false, false, c.rbd_ok), 1);
    ASSERT_EQ(devices.size(), 1U);  // the disk before the failing one stays; the failing one is not added
    EXPECT_EQ(devices[0].target, "vda");
    EXPECT_TRUE(any_contains(errors(), c.message)) << joined(errors());
    // For the disk with only TARGET and TYPE, the record must not carry the -1 of the two cases
    // before it.
    if (c.label == "no driver at TARGET") {
      EXPECT_FALSE(any_contains(errors(), ": unsupported TM_MAD type: -1")) << joined(errors());
    }
  }
}

TEST_F(DisksTest, VmsThatCannotBeRead) {
  // VM 35's output has text before the XML.
  state_->put_document("vm", "35", "noisy", "Ruby warning\n" + VmDoc().xml());
  HostDoc host;
  host.id = "1";
  host.name = node_;
  // The host lists 35, 36 and 99 so that each is found on a host; 77 is on no host.
  host.vms = {"34", "35", "36", "99"};
  state_->put_host(host);
  // VM 36's output is an IMAGE document.
  state_->put_document("vm", "36", "image", "<IMAGE/>");
  struct Case {
    std::string vm;
    Lines messages;
  };
  const std::vector<Case> cases = {
      {"35", {": document not parsed successfully"}},
      {"36", {": document of the wrong type, root node != VM: "}},
      {"99",
       {": can't get info for VM: 99", "Command was: /usr/bin/onevm show '99' -x",
        "Command output: [one.vm.info] Error getting vm [99]."}},
      {"77", {": can't get the hostname where VM resides"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vm);
    sink_->clear();
    std::vector<one::opennebula_device_info> devices;
    EXPECT_EQ(one::load_VM_devices(c.vm, devices, false, false, false), 1);
    // On each failure no device is added.
    EXPECT_TRUE(devices.empty());
    for (const auto& message : c.messages) EXPECT_TRUE(any_contains(errors(), message)) << joined(errors());
  }
}

}  // namespace
