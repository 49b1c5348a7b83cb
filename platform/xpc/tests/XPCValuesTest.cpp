/*
 * Checks the value rules beneath the transport: strict Base64, which JSON values each XPCType
 * accepts, the error text for a wrong argument list, and how a service name becomes a socket path.
 * The value checks are plain calls compared with tables. The path depends on two environment
 * variables, so a fixture saves both before each test and puts them back afterwards, and the tests
 * set what they need themselves.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "xpc/Base64.h"
#include "xpc/ServiceLocation.h"
#include "xpc/XPCInterface.h"

namespace tarn::platform {
namespace {

using nlohmann::json;

TEST(Base64, RoundTripsAndRefusesOtherText) {
  // The lengths cover all padding forms: one byte left over gives two padding signs, two give one,
  // none gives none. The last sample starts with a null byte, so its length is passed explicitly;
  // otherwise the string would be empty.
  for (const std::string& text :
       std::vector<std::string>{"", "f", "fo", "foo", "foob", std::string("\0\xff\x10", 3)}) {
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    auto encoded = encodeBase64(bytes);
    EXPECT_TRUE(isBase64(encoded)) << encoded;
    EXPECT_EQ(decodeBase64(encoded), bytes) << encoded;
  }
  // The bytes 66 6F split into the six-bit groups 25, 38 and 60 (the last filled with two zero
  // bits), which are Z, m and 8; one sign pads to four characters.
  EXPECT_EQ(encodeBase64(std::vector<std::uint8_t>{'f', 'o'}), "Zm8=");
  // Near misses: missing, misplaced or excess padding, a character outside the alphabet, and the
  // line breaks and spaces that lenient decoders skip.
  for (const char* bad : {"Zm8", "Zm=8", "Z===", "====", "Zm8!", "Zm8=\n", "Zm 8"}) {
    EXPECT_FALSE(decodeBase64(bad)) << bad;
  }
}

TEST(XPCValues, EachTypeAcceptsItsValuesOnly) {
  // 2^63 is one more than the largest int64, so it must fail as int64 and pass as uint64. It is
  // built unsigned because no signed 64-bit value can hold it.
  const json big = json(std::uint64_t{1} << 63);
  // The integer rows sit on both sides of each type's bounds. The smallest int64 is written as a
  // subtraction because 9223372036854775808 does not fit a long long before the minus is applied.
  const struct {
    XPCType type;
    json value;
    bool ok;
  } cases[] = {
      {XPCType::string, "x", true},
      {XPCType::string, nullptr, false},
      {XPCType::string, 1, false},
      {XPCType::optionalString, nullptr, true},
      {XPCType::optionalString, "x", true},
      {XPCType::optionalString, false, false},
      {XPCType::bytes, "Zm8=", true},
      {XPCType::bytes, "Zm8", false},
      {XPCType::bytes, nullptr, false},
      {XPCType::optionalBytes, nullptr, true},
      {XPCType::optionalBytes, "", true},
      {XPCType::boolean, true, true},
      {XPCType::boolean, 1, false},
      {XPCType::int64, -9223372036854775807LL - 1, true},
      {XPCType::int64, big, false},
      {XPCType::int64, 1.5, false},
      {XPCType::int64, "1", false},
      {XPCType::int32, 2147483647, true},
      {XPCType::int32, 2147483648LL, false},
      {XPCType::int32, -2147483648LL, true},
      {XPCType::int32, -2147483649LL, false},
      {XPCType::uint16, 65535, true},
      {XPCType::uint16, 65536, false},
      {XPCType::uint16, -1, false},
      {XPCType::uint32, 4294967295LL, true},
      {XPCType::uint32, 4294967296LL, false},
      {XPCType::uint64, big, true},
      {XPCType::uint64, -1, false},
      {XPCType::stringList, json::array({"a", "b"}), true},
      {XPCType::stringList, json::array(), true},
      {XPCType::stringList, json::array({"a", 1}), false},
      {XPCType::int32List, json::array({1, -2}), true},
      {XPCType::int32List, json::array({1, 4294967296LL}), false},
      {XPCType::fileDescriptor, 0, true},
      {XPCType::fileDescriptor, 1, false},  // only one descriptor came with the message
      {XPCType::fileDescriptor, -1, false},
  };
  for (const auto& c : cases) {
    // The last argument is the number of descriptors that came with the message. A descriptor
    // value is a position among them, so with 1 only 0 passes.
    EXPECT_EQ(xpcValueMatches(c.value, c.type, 1), c.ok)
        << xpcTypeName(c.type) << " " << c.value.dump();
  }
}

TEST(XPCValues, ArgumentListsAreCheckedForCountAndTypes) {
  const std::vector<XPCType> types{XPCType::string, XPCType::int32};
  // An empty result means the list is accepted; otherwise it holds the error text.
  EXPECT_FALSE(checkXPCValues(json::array({"a", 1}), types, 0));
  EXPECT_EQ(checkXPCValues(json::array({"a"}), types, 0), "expected 2 values, got 1");
  EXPECT_EQ(checkXPCValues(json::array({"a", 1, 2}), types, 0), "expected 2 values, got 3");
  // Positions are counted from 1, so the element at index 1 is value 2. A number in quotes is not
  // converted.
  EXPECT_EQ(checkXPCValues(json::array({"a", "1"}), types, 0), "value 2 is not a valid int32");
  EXPECT_EQ(checkXPCValues(json::object(), types, 0), "values are not a list");
}

// The environment belongs to the whole process, so a change left behind would reach later tests.
class ServiceLocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saveRuntime_ = save("TARN_RUNTIME_DIR");
    saveXdg_ = save("XDG_RUNTIME_DIR");
  }
  void TearDown() override {
    restore("TARN_RUNTIME_DIR", saveRuntime_);
    restore("XDG_RUNTIME_DIR", saveXdg_);
  }
  static std::optional<std::string> save(const char* name) {
    const char* v = std::getenv(name);
    // Copied at once, because a later setenv may invalidate the pointer from getenv. An unset
    // variable stays distinct from an empty one, so restore can remove it again.
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name, v->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::optional<std::string> saveRuntime_, saveXdg_;
};

TEST_F(ServiceLocationTest, SystemUserAndOverride) {
  ::unsetenv("TARN_RUNTIME_DIR");
  ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  // XDG_RUNTIME_DIR is set at this point and must not affect the system scope.
  EXPECT_EQ(serviceSocketPath("xyz.quorlin.tarn-daemon", XPCServiceScope::system),
            "/run/tarn/xyz.quorlin.tarn-daemon.sock");
  EXPECT_EQ(serviceSocketPath("xyz.quorlin.tarn.agent", XPCServiceScope::user),
            "/run/user/1000/tarn/xyz.quorlin.tarn.agent.sock");
  ::unsetenv("XDG_RUNTIME_DIR");
  // Without XDG_RUNTIME_DIR the user scope has no directory, and there is no fallback to the
  // system one.
  EXPECT_FALSE(serviceSocketPath("xyz.quorlin.tarn.agent", XPCServiceScope::user));
  ::setenv("TARN_RUNTIME_DIR", "/tmp/t", 1);
  // The override wins for both scopes and is used as it stands, with no tarn subdirectory added.
  EXPECT_EQ(serviceSocketPath("a", XPCServiceScope::system), "/tmp/t/a.sock");
  EXPECT_EQ(serviceSocketPath("a", XPCServiceScope::user), "/tmp/t/a.sock");
}

TEST_F(ServiceLocationTest, NamesThatAreNotPlainFileNamesAreRefused) {
  ::setenv("TARN_RUNTIME_DIR", "/tmp/t", 1);
  // The override is set, so a directory is available and each refusal is due to the name alone.
  for (const char* name : {"", ".", "..", "../etc/x", "a/b"}) {
    EXPECT_FALSE(serviceSocketPath(name, XPCServiceScope::system)) << name;
  }
  // The path would take 7 + 200 + 5 = 212 bytes, more than the 108 that a Unix socket address
  // holds on Linux.
  EXPECT_FALSE(serviceSocketPath(std::string(200, 'a'), XPCServiceScope::system));
}

}  // namespace
}  // namespace tarn::platform
