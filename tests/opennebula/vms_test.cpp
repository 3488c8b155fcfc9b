// OpenNebula virtual machines and hosts through the onevm, onehost and onedatastore stand-ins
// (OpenNebula cannot run here), with real directories for the VM's place on a system datastore.
// The "remote" host's directory test goes through the ssh stand-in, which runs the command through
// a second shell on this machine as the node's shell would (no sshd runs in these tests; the
// command line is the one a real node receives).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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
using kr_one_test::ImageDoc;
using kr_one_test::joined;
using kr_one_test::VmDoc;
using Calls = std::vector<std::vector<std::string>>;
using Lines = std::vector<std::string>;

// A host registered under its short name; the node itself reports its full name, as real nodes
// often do.
HostDoc host(const std::string& id, const std::string& name, const std::vector<std::string>& vms) {
  // HOSTNAME is always filled, so a test that wants a host whose NAME and HOSTNAME differ in
  // another way overwrites it after the call, as NodeIdOfTheLocalHost does; vms lists the VM IDs
  // of the host's VMS section, which is what get_VM_host searches.
  HostDoc doc;
  doc.id = id;
  doc.name = name;
  doc.vms = vms;
  doc.hostname = name + ".example.org";
  return doc;
}

// The name is derived from the ID, e.g. ID "100" gives "ds-100"; the type goes in as text, and the
// path tests use "1" for the datastores that may hold a VM's directory and "0" or "2" for those
// that may not.
DatastoreDoc datastore(const std::string& id, const std::string& type, const std::string& base_path) {
  DatastoreDoc doc;
  doc.id = id;
  doc.name = "ds-" + id;
  doc.type = type;
  doc.base_path = base_path;
  return doc;
}

// Every test starts from VM 34 with two disks, VM 0 named first, and two hosts, where host 0 lists
// VM 7 and host 1 lists VMs 0 and 34.
class VmsTest : public kr_one_test::OneToolsTest {
 protected:
  // The base SetUp runs first because state_, sink_ and dir_, used here without being declared,
  // are inherited from OneToolsTest.
  void SetUp() override {
    OneToolsTest::SetUp();
    VmDoc vm;
    // The targets vda and vdb carry DISK_IDs 0 and 1, and the sources keep a doubled slash, which
    // the queries must return unchanged.
    vm.disks = {kr_one_test::vm_disk("0", "7", "vda", "/var/lib/one//datastores/1/f0e1"),
                kr_one_test::vm_disk("1", "8", "vdb", "/var/lib/one//datastores/1/a2b3")};
    // A later put_vm with the same ID replaces this document, which the tests below rely on when
    // they store a changed VmDoc for VM 34.
    state_->put_vm(vm);
    // VM 0 runs on the host with ID 1: a host whose own ID is 0 must not be taken for its host.
    VmDoc first;
    first.id = "0";
    first.name = "first";
    first.deploy_id = "one-0";
    state_->put_vm(first);
    // Host 1's VMS lists 0 and 34, so both get_VM_host("0") and get_VM_workplace("34") must answer
    // kvm-node-2.
    state_->put_host(host("0", "kvm-node-1", {"7"}));
    state_->put_host(host("1", "kvm-node-2", {"0", "34"}));
  }
};

// ---- Queries of one VM --------------------------------------------------------------------------

TEST_F(VmsTest, QueriesOfOneVm) {
  // STATE and LCM_STATE of the default VmDoc are read as integers, and both are 3 here.
  one::opennebula_vm_state state;
  EXPECT_EQ(one::get_VM_state("34", state), 0);
  EXPECT_EQ(state.state, 3);
  EXPECT_EQ(state.lcm_state, 3);

  std::string host;
  std::string domain;
  // The host comes from the host whose VMS list holds 34, and the domain comes from the VM's own
  // document.
  EXPECT_EQ(one::get_VM_workplace("34", host, domain), 0);
  EXPECT_EQ(host, "kvm-node-2");
  EXPECT_EQ(domain, "one-34");
  EXPECT_EQ(one::get_VM_host("0", host), 0);
  EXPECT_EQ(host, "kvm-node-2");

  std::string id;
  // The lookup goes by name, and the result is the VM's ID as text.
  EXPECT_EQ(one::get_vm_id_by_name("web", id), 0);
  EXPECT_EQ(id, "34");

  int disk_id = -1;
  // The disk is matched by TARGET: vdb is the second disk, whose DISK_ID is 1.
  EXPECT_EQ(one::get_VM_diskID("34", "vdb", disk_id), 0);
  EXPECT_EQ(disk_id, 1);
  std::string source;
  // This query accepts the VM's name as well as its ID; vda gives DISK_ID 0 and the SOURCE
  // unchanged, doubled slash included.
  EXPECT_EQ(one::get_disk_id_and_source("web", "vda", disk_id, source), 0);
  EXPECT_EQ(disk_id, 0);
  EXPECT_EQ(source, "/var/lib/one//datastores/1/f0e1");

  std::string mac;
  EXPECT_EQ(one::get_eth0_mac_addr("34", mac), 0);
  EXPECT_EQ(mac, "02:00:0a:00:00:22");
  EXPECT_TRUE(errors().empty()) << joined(errors());

  // CONTEXT has a TARGET and a DISK_ID too, but it is no disk.
  disk_id = -1;
  source = "kept";
  // Both calls return 1 and leave their outputs as they were, and sink_ records nothing, so a
  // target that is not found is not logged at any level.
  EXPECT_EQ(one::get_VM_diskID("34", "hdb", disk_id), 1);
  EXPECT_EQ(one::get_disk_id_and_source("34", "hdb", disk_id, source), 1);
  EXPECT_EQ(disk_id, -1);
  EXPECT_EQ(source, "kept");
  EXPECT_TRUE(sink_->records().empty()) << joined(sink_->records());
  // Only the first call is checked: get_VM_state asked onevm for the XML form of that single VM,
  // with the ID as one argument.
  EXPECT_EQ(state_->calls().front(), (Lines{"onevm", "show", "34", "-x"}));
}

// Each case drops one of the two state elements: a missing STATE fails the call, while a missing
// LCM_STATE is only logged, and either missing value is set to -1.
TEST_F(VmsTest, StateNeedsStateAndReportsAMissingLcmState) {
  struct Case {
    std::optional<std::string> state;
    std::optional<std::string> lcm_state;
    int result;
    int expected_state;
    int expected_lcm_state;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"8", std::nullopt, 0, 8, -1, ": VM lcm_state wasn't found in XML"},
      {std::nullopt, "3", 1, -1, 3, ": VM state wasn't found in XML"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    VmDoc vm;
    vm.state = c.state;
    vm.lcm_state = c.lcm_state;
    state_->put_vm(vm);
    sink_->clear();
    one::opennebula_vm_state state{5, 6};  // values of an earlier call are not this VM's
    EXPECT_EQ(one::get_VM_state("34", state), c.result);
    EXPECT_EQ(state.state, c.expected_state);
    EXPECT_EQ(state.lcm_state, c.expected_lcm_state);
    // The expected text joins the signature and the case's message, so the check also fixes which
    // function reports the missing element.
    EXPECT_TRUE(any_contains(errors(), "get_VM_state(const std::string&, opennebula_vm_state&)" +
                                           c.message))
        << joined(errors());
  }
}

// Six VM queries each meet three failures: an ID onevm does not know, output that is no XML
// document, and XML whose root is IMAGE. Every call must return 1 and log its own set of messages.
TEST_F(VmsTest, FailuresOfTheVmQueries) {
  // A warning line before the XML makes the whole output unparsable for every query, as the
  // unparsable expectations show.
  state_->put_document("vm", "40", "noisy", "Ruby warning: something\n" + VmDoc().xml());
  state_->put_document("vm", "41", "image", "<IMAGE><ID>41</ID></IMAGE>");
  const std::string missing_output = "[one.vm.info] Error getting vm [99].";
  struct Query {
    std::string name;
    std::function<int(const std::string&)> call;
    Lines missing;      // records for VM 99, which OpenNebula does not know
    Lines unparsable;   // for VM 40, whose output is no document
    Lines wrong_root;   // for VM 41, whose document is an image's
  };
  const std::vector<Query> queries = {
      {"get_VM_state",
       [](const std::string& vm) {
         one::opennebula_vm_state state;
         return one::get_VM_state(vm, state);
       },
       {": command /usr/bin/onevm show '99' -x", "Error: " + missing_output},
       {": document not parsed successfully"},
       {": document of the wrong type, root node != VM"}},
      {"get_VM_workplace",
       [](const std::string& vm) {
         std::string host, domain;
         return one::get_VM_workplace(vm, host, domain);
       },
       {": command /usr/bin/onevm show '99' -x", "Error: " + missing_output},
       {": document not parsed successfully"},
       {": document of the wrong type, root node != VM"}},
      {"get_vm_id_by_name",
       [](const std::string& vm) {
         std::string id;
         return one::get_vm_id_by_name(vm, id);
       },
       {": the following command failed: /usr/bin/onevm show '99' -x", "Command output: " + missing_output},
       {": document not parsed successfully"},
       {": document of the wrong type, root node != VM"}},
      {"get_VM_diskID",
       [](const std::string& vm) {
         int disk_id = 0;
         return one::get_VM_diskID(vm, "vda", disk_id);
       },
       {": command /usr/bin/onevm show '99' -x", "Command output: " + missing_output},
       {": document not parsed successfully"},
       {": document of the wrong type, root node != VM"}},
      {"get_disk_id_and_source",
       [](const std::string& vm) {
         int disk_id = 0;
         std::string source;
         return one::get_disk_id_and_source(vm, "vda", disk_id, source);
       },
       {": can't get info for VM: 99", "Command was: /usr/bin/onevm show '99' -x", "Command output: " + missing_output},
       {"parse_xml_document(const std::string&, xmlDoc*&): XML document not parsed successfully",
        ": can't parse xml data"},
       {": document of the wrong type, root node != VM"}},
      {"get_eth0_mac_addr",
       [](const std::string& vm) {
         std::string mac;
         return one::get_eth0_mac_addr(vm, mac);
       },
       {": can't get info for VM: 99", "Command was: /usr/bin/onevm show '99' -x", "Command output: " + missing_output},
       {"parse_xml_document(const std::string&, xmlDoc*&): XML document not parsed successfully"},
       {"get_eth0_mac_addr(const std::string&, std::string&): document of the wrong type, root node != VM: "}},
  };
  for (const auto& query : queries) {
    for (const auto& [vm, messages] : std::vector<std::pair<std::string, Lines>>{
             {"99", query.missing}, {"40", query.unparsable}, {"41", query.wrong_root}}) {
      SCOPED_TRACE(query.name + " of VM " + vm);
      sink_->clear();
      EXPECT_EQ(query.call(vm), 1);
      for (const auto& message : messages) EXPECT_TRUE(any_contains(errors(), message)) << joined(errors());
      // Only for the unknown VM must a record also name the query by the start of its signature,
      // e.g. "get_VM_state(".
      if (vm == "99") {
        EXPECT_TRUE(any_contains(errors(), query.name + "(")) << joined(errors());
      }
    }
  }
}

// vda has an empty DISK_ID but a SOURCE, and vdb has the reverse; either empty value makes
// get_disk_id_and_source return 1 with its own message.
TEST_F(VmsTest, DiskIdAndSourceRefuseEmptyValues) {
  VmDoc vm;
  vm.disks = {{{"DISK_ID", ""}, {"SOURCE", "/a"}, {"TARGET", "vda"}},
              {{"DISK_ID", "1"}, {"SOURCE", ""}, {"TARGET", "vdb"}}};
  state_->put_vm(vm);
  struct Case {
    std::string target;
    std::string message;
  };
  for (const Case& c : {Case{"vda", ": got empty disk ID"}, Case{"vdb", ": got empty disk source"}}) {
    sink_->clear();
    int disk_id = -1;
    std::string source;
    EXPECT_EQ(one::get_disk_id_and_source("34", c.target, disk_id, source), 1);
    EXPECT_TRUE(any_contains(errors(), c.message)) << joined(errors());
  }
}

// A name made of quotes, a semicolon and command substitutions must reach onevm as a single
// argument in each of the four calls, and neither file that a shell running the substitutions
// would create may appear.
TEST_F(VmsTest, NamesReachOnevmAsOneWord) {
  VmDoc vm;
  vm.id = "50";
  vm.name = "it's \"mine\"; $(touch pwned) `touch pwned2`";
  state_->put_vm(vm);
  const std::string previous = fs::current_path();
  // The working directory moves into dir_ so that a stray touch would create its file where the
  // checks look; it is restored right after the four calls.
  fs::current_path(dir_.path());
  std::string id;
  std::string mac;
  const int by_name = one::get_vm_id_by_name(vm.name, id);
  const int mac_result = one::get_eth0_mac_addr(vm.name, mac);
  const bool exists = one::does_VM_id_exist(vm.name);
  const int terminated = one::terminate_vm(vm.name);
  fs::current_path(previous);
  EXPECT_EQ(by_name, 0);
  EXPECT_EQ(id, "50");
  EXPECT_EQ(mac_result, 0);
  EXPECT_TRUE(exists);
  EXPECT_EQ(terminated, 0);
  // does_VM_id_exist asks without -x, and terminate_vm removes the document, as the last check
  // shows.
  const Calls expected = {{"onevm", "show", vm.name, "-x"},
                          {"onevm", "show", vm.name, "-x"},
                          {"onevm", "show", vm.name},
                          {"onevm", "terminate", vm.name}};
  EXPECT_EQ(state_->calls(), expected);
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
  EXPECT_FALSE(fs::exists(dir_ / "pwned2"));
  EXPECT_FALSE(state_->has_document("vm", "50"));
}

// ---- Hosts ------------------------------------------------------------------------------------

TEST_F(VmsTest, HostOfAVmAndFailuresOfTheHostPool) {
  // For a VM that no host lists, get_VM_host returns 1, keeps its output and logs nothing at all.
  std::string host = "kept";
  EXPECT_EQ(one::get_VM_host("77", host), 1);  // no host lists it
  EXPECT_EQ(host, "kept");
  EXPECT_TRUE(sink_->records().empty());

  struct Case {
    std::optional<std::string> pool;  // none: the listing fails
    Lines messages;
  };
  // The cases run in order against the same state: a pool with the wrong root, then text that is
  // no XML, and then the refused listing.
  const std::vector<Case> cases = {
      {"<VM_POOL/>", {": document of the wrong type, root node != HOST_POOL: "}},
      {"not xml", {"XML document not parsed successfully"}},
      {std::nullopt,  // last: the refusal stays
       {"get_VM_host(const std::string&, std::string&): can't get pool of hosts, command was/usr/bin/onehost list -x",
        "Command output: [onehost] Error: the test refused this call"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.messages.front());
    if (c.pool) {
      state_->put_pool_document("host", *c.pool);
    } else {
      state_->refuse({"onehost", "list", "-x"});
    }
    sink_->clear();
    EXPECT_EQ(one::get_VM_host("34", host), 1);
    for (const auto& message : c.messages) EXPECT_TRUE(any_contains(errors(), message)) << joined(errors());
  }
  // The host listing is still refused here, yet get_VM_workplace has filled the domain before it
  // fails on the host, so the domain is read from the VM document first.
  sink_->clear();
  std::string domain;
  EXPECT_EQ(one::get_VM_workplace("34", host, domain), 1);
  EXPECT_EQ(domain, "one-34");
  EXPECT_TRUE(any_contains(errors(), ": can't get VM hostname"));
}

// The local node's ID is found by comparing each host's template HOSTNAME with this machine's node
// name; the host's NAME plays no part.
TEST_F(VmsTest, NodeIdOfTheLocalHost) {
  const std::string node = kr_utils_common::get_nodename();
  std::string id = "stale";
  // When nothing matches, the ID is cleared to empty rather than kept, and the node name is logged
  // at Info level.
  EXPECT_EQ(one::get_node_id_for_current_host(id), 1);  // no host reports this node's name
  EXPECT_EQ(id, "");
  EXPECT_TRUE(any_contains(sink_->of_level("Info"), ": current host name: " + node));

  // A host registered under this node's name, which reports another HOSTNAME, is not this node.
  state_->put_host(host("4", node, {}));
  // Host 4's NAME equals the node name, but its HOSTNAME has the domain added, so the lookup still
  // fails.
  EXPECT_EQ(one::get_node_id_for_current_host(id), 1);
  HostDoc local = host("5", "front-end-alias", {});
  local.hostname = node;
  state_->put_host(local);
  // Host 5 matches by HOSTNAME alone, and host 6's name only starts with the node name and must
  // not match, so the answer is 5.
  state_->put_host(host("6", node + "-other", {}));
  EXPECT_EQ(one::get_node_id_for_current_host(id), 0);
  EXPECT_EQ(id, "5");

  // A host pool that is no XML fails the call with a parse error.
  state_->put_pool_document("host", "garbage");
  EXPECT_EQ(one::get_node_id_for_current_host(id), 1);
  EXPECT_TRUE(any_contains(errors(), "get_node_id_for_current_host(std::string&): can't parse xml data"));
}

// ---- The pool of VMs ------------------------------------------------------------------------

TEST_F(VmsTest, NamesOfThePoolAreAppendedAndComparedWhole) {
  std::vector<std::string> names = {"from before"};
  // get_vm_name_list appends instead of clearing, so two calls add the pool's names twice after
  // the existing entry, in pool order: first, then web.
  EXPECT_EQ(one::get_vm_name_list(names), 0);
  EXPECT_EQ(one::get_vm_name_list(names), 0);
  EXPECT_EQ(names, (Lines{"from before", "first", "web", "first", "web"}));
  // Names are compared whole: a prefix or a trailing blank is no match.
  EXPECT_TRUE(one::does_VM_name_exist("web"));
  EXPECT_FALSE(one::does_VM_name_exist("we"));
  EXPECT_FALSE(one::does_VM_name_exist("web "));
  EXPECT_TRUE(one::does_VM_id_exist("34"));
  EXPECT_FALSE(one::does_VM_id_exist("99"));
  EXPECT_TRUE(errors().empty()) << joined(errors());

  struct Case {
    std::optional<std::string> pool;
    std::string message;
  };
  // Each failing pool makes get_vm_name_list return 1 and does_VM_name_exist return false, each
  // with its logged reason.
  const std::vector<Case> cases = {
      {"not xml", ": can't parse xml data"},
      {"<HOST_POOL/>", ": document of the wrong type, root node != VM_POOL"},
      {std::nullopt, ": command /usr/bin/onevm list -x produced an error"},  // last: the refusal stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    if (c.pool) {
      state_->put_pool_document("vm", *c.pool);
    } else {
      state_->refuse({"onevm", "list", "-x"});
    }
    sink_->clear();
    std::vector<std::string> list;
    EXPECT_EQ(one::get_vm_name_list(list), 1);
    EXPECT_TRUE(any_contains(errors(), c.message)) << joined(errors());
    EXPECT_FALSE(one::does_VM_name_exist("web"));
    EXPECT_TRUE(any_contains(errors(), "does_VM_name_exist(const std::string&): can't get list of VMs names"));
  }
}

// ---- The VM's directory on a system datastore -------------------------------------------------

class VmPathTest : public VmsTest {
 protected:
  // Datastores 0 and 100 have type 1 and real base directories, while datastore 1 has type 0 and a
  // directory for VM 34 that must be ignored. Only the second system base holds a 34 directory, so
  // the search must pass over the first.
  void SetUp() override {
    VmsTest::SetUp();
    // OpenNebula prints base paths with a doubled slash; one with a blank and shell words must
    // reach the node's shell as one word.
    first_base_ = dir_ / "system one";
    // The second base's name holds single quotes and a command substitution, and the pwned file
    // that the substitution would create must never appear.
    second_base_ = dir_ / "system 'two' $(touch pwned)";
    fs::create_directories(first_base_);
    fs::create_directories(second_base_ + "/34");
    // The registered path has a doubled slash, but the logged paths and the result use
    // first_base_'s single slash, so get_real_vm_path collapses it.
    state_->put_datastore(datastore("0", "1", dir_.path() + "//system one"));
    state_->put_datastore(datastore("1", "0", dir_ / "images"));
    fs::create_directories(dir_ / "images/34");  // an image datastore is no place for a VM
    state_->put_datastore(datastore("100", "1", dir_.path() + "//system 'two' $(touch pwned)"));
  }

  std::string first_base_;
  std::string second_base_;
};

// For a local host and then a remote one, get_real_vm_path tries the system datastores in order,
// logs each try with its outcome, and returns the second base's VM directory.
TEST_F(VmPathTest, TheFirstSystemDatastoreHoldingTheDirectoryOnTheVmsHost) {
  const std::string node = kr_utils_common::get_nodename();
  // The node's own name makes host 1 local, so no ssh call is made; with kvm-node-3 the host is
  // remote and each directory test goes over ssh.
  for (const std::string& vm_host : {node, std::string("kvm-node-3")}) {
    SCOPED_TRACE(vm_host);
    state_->put_host(host("1", vm_host, {"0", "34"}));
    // The calls and records of the previous round are cleared, so the ssh list below covers only
    // this round.
    state_->forget_calls();
    sink_->clear();
    const std::string previous = fs::current_path();
    fs::current_path(dir_.path());
    std::string path;
    const int result = one::get_real_vm_path("34", path);
    fs::current_path(previous);
    ASSERT_EQ(result, 0) << joined(sink_->records());
    EXPECT_EQ(path, second_base_ + "/34");
    const Lines infos = sink_->of_level("Info");
    EXPECT_TRUE(any_contains(infos, "Trying to find path for VM '34' here: " + first_base_ + "/34 ... "));
    EXPECT_TRUE(any_contains(infos, "Info: not found"));
    EXPECT_TRUE(any_contains(infos, "Trying to find path for VM '34' here: " + second_base_ + "/34 ... "));
    EXPECT_TRUE(any_contains(infos, "Info: Success"));
    EXPECT_FALSE(fs::exists(dir_ / "pwned"));

    Calls ssh_calls;
    for (const auto& call : state_->calls()) {
      if (call.front() == "ssh") ssh_calls.push_back(call);
    }
    auto ssh_call = [](const std::string& remote) {
      // Each directory test runs ssh in batch mode with a 30-second connect timeout, as root on
      // the host's name, with the remote command as one argument.
      return std::vector<std::string>{"ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=30", "root@kvm-node-3", remote};
    };
    // Each single quote inside the single-quoted word is written as '\'' so the node's shell sees
    // one word; e.g. 'two' becomes '\''two'\''.
    const std::string quoted_second = "'" + dir_.path() + "/system '\\''two'\\'' $(touch pwned)/34'";
    // The first base needs no escaping but is quoted all the same, and the image datastore's
    // directory is never tried.
    const Calls expected = vm_host == node ? Calls{}
                                           : Calls{ssh_call("test -d '" + first_base_ + "/34'"),
                                                   ssh_call("test -d " + quoted_second)};
    EXPECT_EQ(ssh_calls, expected);
  }
}

// Every case must return 1, keep the output path, and log its reason after get_real_vm_path's
// signature. The cases run in order, and their changes add up.
TEST_F(VmPathTest, NoPlaceFound) {
  // kvm-node-2 runs VM 34, so marking it down leaves the first case with no directory it can
  // check.
  state_->set_host_down("kvm-node-2");
  struct Case {
    std::string label;
    std::function<void()> prepare;
    std::string vm;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"the node cannot be reached", [] {}, "34",
       ": couldn't find real path to VM: 34. Please check VM configuration and VM's files placement"},
      {"no host runs the VM", [] {}, "77", ": can't get workplace for VM: 77"},
      {"no system datastore",
       [this] {
         // Both system datastores are stored again with types 0 and 2, so no system datastore is
         // left.
         state_->put_datastore(datastore("0", "0", first_base_));
         state_->put_datastore(datastore("100", "2", second_base_));
       },
       "34", ": couldn't find real path to VM: 34"},
      {"no datastore pool", [this] { state_->refuse({"onedatastore", "list", "-x"}); }, "34",
       ": command /usr/bin/onedatastore list -x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.prepare();
    sink_->clear();
    std::string path = "kept";
    EXPECT_EQ(one::get_real_vm_path(c.vm, path), 1);
    EXPECT_EQ(path, "kept");
    EXPECT_TRUE(any_contains(errors(), "get_real_vm_path(const std::string&, std::string&)" + c.message))
        << joined(errors());
  }
}

// ---- Power-off and termination ------------------------------------------------------------------

TEST_F(VmsTest, PowerOffAndTermination) {
  VmDoc off;
  off.id = "35";
  off.name = "off";
  off.state = "8";  // POWEROFF
  state_->put_vm(off);

  // A powered-off VM still gets the poweroff command and returns 0, with a Warning; an unknown VM
  // returns 1 and logs the command and its output.
  EXPECT_EQ(one::shutdown_hard("34"), 0);
  EXPECT_EQ(one::shutdown_hard("off"), 0);
  EXPECT_TRUE(any_contains(sink_->of_level("Warning"), "Trying to send poweroff command to shutdown VM: \"off\""));
  EXPECT_TRUE(errors().empty()) << joined(errors());
  EXPECT_EQ(one::shutdown_hard("99"), 1);
  EXPECT_TRUE(
      any_contains(errors(), "shutdown_hard(const std::string&): command was: /usr/bin/onevm poweroff '99' --hard"));
  EXPECT_TRUE(any_contains(errors(), "Command output: [one.vm.poweroff] Error getting vm [99]."));

  sink_->clear();
  // terminate_vm removes the VM, so a second call fails and logs exactly three records: the
  // reason, the command and the output, in that order.
  EXPECT_EQ(one::terminate_vm("34"), 0);
  EXPECT_FALSE(state_->has_document("vm", "34"));
  EXPECT_EQ(one::terminate_vm("34"), 1);
  const Lines records = errors();
  ASSERT_EQ(records.size(), 3U) << joined(records);
  EXPECT_TRUE(any_contains({records[0]}, "terminate_vm(const std::string&): unable to terminate the VM: 34"));
  EXPECT_TRUE(any_contains({records[1]}, "Command was: /usr/bin/onevm terminate '34'"));
  EXPECT_TRUE(any_contains({records[2]}, "Command output: [one.vm.terminate] Error getting vm [34]."));
  // Only these five calls are made: shutdown_hard and terminate_vm each send a single onevm
  // command, with no show before it, passing the name or ID unchanged.
  const Calls expected = {{"onevm", "poweroff", "34", "--hard"}, {"onevm", "poweroff", "off", "--hard"},
                          {"onevm", "poweroff", "99", "--hard"}, {"onevm", "terminate", "34"},
                          {"onevm", "terminate", "34"}};
  EXPECT_EQ(state_->calls(), expected);
}

// ---- Readers of a saved VM description ----------------------------------------------------------

class SavedVmReadersTest : public VmsTest {
 protected:
  void SetUp() override {
    VmsTest::SetUp();
    // A TEMPLATE file is written with six DISK sections covering the readers' cases, two
    // TM_MAD_SYSTEM values and the VM name.
    std::string text = "<?xml version=\"1.0\"?>\n<TEMPLATE>\n";
    // The disk with DISK_ID 1 has no IMAGE_ID and stays out of the ID list, and the last disk has
    // no IMAGE_ID either.
    const std::vector<Attributes> disks = {
        {{"IMAGE_ID", "7"}, {"SIZE", "40"}, {"TYPE", "FILE"}},
        {{"DISK_ID", "1"}, {"SIZE", "1024"}, {"TYPE", "fs"}},
        {{"IMAGE_ID", "8"}, {"SIZE", "300"}, {"TYPE", "CDROM"}},
        {{"IMAGE_ID", "10"}, {"SIZE", "500"}, {"TYPE", "RBD_CDROM"}},
        {{"IMAGE_ID", "11"}, {"SIZE", "10"}},  // no TYPE: counted
        {{"SIZE", "2"}, {"SIZE", "3"}, {"TYPE", "BLOCK"}, {"TYPE", "CDROM"}},  // the first TYPE decides
    };
    for (const auto& disk : disks) text += kr_one_test::section("DISK", disk, "  ");
    // nfs comes before ceph, and the expected result is ceph, so a text that names no driver is
    // passed over.
    text += "  <TM_MAD_SYSTEM><![CDATA[nfs]]></TM_MAD_SYSTEM>\n  <TM_MAD_SYSTEM><![CDATA[ceph]]></TM_MAD_SYSTEM>\n"
            "  <NAME>web</NAME>\n</TEMPLATE>\n";
    kr_test::write_file(file_, text);
  }

  // The path lies under the test's temporary directory, and DriverTexts overwrites this file for
  // each case.
  const std::string file_ = dir_ / "saved.xml";
};

TEST_F(SavedVmReadersTest, ImagesSizeAndDriver) {
  std::vector<std::string> ids = {"from before"};
  // The entry from before is gone: unlike get_vm_name_list, this reader replaces the vector,
  // listing image IDs in document order.
  EXPECT_EQ(one::get_VM_image_ID_list_from_xml(file_, ids), 0);
  EXPECT_EQ(ids, (Lines{"7", "8", "10", "11"}));

  // Neither the temporary disk nor a CD-ROM, of a file or of Ceph, is part of the VM's size.
  unsigned int mb = 77;
  EXPECT_EQ(one::get_total_vm_disks_size_mb(file_, mb), 0);
  // 40 from FILE, 10 from the disk with no TYPE, and both SIZEs 2 and 3 of the BLOCK disk make 55;
  // the fs disk's 1024, CDROM's 300 and RBD_CDROM's 500 are left out.
  EXPECT_EQ(mb, 40U + 10U + 2U + 3U);

  // The first driver text that names a driver.
  EXPECT_EQ(one::get_vm_tm_mad_type(file_), one::TM_MAD_CEPH);
  EXPECT_TRUE(errors().empty()) << joined(errors());
}

TEST_F(SavedVmReadersTest, DriverTexts) {
  // Only shared gives TM_MAD_SHARED here; nfs, an empty element and a TM_MAD_SYSTEM nested in DISK
  // all give TM_MAD_NONE.
  const std::vector<std::pair<std::string, one::TM_MAD_TYPE>> cases = {
      {"<TM_MAD_SYSTEM>shared</TM_MAD_SYSTEM>", one::TM_MAD_SHARED},
      {"<TM_MAD_SYSTEM>nfs</TM_MAD_SYSTEM>", one::TM_MAD_NONE},
      {"<TM_MAD_SYSTEM/>", one::TM_MAD_NONE},
      {"<DISK><TM_MAD_SYSTEM>qcow2</TM_MAD_SYSTEM></DISK>", one::TM_MAD_NONE},
  };
  for (const auto& [content, tm_mad] : cases) {
    SCOPED_TRACE(content);
    kr_test::write_file(file_, "<TEMPLATE>" + content + "</TEMPLATE>");
    EXPECT_EQ(one::get_vm_tm_mad_type(file_), tm_mad);
  }
}

// A VM document and an absent file fail each reader: the ID list is cleared, the image list is
// emptied, the size is kept, and the driver reads as TM_MAD_NONE. Exactly four errors are logged,
// in call order.
TEST_F(SavedVmReadersTest, FilesThatAreNoSavedDescription) {
  const std::string vm_file = dir_ / "vm.xml";
  kr_test::write_file(vm_file, VmDoc().xml());
  const std::string absent = dir_ / "absent.xml";
  std::vector<std::string> ids = {"from before"};
  std::vector<one::oneimage> images(1);
  unsigned int mb = 77;
  EXPECT_EQ(one::get_VM_image_ID_list_from_xml(vm_file, ids), 1);
  EXPECT_TRUE(ids.empty());
  EXPECT_EQ(one::get_VM_image_list_from_xml(absent, images), 1);
  EXPECT_TRUE(images.empty());
  EXPECT_EQ(one::get_total_vm_disks_size_mb(vm_file, mb), 1);
  EXPECT_EQ(mb, 77U);
  EXPECT_EQ(one::get_vm_tm_mad_type(absent), one::TM_MAD_NONE);
  const Lines records = errors();
  ASSERT_EQ(records.size(), 4U) << joined(records);
  EXPECT_TRUE(any_contains({records[0]}, ": document of the wrong type, root node != TEMPLATE: " + vm_file));
  EXPECT_TRUE(any_contains({records[1]}, ": document not parsed successfully: " + absent));
  EXPECT_TRUE(any_contains({records[2]}, ": document of the wrong type, root node != TEMPLATE "));
  EXPECT_TRUE(any_contains({records[3]}, "get_vm_tm_mad_type(const std::string&): document not parsed successfully: "));
}

TEST_F(SavedVmReadersTest, ImageRecordsUpToTheFirstThatCannotBeRead) {
  state_->put_datastore(datastore("1", "0", "/var/lib/one//datastores/1"));
  kr_test::write_file(dir_ / "disk-7", "image seven");
  kr_test::write_file(dir_ / "disk-8", "image eight");
  ImageDoc seven;
  seven.id = "7";
  seven.name = "seven";
  seven.source = dir_ / "disk-7";
  state_->put_image(seven);
  ImageDoc eight = seven;
  eight.id = "8";
  eight.name = "eight";
  eight.source = dir_ / "disk-8";
  state_->put_image(eight);

  std::vector<one::oneimage> images(3);
  // The list keeps the two records read before image 10 fails and drops the third preallocated
  // entry.
  EXPECT_EQ(one::get_VM_image_list_from_xml(file_, images), 1);  // image 10 is unknown
  ASSERT_EQ(images.size(), 2U);
  EXPECT_EQ(images[0].name, "seven");
  EXPECT_EQ(images[1].name, "eight");
  EXPECT_EQ(images[1].source, dir_ / "disk-8");
  // unique_signature is filled to MD5SUM_LENGHT characters.
  EXPECT_EQ(images[1].unique_signature.size(), one::MD5SUM_LENGHT);
  EXPECT_TRUE(any_contains(errors(), ": command /usr/bin/oneimage show '10' -x")) << joined(errors());
}

}  // namespace
