// Every I/O call that a small backup into a directory store, a small restore from that store and a
// small restore from an archive file make (write, pwrite, fsync, syncfs, close, rename, link,
// mkdir) fails in turn, once with ENOSPC and once with EIO, through a preloaded library: a disk
// that fails on demand does not exist on this machine. Each run either ends with 0 and the exact
// bytes, or with 1, publishing nothing in the store and leaving the restore directory as it was.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "store_test_kit.h"

namespace {

namespace fs = std::filesystem;
using namespace krfd_store_test;
using krfd_test::describe;
using krfd_test::exists;
using krfd_test::snapshot;

enum class Operation { backup_into_store, restore_from_store, restore_from_file };

std::string operation_name(Operation operation) {
  switch (operation) {
    case Operation::backup_into_store:
      return "backup_into_store";
    case Operation::restore_from_store:
      return "restore_from_store";
    case Operation::restore_from_file:
      return "restore_from_file";
  }
  return "";
}

void PrintTo(Operation operation, std::ostream* os) { *os << operation_name(operation); }

struct Fault {
  long at = 0;  // the call that fails; 0: none
  int error = 0;
};

std::string fault_text(const Fault& fault) {
  return "call " + std::to_string(fault.at) + " failing with " + std::strerror(fault.error);
}

class KrfdIoFaultWalk : public StoreTest, public ::testing::WithParamInterface<Operation> {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    use(Backend::directory);
    fs::create_hard_link(dir / "src/tree/sub/file", dir / "src/tree/hard");
  }

  // krfd with the library preloaded; with count, the number of calls it counted is read back.
  kr_test::ProcessResult run(const std::vector<std::string>& args, const Fault& fault, long* count = nullptr) const {
    std::map<std::string, std::string> env{{"LD_PRELOAD", KRFD_IO_FAULT_SHIM},
                                           {"KR_IO_FAULT_AT", std::to_string(fault.at)}};
    if (fault.error != 0) env["KR_IO_FAULT_ERRNO"] = std::to_string(fault.error);
    const std::string count_file = dir / "count";
    if (count) env["KR_IO_FAULT_COUNT"] = count_file;
    auto result = krfd_test::run_krfd(args, 120, env, "/");
    if (count) *count = std::stol(kr_test::read_file(count_file));
    return result;
  }

  std::vector<std::string> backup_args() const {
    return {"-a", "sha2", "-2", "-b", "16384", "-c", dir / "list", "-x",
            "/opt/korvane/keys/master-key,/opt/korvane/keys/secret-key.pem", "-z", "fast", "-M", store, "-N",
            "vol_full_1", "-T", "T1", "-s", task_secret, "-m", meta};
  }

  std::vector<std::string> restore_args(Operation operation) const {
    if (operation == Operation::restore_from_file) return {"-r", archive, "-d", target};
    return {"-a", "sha2", "-2", "-b", "16384", "-R", record, "-M", store, "-T", "T1", "-s", task_secret, "-m", meta,
            "-d", target};
  }

  // The restore target, holding what an earlier restore left: a file the archive replaces and a
  // directory it restores into.
  void fresh_target() const {
    fs::remove_all(target);
    fs::create_directories(target + "/tree");
    kr_test::write_file(target + "/data", "what an earlier restore left");
    kr_test::write_file(target + "/tree/earlier", "kept");
  }

  void fresh_store() const {
    fs::remove_all(store_root);
    fs::create_directories(store_root);
    fs::remove(meta);
  }

  void expect_whole_restore(const std::string& where, const std::string& context) const {
    SCOPED_TRACE(context);
    expect_restored(where);
    EXPECT_EQ(krfd_test::lstat_of(where + "/tree/hard").st_ino, krfd_test::lstat_of(where + "/tree/sub/file").st_ino);
    EXPECT_FALSE(kr_test::contains(snapshot(where), ".krfd-restore.")) << snapshot(where);
  }

  // Runs the operation once with the fault; true when it failed (as it may).
  bool run_with(Operation operation, const Fault& fault, long* count = nullptr) const {
    const std::string context = operation_name(operation) + ", " + fault_text(fault);
    if (operation == Operation::backup_into_store) {
      fresh_store();
      const auto result = run(backup_args(), fault, count);
      EXPECT_TRUE(result.exit_code == 0 || result.exit_code == 1) << context << "\n" << describe(result);
      if (result.exit_code == 0) {
        const std::string check = dir / "check";
        fs::remove_all(check);
        fs::create_directories(check);
        std::vector<std::string> args = restore_args(Operation::restore_from_store);
        args.back() = check;
        const auto restored = krfd_test::run_krfd(args, 120);
        EXPECT_EQ(restored.exit_code, 0) << context << "\n" << describe(restored);
        expect_whole_restore(check, context);
        return false;
      }
      EXPECT_FALSE(exists(meta)) << context;
      for (const auto& name : tree_of(store_root)) {
        EXPECT_TRUE(fs::is_directory(store_root + "/" + name)) << context << ": " << name << " is left in the store";
      }
      return true;
    }
    fresh_target();
    const std::string before = snapshot(target);
    const auto result = run(restore_args(operation), fault, count);
    // 100: all data is in place, but the metadata of "tree", which was there before and is set
    // once the data is in place, could not be set; the run says so.
    const bool metadata_defect = result.exit_code == 100 && kr_test::contains(result.err, "krfd: tree: ");
    EXPECT_TRUE(result.exit_code == 0 || result.exit_code == 1 || metadata_defect) << context << "\n" << describe(result);
    if (result.exit_code == 0 || result.exit_code == 100) {
      expect_whole_restore(target, context);
      EXPECT_EQ(kr_test::read_file(target + "/tree/earlier"), "kept") << context;
      return false;
    }
    EXPECT_EQ(snapshot(target), before) << context << "\n" << describe(result);
    return true;
  }

  std::string archive = dir / "a.krfd";
  std::string target = dir / "target";
};

TEST_P(KrfdIoFaultWalk, EveryFailedCallFailsCleanlyOrChangesNothing) {
  const Operation operation = GetParam();
  if (operation != Operation::backup_into_store) {
    ASSERT_EQ(backup().exit_code, 0);
    ASSERT_EQ(krfd_test::run_krfd({"-c", dir / "list", "-z", "fast", "-n", archive}, 120).exit_code, 0);
  }
  long calls = 0;
  ASSERT_FALSE(run_with(operation, {}, &calls));
  ASSERT_GT(calls, 0);
  int failed = 0;
  // Threads and progress lines make the count vary a little between runs: a few more are walked.
  for (long at = 1; at <= calls + 3; ++at) {
    for (const int error : {ENOSPC, EIO}) {
      if (run_with(operation, {at, error})) ++failed;
      if (HasFailure()) return;  // one fault's story is enough to read
    }
  }
  EXPECT_GT(failed, 0) << "no fault made any difference";
}

INSTANTIATE_TEST_SUITE_P(Operations, KrfdIoFaultWalk,
                         ::testing::Values(Operation::backup_into_store, Operation::restore_from_store,
                                           Operation::restore_from_file),
                         [](const auto& info) { return operation_name(info.param); });

}  // namespace
