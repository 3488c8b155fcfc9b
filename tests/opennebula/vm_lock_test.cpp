// VM_lock against the onevm stand-in (OpenNebula cannot run here), which keeps each VM's lock in
// its state folder, so that lock, show and unlock agree as they do in OpenNebula.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "one_tools.h"
#include "opennebula.h"

namespace {

namespace one = kr_opennebula_common;
using kr_one_test::any_contains;
using kr_one_test::count_containing;
using kr_one_test::joined;
using kr_one_test::VmDoc;
using Calls = std::vector<std::vector<std::string>>;

// Warnings start with these signatures, which tell which method logged them.
const std::string lock_signature = "void kr_opennebula_common::VM_lock::lock_manage_actions(const string&)";
const std::string unlock_signature = "bool kr_opennebula_common::VM_lock::unlock()";

// A VM document with this ID and name; everything else keeps VmDoc's defaults.
VmDoc vm(const std::string& id, const std::string& name) {
  VmDoc doc;
  doc.id = id;
  doc.name = name;
  return doc;
}

class VmLockTest : public kr_one_test::OneToolsTest {
 protected:
  // VMs 34 and 35 exist and are unlocked in every test.
  void SetUp() override {
    OneToolsTest::SetUp();
    state_->put_vm(vm("34", "web"));
    state_->put_vm(vm("35", "db"));
  }

  std::vector<std::string> warnings() const { return sink_->of_level("Warning"); }
};

TEST_F(VmLockTest, ManageActionsAreLockedForTheObjectsLifetime) {
  {
    const one::VM_lock lock("34");
    EXPECT_TRUE(lock.is_locked());
    EXPECT_EQ(state_->vm_lock("34"), "2");  // the manage level
    EXPECT_TRUE(any_contains(sink_->of_level("Info"), "VM '34' has been locked"));
  }
  EXPECT_EQ(state_->vm_lock("34"), "");
  EXPECT_TRUE(any_contains(sink_->of_level("Info"), "VM '34' has been unlocked"));
  EXPECT_TRUE(warnings().empty()) << joined(warnings());
  // Construction reads the VM to check nobody holds a lock, locks with --manage, then reads it
  // again to confirm. Destruction unlocks.
  const Calls expected = {{"onevm", "show", "34", "-x"},
                          {"onevm", "lock", "34", "--manage"},
                          {"onevm", "show", "34", "-x"},
                          {"onevm", "unlock", "34"}};
  EXPECT_EQ(state_->calls(), expected);
}

// OpenNebula lets a lock command take over a lock someone else holds; the object would then
// release that lock at its end. A VM that is locked already is left alone.
TEST_F(VmLockTest, ALockSomeoneElseHoldsIsNeverTakenOverOrReleased) {
  // Level "1" is set from outside the object, as another holder would set it.
  state_->lock_vm("34", "1");
  {
    one::VM_lock lock("34");
    EXPECT_FALSE(lock.is_locked());
    // lock() checks first as well, and refuses.
    EXPECT_FALSE(lock.lock("34"));
  }
  EXPECT_EQ(state_->vm_lock("34"), "1");
  // Only the two checks ran, with no lock command and no unlock from the destructor.
  EXPECT_EQ(state_->calls(), (Calls{{"onevm", "show", "34", "-x"}, {"onevm", "show", "34", "-x"}}));
  EXPECT_TRUE(any_contains(warnings(), lock_signature + ": VM '34' is locked already, unable to lock VM: 34"));
  EXPECT_TRUE(any_contains(warnings(), "bool kr_opennebula_common::VM_lock::lock(const string&): VM '34' is "
                                       "locked already, unable to lock VM: 34"));
}

TEST_F(VmLockTest, NothingIsLockedOrReleasedWhenLockingFails) {
  state_->refuse({"onevm", "lock", "34", "--manage"});
  {
    const one::VM_lock lock("34");
    EXPECT_FALSE(lock.is_locked());
  }
  // Nothing was locked, so the destructor sends no unlock.
  EXPECT_EQ(state_->calls(), (Calls{{"onevm", "show", "34", "-x"}, {"onevm", "lock", "34", "--manage"}}));
  const auto records = warnings();
  // One record from lock_manage_actions, followed by the failed command line and its output.
  ASSERT_EQ(records.size(), 3U) << joined(records);
  EXPECT_TRUE(any_contains({records[0]}, lock_signature + ": unable to lock VM: 34"));
  EXPECT_TRUE(any_contains({records[1]}, "The following command failed: /usr/bin/onevm lock '34' --manage"));
  EXPECT_TRUE(any_contains({records[2]}, "Command output: [onevm] Error: the test refused this call"));

  // When the VM's description cannot be read, nobody can tell whether it is locked: no lock.
  state_->refuse({"onevm", "show", "35", "-x"});
  state_->forget_calls();
  sink_->clear();
  {
    const one::VM_lock lock("35");
    EXPECT_FALSE(lock.is_locked());
  }
  // Only the failing show ran; no lock is tried while the VM's lock state is unknown.
  EXPECT_EQ(state_->calls(), (Calls{{"onevm", "show", "35", "-x"}}));
  EXPECT_TRUE(any_contains(warnings(), lock_signature + ": unable to make sure that VM '35' is not locked by "
                                                        "someone else"));
}

// The lock command succeeded but the check did not confirm it: the lock is the object's own, and it
// is released at once instead of staying on the VM with nobody to release it.
TEST_F(VmLockTest, ALockThatCannotBeConfirmedIsReleasedAgain) {
  struct Case {
    std::string shown_when_locked;
    std::string message;
  };
  // Once the VM is locked, onevm show prints something that cannot confirm it: a document without
  // LOCK, text before the XML, or an IMAGE root.
  const std::vector<Case> cases = {
      {vm("34", "web").xml(), lock_signature + ": unable to lock VM: 34"},  // no LOCK in it
      {"Ruby warning: something\n" + vm("34", "web").xml(),
       lock_signature + ": XML document not parsed successfully, unable to make sure that VM '34' is locked"},
      // (the log record squeezes the two blanks before "unable")
      {"<IMAGE><ID>34</ID><LOCK><LOCKED>2</LOCKED></LOCK></IMAGE>\n",
       lock_signature + ": document of the wrong type, root node != VM, unable to make sure that VM '34' is locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Sets what onevm show prints for VM 34 while it is locked.
    state_->put_locked_vm_document("34", c.shown_when_locked);
    state_->forget_calls();
    sink_->clear();
    {
      const one::VM_lock lock("34");
      EXPECT_FALSE(lock.is_locked());
      // The lock is already gone inside the scope, before the destructor runs.
      EXPECT_EQ(state_->vm_lock("34"), "");
    }
    EXPECT_TRUE(any_contains(warnings(), c.message)) << joined(warnings());
    EXPECT_TRUE(any_contains(sink_->of_level("Info"), "VM '34' has been unlocked"));
    const Calls expected = {{"onevm", "show", "34", "-x"},
                            {"onevm", "lock", "34", "--manage"},
                            {"onevm", "show", "34", "-x"},
                            {"onevm", "unlock", "34"}};
    // There is exactly one unlock, because the immediate release cleared the object's hold and the
    // destructor sends none.
    EXPECT_EQ(state_->calls(), expected);
  }
}

TEST_F(VmLockTest, AnUnconfirmedLockWhoseReleaseFailsIsTriedAgainAtTheEnd) {
  // "not xml" makes confirmation fail, and the refused unlock leaves the object still holding the
  // lock.
  state_->put_locked_vm_document("34", "not xml");
  state_->refuse({"onevm", "unlock", "34"});
  {
    const one::VM_lock lock("34");
    EXPECT_TRUE(lock.is_locked());  // still the object's to release
  }
  // One warning from the immediate release and one from the destructor's retry.
  EXPECT_EQ(count_containing(warnings(), unlock_signature + ": can't unlock VM: 34"), 2U) << joined(warnings());
  const Calls expected = {{"onevm", "show", "34", "-x"},
                          {"onevm", "lock", "34", "--manage"},
                          {"onevm", "show", "34", "-x"},
                          {"onevm", "unlock", "34"},
                          {"onevm", "unlock", "34"}};
  EXPECT_EQ(state_->calls(), expected);
}

TEST_F(VmLockTest, PlainLockAndRelease) {
  {
    // A default-constructed object holds nothing and runs no command.
    const one::VM_lock idle;
    EXPECT_FALSE(idle.is_locked());
  }
  EXPECT_TRUE(state_->calls().empty());

  {
    one::VM_lock lock;
    // lock() takes the plain level "1" and, as the calls below show, runs no second show to
    // confirm it.
    EXPECT_TRUE(lock.lock("34"));
    EXPECT_EQ(state_->vm_lock("34"), "1");
    EXPECT_TRUE(any_contains(sink_->of_level("Info"), "VM 34 has been locked"));
    // unlock returns false on success and true when the release fails.
    EXPECT_FALSE(lock.unlock());
    EXPECT_FALSE(lock.unlock());  // nothing left to release: no command
    EXPECT_FALSE(lock.is_locked());
  }
  const Calls expected = {{"onevm", "show", "34", "-x"}, {"onevm", "lock", "34"}, {"onevm", "unlock", "34"}};
  EXPECT_EQ(state_->calls(), expected);

  state_->forget_calls();
  one::VM_lock refused;
  state_->refuse({"onevm", "lock", "35"});
  // A refused lock returns false and holds nothing, so unlock then returns false without running a
  // command.
  EXPECT_FALSE(refused.lock("35"));
  EXPECT_FALSE(refused.unlock());
  EXPECT_EQ(state_->vm_lock("35"), "");
  EXPECT_EQ(state_->calls(), (Calls{{"onevm", "show", "35", "-x"}, {"onevm", "lock", "35"}}));
}

TEST_F(VmLockTest, AFailedReleaseIsReportedAndTriedAgainByTheDestructor) {
  state_->refuse({"onevm", "unlock", "34"});
  {
    one::VM_lock lock("34");
    ASSERT_TRUE(lock.is_locked());
    // true reports the failed release, and the object keeps the lock.
    EXPECT_TRUE(lock.unlock());
    EXPECT_TRUE(lock.is_locked());
    EXPECT_TRUE(any_contains(warnings(), unlock_signature + ": can't unlock VM: 34"));
  }
  std::size_t unlocks = 0;
  // One unlock comes from the explicit call and one from the destructor.
  for (const auto& call : state_->calls()) unlocks += call == std::vector<std::string>{"onevm", "unlock", "34"};
  EXPECT_EQ(unlocks, 2U);
}

TEST_F(VmLockTest, TakingAnotherLockReleasesTheOneHeldFirst) {
  one::VM_lock lock("34");
  ASSERT_TRUE(lock.is_locked());
  // Locking a second VM releases 34 first, then takes 35 at the plain level.
  EXPECT_TRUE(lock.lock("35"));
  EXPECT_EQ(state_->vm_lock("34"), "");
  EXPECT_EQ(state_->vm_lock("35"), "1");

  // When the held lock cannot be released, the object keeps it and takes no other.
  state_->refuse({"onevm", "unlock", "35"});
  state_->forget_calls();
  // The lock on 35 cannot be released, so VM 34 is neither checked nor locked; the only call is
  // the failed unlock.
  lock.lock_manage_actions("34");
  EXPECT_TRUE(lock.is_locked());
  EXPECT_EQ(state_->vm_lock("34"), "");
  EXPECT_EQ(state_->vm_lock("35"), "1");
  EXPECT_TRUE(any_contains(warnings(), lock_signature + ": still holding the lock of VM: 35, unable to lock VM: 34"));
  EXPECT_EQ(state_->calls(), (Calls{{"onevm", "unlock", "35"}}));
}

TEST_F(VmLockTest, TheVmNameReachesOnevmAsOneWord) {
  const kr_test::TempDir dir;
  // The touch points into a fresh temporary folder, so the check does not depend on the working
  // folder.
  const std::string name = "it's \"mine\"; $(touch " + dir.path() + "/pwned)";
  state_->put_vm(vm("40", name));
  { const one::VM_lock lock(name); }
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
  const Calls expected = {{"onevm", "show", name, "-x"},
                          {"onevm", "lock", name, "--manage"},
                          {"onevm", "show", name, "-x"},
                          {"onevm", "unlock", name}};
  // The name is passed as one argument in each of the four commands.
  EXPECT_EQ(state_->calls(), expected);
  EXPECT_TRUE(any_contains(sink_->of_level("Info"), "VM '" + name + "' has been unlocked"));
}

}  // namespace
