/*
 * Tests UUID parsing and generation, and the identity stored in a file under the home directory.
 * The fixture points HOME at a temporary directory, so get_or_create() works there, and the tests
 * compare the identity it returns with the file's contents.
 */
#include "identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

#include "support/log_capture.h"
#include "support/process_state.h"
#include "support/temp_dir.h"

namespace tarn::telemetry {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

constexpr std::string_view kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Every accepted form prints as the lower-case hyphenated kId. The refused ones include a missing
// digit, a wrong separator, a non-hex "g", braces around the form without hyphens, and a leading
// space: parse() does not trim.
TEST(UuidParse, AcceptsTheStandardForms) {
  for (std::string_view text :
       {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
        "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    auto id = Uuid::parse(text);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(id->to_string(), kId);
  }
  for (std::string_view text :
       {"", "not a uuid", "67e55044-10b1-426f-9247-bb680e5fe0c",
        "67e55044x10b1-426f-9247-bb680e5fe0c8", "67e55044-10b1-426f-9247-bb680e5fe0cg",
        "{67e5504410b1426f9247bb680e5fe0c8}", " 67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    EXPECT_FALSE(Uuid::parse(text)) << text;
  }
}

TEST(UuidNew, IsRandomVersionFour) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string text = Uuid::new_v4().to_string();
    ASSERT_EQ(text.size(), 36u);
    // Index 14 starts the third group and holds the version. Index 19 starts the fourth, whose top
    // two bits are the variant 10, leaving only 8, 9, a or b.
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 100u);
}

class Identity : public ::testing::Test {
 protected:
  fs::path file() const { return home_ / ".tarn/telemetry_id"; }
  // Installed before anything is logged: events before a destination exists go nowhere.
  testing::LogCapture* log_ = testing::LogCapture::instance();
  TempDir home_;
  // Must follow home_, since members are initialised in declaration order and this one uses its
  // path.
  ScopedEnv env_{"HOME", home_.path().string()};
};

TEST_F(Identity, NewIdentityIsStoredAndKept) {
  const Uuid first = identity::get_or_create();
  EXPECT_EQ(read_file(file()), first.to_string());
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits; what remains must give access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(home_ / ".tarn/telemetry_id.tmp"));
  EXPECT_EQ(identity::get_or_create(), first);
}

// Surrounding white space is tolerated here although Uuid::parse refuses it. The file must keep
// its exact bytes, so a readable identity is not normalised on disk.
TEST_F(Identity, OtherTextFormsAreAcceptedWithoutRewriting) {
  for (std::string stored : {std::string("{67E55044-10B1-426F-9247-BB680E5FE0C8}"),
                             std::string(kId) + "\n", "  urn:uuid:" + std::string(kId) + " \n"}) {
    write_file(file(), stored);
    EXPECT_EQ(identity::get_or_create().to_string(), kId);
    EXPECT_EQ(read_file(file()), stored);
  }
}

TEST_F(Identity, InvalidTextIsReplaced) {
  write_file(file(), "garbage");
  const Uuid id = identity::get_or_create();
  EXPECT_EQ(read_file(file()), id.to_string());
  ASSERT_NE(log_, nullptr);
  EXPECT_TRUE(
      log_->last_with_prefix("telemetry: identity file contains invalid UUID, regenerating"));
}

// A regular file named .tarn makes creating the directory fail, yet the caller still gets a usable
// identity.
TEST_F(Identity, UnstorableIdentityIsStillAnswered) {
  write_file(home_ / ".tarn", "a file where the directory belongs");
  const Uuid a = identity::get_or_create();
  const Uuid b = identity::get_or_create();
  EXPECT_NE(a, b);  // nothing stored, so each call makes a new one
  ASSERT_NE(log_, nullptr);
  EXPECT_TRUE(log_->last_with_prefix("telemetry: failed to create identity dir: "));
}

}  // namespace
}  // namespace tarn::telemetry
