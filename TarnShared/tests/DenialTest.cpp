/*
 * Fixes the JSON form of a denial and the texts and comparisons derived from it. A denial is
 * written as an object with one key, the name of its case, whose value holds the fields under
 * "_0". encodeDenial must give that exact text, and decodeDenial must restore an equal value or
 * report the error's kind and the path to it. The later tests cover the display texts, the signal
 * names, and equality and hashing, where differently composed Unicode text counts as the same.
 */
#include "TarnShared/Denial.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace tarn {
namespace {

// The text serves both ways: as the exact output, so key order matters, and as the input to read
// back.
struct WireCase {
  Denial denial;
  std::string json;
};

TEST(Denial, EveryCaseWritesItsExactFormAndReadsBack) {
  // An absent process name or address leaves its key out instead of writing null, while an empty
  // argument list is still written as []. The signal -2147483647 - 1 is the smallest 32-bit
  // integer, written as a sum because 2147483648 doesn't fit an int.
  const WireCase cases[] = {
      {FileDenial{"/etc/hosts", "read", "curl"},
       R"({"file":{"_0":{"path":"/etc/hosts","operation":"read","processName":"curl"}}})"},
      {FileDenial{"/tmp/x", "write", std::nullopt},
       R"({"file":{"_0":{"path":"/tmp/x","operation":"write"}}})"},
      {NetworkDenial{"::1", 443, "node"},
       R"({"network":{"_0":{"host":"::1","port":443,"processName":"node"}}})"},
      {NetworkDenial{"localhost", 8000, std::nullopt, "127.0.0.1"},
       R"({"network":{"_0":{"host":"localhost","port":8000,"address":"127.0.0.1"}}})"},
      {ExecDenial{"/usr/bin/git", {"git", "push"}, std::nullopt},
       R"({"exec":{"_0":{"path":"/usr/bin/git","args":["git","push"]}}})"},
      {ExecDenial{"/bin/ls", {}, "sh"},
       R"({"exec":{"_0":{"path":"/bin/ls","args":[],"processName":"sh"}}})"},
      {SignalDenial{15, 123, std::nullopt}, R"({"signal":{"_0":{"sig":15,"targetPid":123}}})"},
      {SignalDenial{-2147483647 - 1, -1, "x"},
       R"({"signal":{"_0":{"sig":-2147483648,"targetPid":-1,"processName":"x"}}})"},
      {IoDeviceDenial{"IOHIDLibUserClient", "zoom"},
       R"({"ioDevice":{"_0":{"userClientClass":"IOHIDLibUserClient","processName":"zoom"}}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeDenial(c.denial), c.json);
    auto back = decodeDenial(c.json);
    // Stops here on an error, since the value is dereferenced on the next line.
    ASSERT_TRUE(back) << c.json << ": " << back.error().text();
    EXPECT_EQ(*back, c.denial) << c.json;
  }
}

// Unknown keys are ignored at every level, so "extra" beside "file" doesn't count as a second
// case. A null process name reads the same as a missing one.
TEST(Denial, ReadingAcceptsAnyKeyOrderNullAndUnknownKeys) {
  auto d = decodeDenial(
      R"({"extra":1,"file":{"more":true,"_0":{"processName":null,"operation":"read","zzz":[],"path":"/a"}}})");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(*d, Denial(FileDenial{"/a", "read", std::nullopt}));
}

// Exactly one known case name must be present: none and two are refused alike. Names are
// case-sensitive, so "iodevice" is unknown although typeString() returns that spelling; the JSON
// key is "ioDevice".
TEST(Denial, RefusesDocumentsThatDoNotNameOneCase) {
  // A missing key is reported with the path of the object that lacks it, but a null or wrongly
  // typed value with its own path, and array positions count from zero as "Index 1". A whole
  // number out of range, such as port 65536, is dataCorrupted, while 80.5 is a typeMismatch.
  const struct {
    const char* json;
    DecodingError::Kind kind;
    const char* description;  // empty: the JSON reader's own wording
    std::vector<std::string> path;
  } cases[] = {
      {"{}", DecodingError::Kind::typeMismatch, "Invalid number of keys found, expected one.", {}},
      {R"({"other":{}})",
       DecodingError::Kind::typeMismatch,
       "Invalid number of keys found, expected one.",
       {}},
      {R"({"file":{"_0":{}},"exec":{"_0":{}}})",
       DecodingError::Kind::typeMismatch,
       "Invalid number of keys found, expected one.",
       {}},
      {R"({"iodevice":{"_0":{"userClientClass":"x"}}})",
       DecodingError::Kind::typeMismatch,
       "Invalid number of keys found, expected one.",
       {}},
      {R"({"file":{}})", DecodingError::Kind::keyNotFound, "", {"file"}},
      {R"({"file":5})", DecodingError::Kind::typeMismatch, "", {"file"}},
      {R"({"file":{"_0":{"path":"/a"}}})", DecodingError::Kind::keyNotFound, "", {"file", "_0"}},
      {R"({"file":{"_0":{"path":null,"operation":"read"}}})",
       DecodingError::Kind::valueNotFound,
       "",
       {"file", "_0", "path"}},
      {R"({"file":{"_0":{"path":1,"operation":"read"}}})",
       DecodingError::Kind::typeMismatch,
       "",
       {"file", "_0", "path"}},
      {R"({"network":{"_0":{"host":"h","port":65536}}})",
       DecodingError::Kind::dataCorrupted,
       "",
       {"network", "_0", "port"}},
      {R"({"network":{"_0":{"host":"h","port":-1}}})",
       DecodingError::Kind::dataCorrupted,
       "",
       {"network", "_0", "port"}},
      {R"({"network":{"_0":{"host":"h","port":80.5}}})",
       DecodingError::Kind::typeMismatch,
       "",
       {"network", "_0", "port"}},
      {R"({"signal":{"_0":{"sig":2147483648,"targetPid":1}}})",
       DecodingError::Kind::dataCorrupted,
       "",
       {"signal", "_0", "sig"}},
      {R"({"exec":{"_0":{"path":"/x","args":["a",2]}}})",
       DecodingError::Kind::typeMismatch,
       "",
       {"exec", "_0", "args", "Index 1"}},
      {R"({"file":{"_0":{"path":"/a","operation":"read","processName":7}}})",
       DecodingError::Kind::typeMismatch,
       "",
       {"file", "_0", "processName"}},
      {"[]", DecodingError::Kind::typeMismatch, "", {}},
      {"{\"file\":", DecodingError::Kind::invalidJSON, "", {}},
      {"{\"file\":{\"_0\":{\"path\":\"\xff\",\"operation\":\"read\"}}}",
       DecodingError::Kind::invalidJSON,
       "",
       {}},
  };
  for (const auto& c : cases) {
    auto d = decodeDenial(c.json);
    // error() may only be read once the decoding is known to have failed.
    ASSERT_FALSE(d) << c.json;
    EXPECT_EQ(d.error().kind, c.kind) << c.json << ": " << d.error().text();
    if (*c.description) {
      EXPECT_EQ(d.error().debugDescription, c.description) << c.json;
    }
    EXPECT_EQ(d.error().codingPath, c.path) << c.json;
  }
}

TEST(Denial, DerivedTexts) {
  // The port is appended after a colon without brackets, so the IPv6 address 2001:db8::1 with port
  // 8080 becomes "2001:db8::1:8080". Only file denials have an operation, and a signal without a
  // known name appears as its number, such as "signal(10)".
  const struct {
    Denial denial;
    std::string type;
    std::string target;
    std::optional<std::string> operation;
  } cases[] = {
      {FileDenial{"/a/b", "delete", std::nullopt}, "file", "/a/b", "delete"},
      {NetworkDenial{"example.com", 443, std::nullopt}, "network", "example.com:443", std::nullopt},
      {NetworkDenial{"2001:db8::1", 8080, std::nullopt}, "network", "2001:db8::1:8080",
       std::nullopt},
      {ExecDenial{"/bin/rm", {"rm"}, std::nullopt}, "exec", "/bin/rm", std::nullopt},
      {SignalDenial{15, 123, std::nullopt}, "signal", "SIGTERM->pid(123)", std::nullopt},
      {SignalDenial{10, 5, std::nullopt}, "signal", "signal(10)->pid(5)", std::nullopt},
      {SignalDenial{0, 5, std::nullopt}, "signal", "signal(0)->pid(5)", std::nullopt},
      {SignalDenial{-3, 5, std::nullopt}, "signal", "signal(-3)->pid(5)", std::nullopt},
      {IoDeviceDenial{"AppleUSBHost", std::nullopt}, "iodevice", "AppleUSBHost", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.denial.typeString(), c.type);
    EXPECT_EQ(c.denial.target(), c.target);
    EXPECT_EQ(c.denial.operation(), c.operation);
  }
}

// The numbers are those of macOS, where 17 is SIGSTOP and 20 is SIGCHLD; Linux numbers these
// differently, so the host's signal constants can't stand in for them. Signals 4 and 31 fall back
// to the numeric form.
TEST(Denial, SignalNamesUseTheOriginalNumbering) {
  const std::pair<int, const char*> names[] = {
      {1, "SIGHUP"},   {2, "SIGINT"},   {3, "SIGQUIT"},   {6, "SIGABRT"},    {9, "SIGKILL"},
      {13, "SIGPIPE"}, {14, "SIGALRM"}, {15, "SIGTERM"},  {17, "SIGSTOP"},   {18, "SIGTSTP"},
      {19, "SIGCONT"}, {20, "SIGCHLD"}, {4, "signal(4)"}, {31, "signal(31)"}};
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  for (auto [sig, name] : names) EXPECT_EQ((SignalDenial{sig, 1, std::nullopt}.signalName()), name);
}

TEST(Denial, EqualityAndHashingCompareUnicodeTextAndTheProcessName) {
  // Two byte sequences for the same visible text, which the comparisons below must treat as equal.
  const std::string composed = "/tmp/caf\xC3\xA9";     // é as one code point
  const std::string decomposed = "/tmp/cafe\xCC\x81";  // e + combining acute
  Denial a = FileDenial{composed, "read", "p"};
  Denial b = FileDenial{decomposed, "read", "p"};
  EXPECT_EQ(a, b);
  // Equal values must hash alike, or an unordered container could hold both.
  EXPECT_EQ(DenialHash()(a), DenialHash()(b));
  EXPECT_NE(a, Denial(FileDenial{composed, "read", std::nullopt}));
  EXPECT_NE(Denial(FileDenial{"/x", "read", std::nullopt}),
            Denial(ExecDenial{"/x", {}, std::nullopt}));
  EXPECT_NE(Denial(ExecDenial{"/x", {"a", "b"}, std::nullopt}),
            Denial(ExecDenial{"/x", {"b", "a"}, std::nullopt}));

  // The first two entries are equal and collapse into one; the third differs only in its process
  // name and stays, which makes two.
  std::unordered_set<Denial, DenialHash> set{a, b, Denial(FileDenial{composed, "read", "q"})};
  EXPECT_EQ(set.size(), 2u);

  // The same rule holds for the target text in a key, so both spellings find the same entry.
  DenialKey k1{"/p/policy.yml", "file", composed};
  DenialKey k2{"/p/policy.yml", "file", decomposed};
  EXPECT_EQ(k1, k2);
  EXPECT_EQ(DenialKeyHash()(k1), DenialKeyHash()(k2));
}

TEST(Denial, InvalidUtf8IsComparedByBytes) {
  // If both invalid bytes were replaced before comparing, these two paths would look the same.
  EXPECT_NE(Denial(FileDenial{"a\xff", "read", std::nullopt}),
            Denial(FileDenial{"a\xfe", "read", std::nullopt}));
  // Written with the replacement character rather than failing.
  EXPECT_EQ(encodeDenial(FileDenial{"a\xff", "read", std::nullopt}),
            "{\"file\":{\"_0\":{\"path\":\"a\xEF\xBF\xBD\",\"operation\":\"read\"}}}");
}

}  // namespace
}  // namespace tarn
