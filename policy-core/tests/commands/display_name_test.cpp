/*
 * Checks how a typed path is cut down to the short name shown to the user, and when the whole path
 * is shown instead. The table covers the component lookup, and the last test covers the fallbacks
 * built on it.
 */
#include "commands/display_name.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarn::policy::commands {
namespace {

struct NameCase {
  const char* typed;
  std::optional<std::string> last;
};

class LastComponent : public ::testing::TestWithParam<NameCase> {};

TEST_P(LastComponent, IsTheFinalNamedComponent) {
  EXPECT_EQ(last_component(GetParam().typed), GetParam().last) << GetParam().typed;
}

// Trailing slashes and "." are skipped, so "a/./" gives "a". A final ".." names nothing by itself,
// so "a/.." gives no component, not "a".
INSTANTIATE_TEST_SUITE_P(
    Table, LastComponent,
    ::testing::Values(NameCase{".tarn/policy.yml", "policy.yml"},
                      NameCase{"~/proj/.tarn/policy.yml", "policy.yml"}, NameCase{"p.yml", "p.yml"},
                      NameCase{"/abs/dir/", "dir"}, NameCase{"a/./", "a"}, NameCase{"a/b/.", "b"},
                      NameCase{"a/..", std::nullopt}, NameCase{"..", std::nullopt},
                      NameCase{".", std::nullopt}, NameCase{"./", std::nullopt},
                      NameCase{"/", std::nullopt}, NameCase{"", std::nullopt},
                      NameCase{"./x", "x"}));

// The two functions differ on a name that is not UTF-8: display_name returns its raw bytes, while
// display_name_utf8 falls back to the whole typed path.
TEST(DisplayName, FallsBackToThePathAsTyped) {
  EXPECT_EQ(display_name("dir/.."), "dir/..");
  EXPECT_EQ(display_name("/"), "/");
  EXPECT_EQ(display_name_utf8("dir/\xff.yml"), "dir/\xff.yml");
  EXPECT_EQ(display_name("dir/\xff.yml"), "\xff.yml");
}

}  // namespace
}  // namespace tarn::policy::commands
