/*
 * Checks which address, name and lifetime triples addressAnswers takes from a DNS response. Most
 * messages come from dnsResponse, which writes names in full; compressed names and a pointer loop
 * are spelled out as bytes. A message that is refused gives an empty list, so the tests compare
 * lists and expect no error value.
 */
#include <gtest/gtest.h>

#include "DnsTestSupport.h"
#include "ne/DnsMessage.h"

namespace tarn::platform::ne {
namespace {

using testing::DnsRecord;
using testing::dnsResponse;

using Answers = std::vector<DnsAddressAnswer>;

// The answers are compared as whole lists, so their order counts too: the A record's address comes
// before the AAAA record's, as in the message.
TEST(DnsMessage, AddressesOfTheNameAsked) {
  struct Case {
    const char* name;
    const char* question;
    std::vector<DnsRecord> records;
    Answers expected;
  };
  // In the chain case the lifetimes are 40, 400 and 500, and the expected 40 belongs to the first
  // CNAME, not to the address record. The name given is the one asked, not "node.cdn.test", which
  // owns the address.
  const std::vector<Case> cases = {
      {"one A record",
       "api.example.test",
       {{"api.example.test", 1, 300, "192.0.2.1"}},
       {{"192.0.2.1", "api.example.test", 300}}},
      {"A and AAAA",
       "api.example.test",
       {{"api.example.test", 1, 60, "192.0.2.1"}, {"api.example.test", 28, 30, "2001:db8::1"}},
       {{"192.0.2.1", "api.example.test", 60}, {"2001:db8::1", "api.example.test", 30}}},
      {"a CNAME chain gives the name asked and its shortest lifetime",
       "api.example.test",
       {{"api.example.test", 5, 40, "edge.cdn.test"},
        {"edge.cdn.test", 5, 400, "node.cdn.test"},
        {"node.cdn.test", 1, 500, "192.0.2.9"}},
       {{"192.0.2.9", "api.example.test", 40}}},
      {"records about other names are ignored",
       "api.example.test",
       {{"api.example.test", 1, 300, "192.0.2.1"}, {"bank.test", 1, 300, "192.0.2.66"}},
       {{"192.0.2.1", "api.example.test", 300}}},
      {"a CNAME that does not start at the name asked leads nowhere",
       "api.example.test",
       {{"bank.test", 5, 300, "api.example.test"}, {"bank.test", 1, 300, "192.0.2.66"}},
       {}},
      {"upper case is lowered",
       "API.Example.TEST",
       {{"API.Example.TEST", 1, 10, "192.0.2.1"}},
       {{"192.0.2.1", "api.example.test", 10}}},
      {"a TTL with the top bit set counts as zero",
       "api.example.test",
       {{"api.example.test", 1, 0x80000001u, "192.0.2.1"}},
       {{"192.0.2.1", "api.example.test", 0}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(addressAnswers(dnsResponse(c.question, c.records)), c.expected) << c.name;
  }
}

// The same record is valid under the default flags, so the flags or the question count alone make
// these messages fail. 0x0100 lacks the response bit, 0x8183 has response code 3 in its low four
// bits, and 0x8980 has opcode 1.
TEST(DnsMessage, OnlySuccessfulAnswersToOneQuestionCount) {
  const std::vector<DnsRecord> records = {{"api.example.test", 1, 300, "192.0.2.1"}};
  EXPECT_TRUE(addressAnswers(dnsResponse("api.example.test", records, 0x0100)).empty())
      << "a query";
  EXPECT_TRUE(addressAnswers(dnsResponse("api.example.test", records, 0x8183)).empty())
      << "name error";
  EXPECT_TRUE(addressAnswers(dnsResponse("api.example.test", records, 0x8980)).empty())
      << "another opcode";
  auto twoQuestions = dnsResponse("api.example.test", records);
  // Byte 5 is the low byte of the question count; the body still holds a single question.
  twoQuestions[5] = 2;
  EXPECT_TRUE(addressAnswers(twoQuestions).empty());
}

TEST(DnsMessage, CompressedNamesAreFollowed) {
  // The answer's owner is a pointer to the question's name at offset 12.
  std::vector<std::uint8_t> m = {0, 7, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0};
  testing::putName(m, "api.example.test");
  // Type A and class IN complete the question, so the answer starts right after them.
  testing::putU16(m, 1);
  testing::putU16(m, 1);
  // After the two pointer bytes come type 1, class 1, a lifetime of 60, a data length of 4 and the
  // address.
  m.insert(m.end(), {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1});
  EXPECT_EQ(addressAnswers(m), (Answers{{"192.0.2.1", "api.example.test", 60}}));
}

TEST(DnsMessage, MalformedMessagesGiveNothing) {
  const auto good = dnsResponse("api.example.test", {{"api.example.test", 1, 300, "192.0.2.1"}});
  // Every truncation of a good message.
  for (std::size_t n = 0; n + 1 < good.size(); ++n) {
    // The header still promises one answer after the cut, which the remaining bytes cannot hold.
    // The first round passes an empty message.
    auto cut = std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<long>(n));
    auto answers = addressAnswers(cut);
    EXPECT_TRUE(answers.empty()) << "cut at " << n;
  }
  // A pointer to itself.
  std::vector<std::uint8_t> loop = {0, 7, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0, 0xC0, 12, 0, 1, 0, 1};
  // The name at offset 12 points to offset 12, so a reader that followed pointers without a limit
  // would not return.
  EXPECT_TRUE(addressAnswers(loop).empty());
  // A label with a character no host name has.
  EXPECT_TRUE(
      addressAnswers(dnsResponse("api.ex ample.test", {{"api.ex ample.test", 1, 1, "192.0.2.1"}}))
          .empty());
  // An A record of the wrong length.
  auto wrong = good;
  // The address takes the last four bytes, so the fifth from the end is the low byte of the data
  // length: 3 in place of 4.
  wrong[wrong.size() - 5] = 3;
  EXPECT_TRUE(addressAnswers(wrong).empty());
}

}  // namespace
}  // namespace tarn::platform::ne
