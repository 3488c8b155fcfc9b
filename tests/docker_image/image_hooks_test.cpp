// The hooks of the image module called in-process against the real engine: existence, export
// with its settings, deployment and removal, with names that hold shell-special characters.
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "docker_test_kit.h"
#include "harness.h"
#include "kr_module_docker_image.h"
#include "kr_module_main.h"

namespace {

using docker_test::image_id;
using docker_test::q;
using docker_test::unique_name;
using kr_test::contains;
namespace fs = boost::filesystem;

constexpr const char* test_log = "/opt/korvane/log/image_hooks_test.log";
// What an injected command would create.
constexpr const char* witness = "/tmp/kr-img-test-injected";
constexpr const char* home_witness = "kr-img-test-injected";

// A module whose run state the test sets and reads.
class ImageModuleProbe : public KrModuleDockerImage {
 public:
  explicit ImageModuleProbe(KrModuleOptions options) : KrModuleDockerImage(std::move(options)) {}
  KrModuleOptions& run_options() { return options_; }
  void set_param(const std::string& key, const std::string& value) { special_params_[key] = value; }
  bool archiving_failed() const { return archiving_failed_; }
};

KrModuleOptions options_for(const std::string& resource, const std::string& work_directory = "",
                            const std::string& archive_name = "") {
  KrModuleOptions options;
  options.resource = resource;
  options.tmp_operation_directory = work_directory;
  options.archive_name = archive_name;
  return options;
}

// Names that would run a command if a shell read them as they stand.
const std::vector<std::string> hostile_names = {
    std::string("x'; touch ") + witness + "; '",
    std::string("$(touch ") + witness + ")",
    std::string("`touch ") + witness + "`",
    std::string("a\"; touch ") + witness + "; \"",
    std::string("img\ntouch ") + witness,
    "-q",
    "--help",
};

class ImageHooks : public docker_test::DockerTest {
 protected:
  void SetUp() override {
    docker_test::DockerTest::SetUp();
    kr_register_module_log_destinations(test_log);
    fs::remove(witness);
  }
  void TearDown() override {
    EXPECT_FALSE(fs::exists(witness)) << "a name ran a command";
    EXPECT_FALSE(fs::exists(std::string(getenv("HOME") ? getenv("HOME") : "/root") + "/" + home_witness))
        << "a name ran a command";
  }

  std::string log() const { return kr_test::read_file(test_log); }

  // Releases the settings of a finished backup and returns what it printed.
  static std::string released_settings(ImageModuleProbe& module) {
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(module.release_resource_after_backup());
    return ::testing::internal::GetCapturedStdout();
  }
};

TEST_F(ImageHooks, ExistenceMatchesAWholeIdOrNameNeverAPartOfOne) {
  const std::string repository = unique_name("exists");
  const std::string id = images_.make(repository + ":t1");
  images_.add_tag(id, repository + "-second:t2");
  const std::string hex = id.substr(7);

  struct Case {
    std::string resource;
    bool exists;
  };
  std::vector<Case> cases = {
      {hex.substr(0, 12), true},
      {id, true},
      {hex, true},
      {repository + ":t1", true},
      {repository + "-second:t2", true},
      {hex.substr(0, 11), false},
      {hex.substr(2, 12), false},
      {repository, false},  // no tag "latest"
      {repository + ":t", false},
      {"ubuntu", true},
  };
  for (const auto& name : hostile_names) cases.push_back({name, false});
  for (const auto& c : cases) {
    ImageModuleProbe module(options_for(c.resource));
    EXPECT_EQ(module.resource_exists(), c.exists) << c.resource;
  }
  // The refusal keeps the command and names the resource.
  EXPECT_TRUE(contains(log(), "virtual bool KrModuleDockerImage::resource_exists(): Command: /usr/bin/docker images"))
      << log();
  EXPECT_TRUE(contains(log(), "virtual bool KrModuleDockerImage::resource_exists(): not listed: \"" + repository +
                                  ":t\""))
      << log();
}

// The export of one image and the settings that let a restore name it again.
struct ExportCase {
  std::string label;
  std::vector<std::string> tags;  // tags of the image; none: Docker lists it as <none>
  int named_by;                   // -1: the resource is the short ID, else the index of the tag
};

void PrintTo(const ExportCase& c, std::ostream* os) { *os << c.label; }

class ImageExport : public ImageHooks, public ::testing::WithParamInterface<ExportCase> {};

TEST_P(ImageExport, SavesTheImageAndNamesOneValidRepositoryAndTag) {
  const auto& c = GetParam();
  std::vector<std::string> references;
  for (const auto& tag : c.tags) references.push_back(unique_name("export") + ":" + tag);
  const std::string id = images_.make(references.empty() ? "" : references.front());
  for (std::size_t i = 1; i < references.size(); ++i) images_.add_tag(id, references[i]);
  const std::string resource = c.named_by < 0 ? id.substr(7, 12) : references[c.named_by];

  // A work directory and an archive name that a shell would split or run.
  const kr_test::TempDir temp;
  const std::string work_directory = temp / ("work dir 'with' \"quotes\" $(touch " + std::string(witness) + "); x");
  // An archive name is one path element: the command it holds has no slash.
  const std::string archive_name = "img 'one' $(cd; touch " + std::string(home_witness) + ") \"x\"";
  ImageModuleProbe module(options_for(resource, work_directory, archive_name));
  ASSERT_TRUE(module.prepare_resource_before_backup(false)) << log();

  const std::string export_directory = work_directory + "/" + archive_name;
  const std::string image_file = export_directory + "/" + archive_name + ".tar";
  EXPECT_TRUE(fs::is_regular_file(image_file));
  EXPECT_EQ(module.run_options().resource_list_file, export_directory + "/krfd.list");
  EXPECT_TRUE(contains(kr_test::read_file(export_directory + "/krfd.list"),
                       "   " + image_file + " : " + archive_name + ".tar\n"));
  // The saved file is the image itself.
  const auto manifest = kr_test::run_shell("tar -xOf " + q(image_file) + " manifest.json");
  EXPECT_TRUE(contains(manifest.out, id.substr(7))) << manifest.out;

  const std::string printed = released_settings(module);
  if (references.empty()) {
    EXPECT_EQ(printed, "");
    return;
  }
  const std::vector<std::string> lines = kr_test::split_lines(printed);
  ASSERT_EQ(lines.size(), 2u) << printed;
  const std::string prefix_name = "MODULE SETTING:new_image_name:";
  const std::string prefix_tag = "MODULE SETTING:tag:";
  ASSERT_EQ(lines[0].rfind(prefix_name, 0), 0u) << printed;
  ASSERT_EQ(lines[1].rfind(prefix_tag, 0), 0u) << printed;
  const std::string named = lines[0].substr(prefix_name.size()) + ":" + lines[1].substr(prefix_tag.size());
  if (c.named_by >= 0) {
    EXPECT_EQ(named, references[c.named_by]);
  } else {
    // The first line Docker lists for the image: one of its own references, whole.
    EXPECT_NE(std::find(references.begin(), references.end(), named), references.end()) << printed;
  }
}

INSTANTIATE_TEST_SUITE_P(Images, ImageExport,
                         ::testing::Values(ExportCase{"one_tag_by_id", {"t1"}, -1},
                                           ExportCase{"one_tag_by_name", {"t1"}, 0},
                                           ExportCase{"two_tags_by_id", {"t1", "t2"}, -1},
                                           ExportCase{"two_tags_by_second_name", {"t1", "t2"}, 1},
                                           ExportCase{"untagged_by_id", {}, -1}),
                         [](const auto& info) { return info.param.label; });

TEST_F(ImageHooks, ExportOfANameThatIsNoImageFailsWithoutRunningIt) {
  const kr_test::TempDir temp;
  for (const auto& name : hostile_names) {
    ImageModuleProbe module(options_for(name, temp.path(), "archive"));
    EXPECT_FALSE(module.prepare_resource_before_backup(false)) << name;
    EXPECT_EQ(released_settings(module), "");
  }
  // An archive name that would leave the work directory is refused.
  for (const std::string archive_name : {"..", "a/b", "a\nb"}) {
    ImageModuleProbe module(options_for("ubuntu", temp.path(), archive_name));
    EXPECT_FALSE(module.prepare_resource_before_backup(false)) << archive_name;
  }
  EXPECT_FALSE(fs::exists(temp / "a"));
}

// A restore directory holding the saved image under the archive name, as krfd leaves it.
class ImageDeployment : public ImageHooks {
 protected:
  struct Saved {
    std::string id;
    std::string restore_directory;
    std::string record_id;
  };

  // Saves a fresh image into the restore directory and removes it from Docker.
  Saved saved_image(const std::string& archive_name) {
    const std::string id = images_.make(unique_name("deploy") + ":t1");
    const std::string restore_directory = temp_ / "restore 'dir' $(x)";
    fs::create_directories(restore_directory);
    docker_test::docker_ok("image save --output " + q(restore_directory + "/" + archive_name + ".tar") + " " + q(id));
    docker_test::docker_ok("rmi -f " + q(id));
    EXPECT_EQ(image_id(id), "");
    return {id, restore_directory, "/storage/" + archive_name + ".krfd"};
  }

  std::unique_ptr<ImageModuleProbe> module_for(const Saved& saved, const std::map<std::string, std::string>& params) {
    KrModuleOptions options;
    options.tmp_operation_directory = saved.restore_directory;
    options.record_id = saved.record_id;
    auto module = std::make_unique<ImageModuleProbe>(options);
    for (const auto& [key, value] : params) module->set_param(key, value);
    return module;
  }

  kr_test::TempDir temp_;
};

TEST_F(ImageDeployment, LoadsTheImageUnderTheGivenNameAndTagAndRemovesTheFile) {
  const std::string archive_name = "img 'a' $(b)";
  const Saved saved = saved_image(archive_name);
  const std::string name = unique_name("restored");
  // A tag carried over with a trailing blank still names the image.
  auto module = module_for(saved, {{"new_image_name", name}, {"tag", "v1 "}, {"last", "true"}});
  ASSERT_TRUE(module->deployment(false)) << log();
  images_.forget_later(saved.id);

  EXPECT_EQ(image_id(name + ":v1"), saved.id);
  EXPECT_FALSE(fs::exists(saved.restore_directory + "/" + archive_name + ".tar"));
  EXPECT_TRUE(contains(log(), "Remove obsoleted file: " + saved.restore_directory)) << log();
  const auto container = docker_test::docker("run --rm " + q(name + ":v1") + " /bin/true");
  EXPECT_EQ(container.exit_code, 0) << container.out << container.err;
}

TEST_F(ImageDeployment, WithoutAUsableNameTheImageIsLoadedUntagged) {
  for (const std::map<std::string, std::string>& params :
       std::vector<std::map<std::string, std::string>>{{}, {{"new_image_name", "<none>"}, {"tag", "<none>"}},
                                                       {{"new_image_name", "x"}}}) {
    const Saved saved = saved_image("untagged");
    auto module = module_for(saved, params);
    EXPECT_TRUE(module->deployment(false)) << log();
    images_.forget_later(saved.id);
    EXPECT_EQ(image_id(saved.id), saved.id);
    const std::string references = docker_test::docker_ok("image inspect --format '{{.RepoTags}}' " + q(saved.id));
    EXPECT_EQ(references, "[]");
  }
  EXPECT_FALSE(contains(log(), "tag -- ")) << "no tag command may run with <none>: " << log();
}

TEST_F(ImageDeployment, ANameThatIsNoReferenceIsRefusedBeforeTheLoad) {
  const Saved saved = saved_image("hostile");
  for (const auto& [name, tag] : std::vector<std::pair<std::string, std::string>>{
           {std::string("$(touch ") + witness + ")", "t"},
           {std::string("x; touch ") + witness, "t"},
           {"Upper", "t"},
           {"ok", "a b"}}) {
    auto module = module_for(saved, {{"new_image_name", name}, {"tag", tag}});
    EXPECT_FALSE(module->deployment(false)) << name;
    // Nothing was loaded, and the file is still there for a restore under a valid name.
    EXPECT_EQ(image_id(saved.id), "") << name;
    EXPECT_TRUE(fs::exists(saved.restore_directory + "/hostile.tar")) << name;
  }
  images_.forget_later(saved.id);
  EXPECT_TRUE(contains(log(), "virtual bool KrModuleDockerImage::deployment(const bool&): refused image name and "
                              "tag: \"Upper:t\""))
      << log();
}

TEST_F(ImageDeployment, AFileSavedUnderANameKeepsThatNameWithAWarning) {
  // Older backups saved an image named by repository and tag under that name; its load sets the
  // name again and reports no ID to tag.
  const std::string reference = unique_name("old") + ":t1";
  const std::string id = images_.make(reference);
  const std::string restore_directory = temp_ / "old";
  fs::create_directories(restore_directory);
  docker_test::docker_ok("image save --output " + q(restore_directory + "/old.tar") + " " + q(reference));
  docker_test::docker_ok("rmi -f " + q(id));

  const std::string name = unique_name("new");
  auto module = module_for({id, restore_directory, "/storage/old.krfd"}, {{"new_image_name", name}, {"tag", "v1"}});
  EXPECT_TRUE(module->deployment(false)) << log();
  EXPECT_EQ(image_id(reference), id);
  EXPECT_EQ(image_id(name + ":v1"), "");
  EXPECT_TRUE(contains(log(), "virtual bool KrModuleDockerImage::deployment(const bool&): the image file names its "
                              "image itself (Loaded image: " +
                                  reference + "); it keeps that name and is not named " + name + ":v1"))
      << log();
}

TEST_F(ImageDeployment, ARecordIdIsOnlyTheFileNameInsideTheRestoreDirectory) {
  const Saved saved = saved_image("inside");
  // A file the record id's directory part would point at outside the restore directory.
  fs::create_directories(temp_ / "outside");
  docker_test::docker_ok("image save --output " + q(temp_ / "outside/inside.tar") + " ubuntu");
  for (const std::string& record_id : {std::string(".."), std::string("/storage/.."), std::string("a\nb.krfd"),
                                      std::string("ab")}) {
    auto module = module_for({saved.id, saved.restore_directory, record_id}, {});
    EXPECT_FALSE(module->deployment(false)) << record_id;
  }
  EXPECT_TRUE(contains(log(), "refused record id as a file name")) << log();
  // "../outside/inside.krfd" names the file inside.tar of the restore directory, nothing above it.
  auto module = module_for({saved.id, saved.restore_directory, "../outside/inside.krfd"}, {});
  EXPECT_TRUE(module->deployment(false)) << log();
  images_.forget_later(saved.id);
  EXPECT_EQ(image_id(saved.id), saved.id);
  EXPECT_TRUE(fs::exists(temp_ / "outside/inside.tar"));
  // A second deployment finds no file.
  auto again = module_for({saved.id, saved.restore_directory, "../outside/inside.krfd"}, {});
  EXPECT_FALSE(again->deployment(false));
  EXPECT_TRUE(contains(log(), "virtual bool KrModuleDockerImage::deployment(const bool&)Resource doesn't exist: "))
      << log();
}

TEST_F(ImageHooks, ARemovalThatFailsIsMarkedForTheRun) {
  const std::string single = images_.make(unique_name("archive") + ":t1");
  ImageModuleProbe removed(options_for(single.substr(7, 12)));
  removed.make_archiving();
  EXPECT_FALSE(removed.archiving_failed()) << log();
  EXPECT_EQ(image_id(single), "");

  // Docker refuses to remove by ID an image that two repositories name.
  const std::string shared = images_.make(unique_name("archive") + ":t1");
  images_.add_tag(shared, unique_name("archive") + ":t2");
  ImageModuleProbe kept(options_for(shared.substr(7, 12)));
  kept.make_archiving();
  EXPECT_TRUE(kept.archiving_failed());
  EXPECT_EQ(image_id(shared), shared);
  EXPECT_TRUE(contains(log(), "virtual void KrModuleDockerImage::make_archiving(): Command: /usr/bin/docker rmi -- '" +
                                  shared.substr(7, 12) + "'"))
      << log();

  for (const auto& name : hostile_names) {
    ImageModuleProbe module(options_for(name));
    module.make_archiving();
    EXPECT_TRUE(module.archiving_failed()) << name;
  }
  EXPECT_FALSE(image_id("ubuntu:latest").empty());
}

}  // namespace
