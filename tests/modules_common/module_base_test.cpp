// The module base class: state right after construction and its small lookups.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_line_probe.h"

namespace {

// Inherits ProbeModule's constructors and exposes krfd_flag_names_ for direct comparison.
class BaseProbe : public kr_cmdline_test::ProbeModule {
 public:
  using ProbeModule::ProbeModule;
  using KrModuleUniversal::krfd_flag_names_;
};

TEST(ModuleBase, HoldsTheKrfdFlagNamesInOrderRightAfterConstruction) {
  const BaseProbe module;
  // Order matters: the whole vector is compared, so a reordering fails as surely as a missing
  // name.
  EXPECT_EQ(module.krfd_flag_names_, (std::vector<std::string>{"worker_parallelism", "network_parallelism",
                                                                "enable_multithreading", "enable_flexible_dedup"}));
}

TEST(ModuleBase, WorksOnItsOwnCopyOfTheOptions) {
  KrModuleOptions declared;
  declared.supports_dedup = true;
  declared.restriction_list_path = "/opt/korvane/etc/list";
  // The options are changed after construction, yet the module must keep the first values, so it
  // has to hold a copy rather than a reference.
  BaseProbe module(declared);
  declared.supports_dedup = false;
  declared.restriction_list_path.clear();
  EXPECT_TRUE(module.options().supports_dedup);
  EXPECT_EQ(module.options().restriction_list_path, "/opt/korvane/etc/list");
}

struct SpecialParamCase {
  std::string name;
  std::map<std::string, std::string> params;
  bool found;
  std::string value;  // the caller's string afterwards; it starts as "previous"
  bool passed;        // has_special_param_passed_from_client
};

void PrintTo(const SpecialParamCase& c, std::ostream* os) { *os << c.name; }

class FindSpecialParam : public ::testing::TestWithParam<SpecialParamCase> {};

// find_special_param returns true only for a non-empty value, but it copies a present empty value
// anyway, leaving the caller's string "". has_special_param_passed_from_client only asks whether
// the key exists, so that case reports true.
TEST_P(FindSpecialParam, CopiesPresentValuesAndLeavesTheCallersStringOtherwise) {
  const auto& c = GetParam();
  BaseProbe module;
  module.special_params_ = c.params;
  std::string value = "previous";
  EXPECT_EQ(module.find_special_param("tag", value), c.found);
  EXPECT_EQ(value, c.value);
  EXPECT_EQ(module.has_special_param_passed_from_client("tag"), c.passed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FindSpecialParam,
    ::testing::Values(SpecialParamCase{"absent", {{"other", "x"}}, false, "previous", false},
                      SpecialParamCase{"present", {{"tag", "v1"}}, true, "v1", true},
                      SpecialParamCase{"present_but_empty", {{"tag", ""}}, false, "", true},
                      SpecialParamCase{"name_is_case_sensitive", {{"Tag", "v1"}}, false, "previous", false}),
    [](const auto& info) { return info.param.name; });

// Casts 0 through 20 to the enum and expects only verify_in_client_defined_storage to need an
// e-signature.
TEST(ModuleBase, OnlyTheVerificationNeedsAnESignature) {
  BaseProbe module;
  for (int value = 0; value <= 20; ++value) {
    const auto operation = static_cast<KrModuleOperations>(value);
    EXPECT_EQ(module.need_esign_for_operation(operation),
              operation == KrModuleOperations::verify_in_client_defined_storage)
        << "operation " << value;
  }
}

}  // namespace
