// The hooks of the container module called in-process: reading the container listing and image
// references (no engine), and against the real engine existence, the export and its clean-up,
// the settings, the deployment and the removal, with names that hold shell-special characters.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "container_test_kit.h"
#include "harness.h"
#include "kr_module_docker_container.h"
#include "kr_module_main.h"

namespace {

using container_test::images_committed_from;
using container_test::q;
using container_test::unique_name;
using docker_test::image_id;
using kr_docker_container::ListedContainer;
using kr_test::contains;
namespace fs = boost::filesystem;

constexpr const char* test_log = "/opt/korvane/log/container_hooks_test.log";
// What an injected command would create.
constexpr const char* witness = "/tmp/kr-ctr-test-injected";

const std::string id_a = "3c56f83abe8c3c0d01faab9258f4da1d371810e850844e0fef57623dc28c54fa";
const std::string id_b = "55a71f87f48f6f2e8efe50e7685314718b3dbd2e848e0622e091c48fb7680458";

// ---------------------------------------------------------------------------------------------
// Without an engine

TEST(ContainerListing, ReadsIdsAndNamesAndSkipsOtherLines) {
  // parse_container_listing reads each line as an ID, a bar and comma-separated names. Of these
  // five lines only two survive: one has no bar, one has an empty ID, and one has a second bar. So
  // the repeated id_a with "x|y" is dropped rather than added.
  const auto listing = kr_docker_container::parse_container_listing(
      {id_a + "|web", id_b + "|db,web/db_alias", "no bar here", "|name-without-id", id_a + "|x|y"});
  // ASSERT rather than EXPECT, so that the indexing below never reads past a shorter result.
  ASSERT_EQ(listing.size(), 2u);
  EXPECT_EQ(listing[0].id, id_a);
  EXPECT_EQ(listing[0].names, std::vector<std::string>{"web"});
  // Commas split the names, but a slash stays inside a name, so "web/db_alias" is one entry.
  EXPECT_EQ(listing[1].names, (std::vector<std::string>{"db", "web/db_alias"}));
}

// The cases show the rule: a resource matches a whole name or a whole ID. It also matches a short
// ID, but only as the exact first 12 characters. An 11-character prefix, a 12-character run not at
// the start, a partial name, trailing space, leading slash, empty text and an embedded newline all
// give no container.
TEST(ContainerListing, ANameIsAWholeIdOrAWholeNameAsDockerResolvesIt) {
  // The second container is named like the first one's short ID: a whole name wins over a
  // short ID, as in Docker.
  const std::vector<ListedContainer> listing = {{id_a, {"web"}}, {id_b, {"db", id_a.substr(0, 12)}}};
  // A case pairs a resource with the ID it should resolve to; nullopt means no container.
  struct Case {
    std::string resource;
    std::optional<std::string> id;
  };
  for (const Case& c : std::vector<Case>{
           {"web", id_a},
           {"db", id_b},
           {id_a, id_a},
           {id_b.substr(0, 12), id_b},
           {id_a.substr(0, 12), id_b},
           {id_b.substr(0, 11), std::nullopt},
           {id_b.substr(1, 12), std::nullopt},
           {"we", std::nullopt},
           {"web ", std::nullopt},
           {"/web", std::nullopt},
           {"", std::nullopt},
           {"web\ndb", std::nullopt},
       }) {
    // Streaming the resource names the failing case when the loop reports a mismatch.
    EXPECT_EQ(kr_docker_container::container_named_by(listing, c.resource), c.id) << c.resource;
  }
}

// From the cases: uppercase, a trailing '-' or a doubled slash in the repository is refused, and
// so is a colon. A registry host with a port, dots and a double underscore are accepted. A tag may
// start with '_' but not '-' or '.', and may be at most 128 characters, so 128 passes and 129
// fails.
TEST(ImageReference, AcceptsWhatDockerCanTagAndNothingElse) {
  struct Case {
    std::string name;
    std::string tag;
    bool valid;
  };
  for (const Case& c : std::vector<Case>{
           {"new_image", "latest", true},
           {"app", "v1.2-rc_3", true},
           {"library/my-app", "2024", true},
           {"localhost:5000/team/app", "v1", true},
           {"registry.example.com/a__b/c.d", "_x", true},
           {"Upper", "v1", false},
           {"app", "-v1", false},
           {"app", ".v1", false},
           {"app", std::string(129, 'a'), false},
           {"app", std::string(128, 'a'), true},
           {"app-", "v1", false},
           {"app", "", false},
           {"", "v1", false},
           {"<none>", "<none>", false},
           {"app", "v 1", false},
           {"a b", "v1", false},
           {"app; touch x", "v1", false},
           {"$(touch x)", "v1", false},
           {"app", "v1\nx", false},
           {"app:v1", "v1", false},
           {"app//b", "v1", false},
       }) {
    // A case counts as valid only when both the repository and the tag pass, so one refusal fails
    // the pair.
    EXPECT_EQ(kr_docker::is_valid_repository(c.name) && kr_docker::is_valid_tag(c.tag), c.valid)
        << c.name << ":" << c.tag;
  }
}

// A module whose run state the test sets and reads.
class ContainerModuleProbe : public KrModuleDockerContainer {
 public:
  // Passes the options straight to the module under test, which keeps them in options_.
  explicit ContainerModuleProbe(KrModuleOptions options) : KrModuleDockerContainer(std::move(options)) {}
  // Hands back the module's own options_ by reference, so a test can read fields a hook fills in,
  // such as resource_list_file after the export.
  KrModuleOptions& run_options() { return options_; }
  // Writes directly into special_params_, overwriting any earlier value for the same key.
  void set_param(const std::string& key, const std::string& value) { special_params_[key] = value; }
  // Exposes the flag that make_archiving sets when the removal fails.
  bool archiving_failed() const { return archiving_failed_; }
};

// Only the resource is needed by the engine-free tests, so the work directory and archive name
// default to empty.
KrModuleOptions options_for(const std::string& resource, const std::string& work_directory = "",
                            const std::string& archive_name = "") {
  KrModuleOptions options;
  options.resource = resource;
  options.tmp_operation_directory = work_directory;
  options.archive_name = archive_name;
  return options;
}

// Stdout is captured around the call because release_resource_after_backup prints the settings,
// and the hook is also expected to return true.
std::string released_settings(ContainerModuleProbe& module) {
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(module.release_resource_after_backup());
  return ::testing::internal::GetCapturedStdout();
}

// An empty value is not handed back ("new_image_name" with ""), and "last" is never printed. Only
// new_image_name and tag appear, one "MODULE SETTING:key:value" line each.
TEST(ContainerSettings, OnlyTheGivenParametersAreHandedBack) {
  struct Case {
    std::map<std::string, std::string> params;
    std::string printed;
  };
  for (const Case& c : std::vector<Case>{
           {{}, ""},
           {{{"new_image_name", ""}, {"tag", "t1"}}, "MODULE SETTING:tag:t1\n"},
           {{{"new_image_name", "app"}}, "MODULE SETTING:new_image_name:app\n"},
           {{{"tag", "t1"}, {"new_image_name", "app"}, {"last", "true"}},
            "MODULE SETTING:new_image_name:app\nMODULE SETTING:tag:t1\n"},
       }) {
    // A fresh module per case keeps parameters from one case out of the next.
    ContainerModuleProbe module(options_for("c"));
    for (const auto& [key, value] : c.params) module.set_param(key, value);
    EXPECT_EQ(released_settings(module), c.printed);
  }
}

TEST(ContainerModule, NamesItsVersion) {
  ContainerModuleProbe module(options_for("c"));
  // The full version string is compared exactly, so any change to it must be mirrored here.
  EXPECT_EQ(module.get_full_module_version(), "2.1.0.ca9fd93");
}

// ---------------------------------------------------------------------------------------------
// Against the engine

// Names that would run a command if a shell read them as they stand.
const std::vector<std::string> hostile_names = {
    std::string("x'; touch ") + witness + "; '",
    std::string("$(touch ") + witness + ")",
    std::string("`touch ") + witness + "`",
    std::string("a\"; touch ") + witness + "; \"",
    std::string("c\ntouch ") + witness,
    "-q",
    "--help",
};

class ContainerHooks : public container_test::ContainerTest {
 protected:
  // The log destination is registered before any hook runs. The witness is removed first so a file
  // left by an earlier run cannot fail this test's TearDown.
  void SetUp() override {
    container_test::ContainerTest::SetUp();
    kr_register_module_log_destinations(test_log);
    fs::remove(witness);
  }
  // Every hostile name and directory touches the witness path, so its existence after any test
  // means a shell ran part of a name.
  void TearDown() override { EXPECT_FALSE(fs::exists(witness)) << "a name ran a command"; }

  // Reads the whole log as it stands; tests search it for the hooks' messages.
  std::string log() const { return kr_test::read_file(test_log); }
};

TEST_F(ContainerHooks, RunningAndStoppedContainersExistByWholeIdOrName) {
  const std::string running = unique_name("exists-running");
  const std::string stopped = unique_name("exists-stopped");
  // running and stopped return each container's whole ID, which the cases below cut into prefixes.
  const std::string running_id = containers_.running(running, "r");
  const std::string stopped_id = containers_.stopped(stopped, "s");

  struct Case {
    std::string resource;
    bool exists;
  };
  // A whole ID and a 12-character prefix are found, while an 11-character prefix or a run starting
  // at the third character is not. A name missing its last two characters is also not found.
  std::vector<Case> cases = {
      {running, true},
      {stopped, true},
      {running_id, true},
      {stopped_id.substr(0, 12), true},
      {running_id.substr(0, 11), false},
      {running_id.substr(2, 12), false},
      {running.substr(0, running.size() - 2), false},
      {unique_name("missing"), false},
  };
  // Every hostile name must simply be absent; none may be passed to a shell.
  for (const auto& name : hostile_names) cases.push_back({name, false});
  for (const auto& c : cases) {
    ContainerModuleProbe module(options_for(c.resource));
    EXPECT_EQ(module.resource_exists(), c.exists) << c.resource;
  }
  // The refused resource is logged in quotes after the hook's signature, here the name cut short
  // by two characters.
  EXPECT_TRUE(contains(log(), "virtual bool KrModuleDockerContainer::resource_exists(): not listed: \"" +
                                  running.substr(0, running.size() - 2) + "\""))
      << log();
}

TEST_F(ContainerHooks, TheExportSavesTheContainerAndLeavesNoImageBehind) {
  const std::string name = unique_name("export");
  const std::string id = containers_.running(name, "exported");
  const kr_test::TempDir temp;
  // The work directory holds quotes and a $(touch witness), so any shell interpolation of the path
  // would be caught by TearDown.
  const std::string work_directory = temp / ("work dir 'with' \"quotes\" $(touch " + std::string(witness) + "); x");
  const std::string archive_name = "ctr 'one' \"x\"";
  ContainerModuleProbe module(options_for(name, work_directory, archive_name));
  // ASSERT, since every later check reads files the export should have made.
  ASSERT_TRUE(module.prepare_resource_before_backup(false)) << log();

  // The export lands in the work directory under the archive name, with the image file named after
  // the archive too: work/NAME/NAME.tar.
  const std::string export_directory = work_directory + "/" + archive_name;
  const std::string image_file = export_directory + "/" + archive_name + ".tar";
  // The hook points resource_list_file at krfd.list inside the export directory.
  EXPECT_EQ(module.run_options().resource_list_file, export_directory + "/krfd.list");
  // Each list line is three spaces, the full path, " : " and the file name relative to the export
  // directory.
  EXPECT_TRUE(contains(kr_test::read_file(export_directory + "/krfd.list"),
                       "   " + image_file + " : " + archive_name + ".tar\n"));
  // The saved file is an image of the container's file system, and only the file holds it.
  const auto files = kr_test::run_shell("tar -tf " + q(image_file));
  // manifest.json in the tar listing shows the file is the output of docker image save.
  EXPECT_TRUE(contains(files.out, "manifest.json")) << files.out;
  // None under any name either: the default "new_image:latest" may meanwhile be made by another
  // test program that shares the engine, so images are told by the container they come from.
  EXPECT_TRUE(images_committed_from(id).empty());
  // No parameters were set, so releasing prints no settings.
  EXPECT_EQ(released_settings(module), "");
}

TEST_F(ContainerHooks, AFailedExportRemovesTheImageItCommitted) {
  const std::string name = unique_name("export-fails");
  const std::string id = containers_.stopped(name, "f");
  // A work directory on a read-only file system: the export directory cannot be made after the commit.
  const kr_test::TempDir temp;
  // A read-only tmpfs over the work directory lets the commit succeed but the export directory
  // fail. This needs mount rights, so the test stops if the mount fails.
  ASSERT_EQ(kr_test::run_shell("mount -t tmpfs -o ro tmpfs " + q(temp.path())).exit_code, 0);
  ContainerModuleProbe module(options_for(name, temp.path(), "archive"));
  EXPECT_FALSE(module.prepare_resource_before_backup(false));
  // Unmounted before the checks so the TempDir can remove its directory however the expectations
  // turn out.
  kr_test::run_shell("umount " + q(temp.path()));
  // Only the hook's signature is matched, showing it logged the failure.
  EXPECT_TRUE(contains(log(), "virtual bool KrModuleDockerContainer::prepare_resource_before_backup(const bool&): "))
      << log();
  // The image committed before the failure must have been removed again.
  EXPECT_TRUE(images_committed_from(id).empty());
}

// Neither hostile resources nor archive names that are not one plain path element may reach Docker
// or the disk.
TEST_F(ContainerHooks, AnExportThatCannotBeNamedRunsNothing) {
  const std::string name = unique_name("refused");
  const std::string id = containers_.running(name, "r");
  const kr_test::TempDir temp;
  for (const auto& hostile : hostile_names) {
    ContainerModuleProbe module(options_for(hostile, temp.path(), "archive"));
    EXPECT_FALSE(module.prepare_resource_before_backup(false)) << hostile;
  }
  // "..", a slash, a newline and the empty name would each point the export outside a single
  // subdirectory or split a line.
  for (const std::string archive_name : {"..", "a/b", "a\nb", ""}) {
    ContainerModuleProbe module(options_for(name, temp.path(), archive_name));
    EXPECT_FALSE(module.prepare_resource_before_backup(false)) << archive_name;
  }
  // No commit happened for any refused case, and nothing was written under the work directory.
  EXPECT_TRUE(images_committed_from(id).empty());
  EXPECT_TRUE(fs::is_empty(temp.path()));
}

// A restore directory holding a saved container image under the archive name, as krfd leaves it.
class ContainerDeployment : public ContainerHooks {
 protected:
  // Describes one saved image file ready for deployment.
  struct Saved {
    std::string image;
    std::string restore_directory;
    // The record ID is "/storage/ARCHIVE.krfd". The deployment tests show the module takes the
    // file name from it, so "/storage/other.krfd" leads to RESTORE/other.tar.
    std::string record_id;
    // Uses archive_name, which is declared below; a member function may read any member.
    std::string file() const { return restore_directory + "/" + archive_name + ".tar"; }
    std::string archive_name;
  };

  // Saves an image committed from a stopped container by ID and removes it from Docker.
  Saved saved_image(const std::string& archive_name) {
    // A stopped container whose file system holds the text "deployed", checked later through
    // data_in_image.
    const std::string container = containers_.stopped(unique_name("deploy"), "deployed");
    // docker commit prints the new image's ID, which is used to save and later to look the image
    // up.
    const std::string image = container_test::docker_ok("commit " + q(container));
    // The restore directory name holds quotes and $(x) so deployment paths get the same treatment
    // as export paths.
    const std::string restore_directory = temp_ / "restore 'dir' $(x)";
    fs::create_directories(restore_directory);
    container_test::docker_ok("image save --output " + q(restore_directory + "/" + archive_name + ".tar") + " " +
                              q(image));
    // The image is removed so only a successful deployment can bring it back.
    container_test::docker_ok("rmi " + q(image));
    return {image, restore_directory, "/storage/" + archive_name + ".krfd", archive_name};
  }

  // Deployment is driven by the restore directory and the record ID; no resource is set.
  std::unique_ptr<ContainerModuleProbe> module_for(const Saved& saved,
                                                   const std::map<std::string, std::string>& params) {
    KrModuleOptions options;
    options.tmp_operation_directory = saved.restore_directory;
    options.record_id = saved.record_id;
    auto module = std::make_unique<ContainerModuleProbe>(options);
    for (const auto& [key, value] : params) module->set_param(key, value);
    return module;
  }

  // The references Docker gives the image ("[]" when untagged), after the test keeps it for removal.
  std::string references_of(const std::string& image) {
    images_.forget_later(image);
    // RepoTags prints as "[name:tag]" for a tagged image and "[]" for an untagged one.
    return container_test::docker_ok("image inspect --format '{{.RepoTags}}' " + q(image));
  }

  // Holds the restore directories for the fixture's lifetime.
  kr_test::TempDir temp_;
};

TEST_F(ContainerDeployment, LoadsTheImageUnderTheGivenOrDefaultNameAndRemovesTheFile) {
  const std::string name = unique_name("restored");
  const Saved saved = saved_image("ctr 'a' $(b)");
  const std::string copy = temp_ / "copy.tar";
  fs::copy_file(saved.file(), copy);
  struct Case {
    std::map<std::string, std::string> params;
    std::string references;
  };
  for (const Case& c : std::vector<Case>{
           {{{"new_image_name", name}, {"tag", "v1"}, {"last", "true"}}, "[" + name + ":v1]"},
           {{{"new_image_name", name}}, "[" + name + ":latest]"},
           {{{"new_image_name", "<none>"}, {"tag", "<none>"}}, "[]"},
       }) {
    // Each case loads the same saved image afresh.
    container_test::docker("rmi -f " + q(saved.image));
    // A successful deployment deletes the tar, so each later case copies it back from the copy
    // made up front.
    if (!fs::exists(saved.file())) fs::copy_file(copy, saved.file());
    auto module = module_for(saved, c.params);
    ASSERT_TRUE(module->deployment(false)) << log();
    EXPECT_EQ(references_of(saved.image), c.references);
    EXPECT_FALSE(fs::exists(saved.file()));
    // The contents are checked once, for the tagged case, by reading "deployed" back out of the
    // image.
    if (c.references == "[" + name + ":v1]") {
      EXPECT_EQ(container_test::data_in_image(name + ":v1"), "deployed");
    }
  }
  // Deployment logs the removal of the loaded tar by its full path.
  EXPECT_TRUE(contains(log(), "virtual bool KrModuleDockerContainer::deployment(const bool&): Remove obsoleted file: " +
                                  saved.file()))
      << log();
}

TEST_F(ContainerDeployment, ANameThatCannotBeGivenKeepsTheFileAndLoadsNothing) {
  const Saved saved = saved_image("hostile");
  for (const std::string& hostile :
       {std::string("$(touch ") + witness + ")", std::string("x; touch ") + witness, std::string("Upper")}) {
    auto module = module_for(saved, {{"new_image_name", hostile}, {"tag", "t"}});
    // Each refused name fails the deployment before loading: the tar stays, and the image ID is
    // still unknown to Docker.
    EXPECT_FALSE(module->deployment(false)) << hostile;
    EXPECT_TRUE(fs::exists(saved.file())) << hostile;
    EXPECT_EQ(image_id(saved.image), "") << hostile;
  }
  // Refusals are logged with this phrase, which the backup program also prints.
  EXPECT_TRUE(contains(log(), "refused image name and tag")) << log();
}

// Record IDs whose file name is "..", or holds a newline, are refused before any file is opened.
TEST_F(ContainerDeployment, ARecordIdNamesOnlyAFileInsideTheRestoreDirectory) {
  const Saved saved = saved_image("inside");
  for (const std::string& record_id : {std::string(".."), std::string("/storage/.."), std::string("a\nb.krfd")}) {
    // Same saved file and archive name, with only the record ID swapped.
    auto module = module_for({saved.image, saved.restore_directory, record_id, "inside"}, {});
    EXPECT_FALSE(module->deployment(false)) << record_id;
  }
  EXPECT_TRUE(contains(log(), "refused record id as a file name")) << log();
  // A record ID naming another archive looks for RESTORE/other.tar, which does not exist.
  auto missing = module_for({saved.image, saved.restore_directory, "/storage/other.krfd", "inside"}, {});
  EXPECT_FALSE(missing->deployment(false));
  // The expected message follows the signature with no separator, and ends with the looked-for
  // path.
  EXPECT_TRUE(contains(log(), "virtual bool KrModuleDockerContainer::deployment(const bool&)Resource doesn't exist: " +
                                  saved.restore_directory + "/other.tar"))
      << log();
  // None of the refused or missing cases may touch the real saved file.
  EXPECT_TRUE(fs::exists(saved.file()));
}

TEST_F(ContainerHooks, ARemovalThatFailsIsMarkedForTheRun) {
  const std::string stopped = unique_name("archive-stopped");
  const std::string stopped_id = containers_.stopped(stopped, "s");
  ContainerModuleProbe removed(options_for(stopped));
  // A stopped container is removed, the flag stays clear, and the container no longer exists.
  removed.make_archiving();
  EXPECT_FALSE(removed.archiving_failed()) << log();
  EXPECT_EQ(container_test::container_id(stopped_id), "");

  // Docker refuses to remove a running container.
  const std::string running = unique_name("archive-running");
  const std::string running_id = containers_.running(running, "r");
  ContainerModuleProbe kept(options_for(running));
  // The running container stays, so the flag is set and its ID is unchanged.
  kept.make_archiving();
  EXPECT_TRUE(kept.archiving_failed());
  EXPECT_EQ(container_test::container_id(running), running_id);
  // The command is logged with "--" and the ID in single quotes, which a dash-led or quoted name
  // cannot escape.
  EXPECT_TRUE(contains(log(), "virtual void KrModuleDockerContainer::make_archiving(): Command: /usr/bin/docker rm -- '" +
                                  running_id + "'"))
      << log();

  // Hostile names never resolve, so archiving each one fails and sets the flag.
  for (const auto& name : hostile_names) {
    ContainerModuleProbe module(options_for(name));
    module.make_archiving();
    EXPECT_TRUE(module.archiving_failed()) << name;
  }
}

}  // namespace
