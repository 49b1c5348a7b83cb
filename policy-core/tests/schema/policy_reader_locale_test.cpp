/*
 * Reads a document holding a fractional number while the process's decimal point is a comma, and
 * checks that the reader still takes the point as the separator. A guard object changes the locale
 * for the life of the test and puts it back on scope exit. Where no such locale can be had, the
 * test skips instead of passing without having tested anything.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>

#include "schema/policy_reader.h"
#include "support/temp_dir.h"

namespace tarn::policy {
namespace {

// Switches LC_NUMERIC to a locale whose decimal point is a comma, as a desktop session may, and
// restores the previous locale afterwards. Builds the locale with localedef when the system has
// none installed.
class CommaDecimalLocale {
 public:
  CommaDecimalLocale() {
    if (const char* path = std::getenv("LOCPATH")) old_locpath_ = path;
    // The string that setlocale returns may be overwritten by the next setlocale call, so it is
    // copied before the loop below changes the locale.
    old_numeric_ = std::setlocale(LC_NUMERIC, nullptr);
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
      if (std::setlocale(LC_NUMERIC, name)) {
        active_ = true;
        return;
      }
    }
    const std::string command =
        "localedef -i de_DE -f UTF-8 '" + (dir_ / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return;
    ::setenv("LOCPATH", dir_.path().c_str(), 1);
    active_ = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  }
  ~CommaDecimalLocale() {
    std::setlocale(LC_NUMERIC, old_numeric_.c_str());
    if (old_locpath_)
      ::setenv("LOCPATH", old_locpath_->c_str(), 1);
    else
      ::unsetenv("LOCPATH");
  }
  CommaDecimalLocale(const CommaDecimalLocale&) = delete;
  CommaDecimalLocale& operator=(const CommaDecimalLocale&) = delete;

  bool active() const { return active_ && std::localeconv()->decimal_point[0] == ','; }

 private:
  testing::TempDir dir_;
  std::string old_numeric_;
  std::optional<std::string> old_locpath_;
  bool active_ = false;
};

TEST(PolicyReaderLocale, NumbersReadTheSameInEveryLocale) {
  CommaDecimalLocale locale;
  if (!locale.active()) GTEST_SKIP() << "no locale with a decimal comma can be set up here";
  // The value starts at column 17, after the 16 characters of `schema_version: `. A parser that
  // followed the locale would stop at the point and see 1.
  auto policy = read_policy_yaml("schema_version: 1.5\n");
  ASSERT_FALSE(policy);
  EXPECT_EQ(policy.error().to_string(),
            "schema_version: invalid type: floating point `1.5`, expected u32 at line 1 column 17");
}

}  // namespace
}  // namespace tarn::policy
