/*
 * Pins down the value-level behaviour of the Endpoint Security interface: how an audit token is
 * packed, how string tokens become text and how exec arguments are indexed. No test here creates a
 * client, so the client calls are tried with null arguments alone. The tests share no state and
 * can run in any order.
 */
#include "es/EndpointSecurity.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarn::platform::es {
namespace {

TEST(AuditTokenTest, PidAtIndexFiveAndStartTimeSplitOverTheLastTwoWords) {
  const audit_token_t token = makeAuditToken({.auid = 1,
                                              .euid = 2,
                                              .egid = 3,
                                              .ruid = 4,
                                              .rgid = 5,
                                              .pid = 4242,
                                              .startTime = 0x0000000700000009ull});
  EXPECT_EQ(audit_token_to_pid(token), 4242);
  EXPECT_EQ(token.val[0], 1u);
  EXPECT_EQ(token.val[4], 5u);
  // The 64-bit start time is stored low half first: 0x0000000700000009 gives 9 here and 7 in the
  // next word.
  EXPECT_EQ(token.val[6], 9u);
  EXPECT_EQ(token.val[7], 7u);
  // A reused pid with another start time is another process.
  EXPECT_NE(token, makeAuditToken({.pid = 4242, .startTime = 10}));
}

TEST(StringTokenTextTest, ReadsUpToNulAndReplacesInvalidUtf8) {
  struct Case {
    std::string bytes;
    std::optional<std::string> text;
  };
  // No bytes give nullopt, while bytes that begin with a NUL give an empty string. The explicit
  // lengths 8 and 2 keep the embedded NUL, at which a plain literal would end. The surrogate
  // yields one replacement character for each of its three bytes.
  const Case cases[] = {
      {"", std::nullopt},
      {"/bin/ls", "/bin/ls"},
      {std::string("/tmp/a\0b", 8), "/tmp/a"},
      {std::string("\0x", 2), ""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC3", "\xEF\xBF\xBD"},                                  // truncated sequence
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is not UTF-8
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stringTokenText(std::string_view(c.bytes)), c.text) << c.bytes;
    EXPECT_EQ(stringTokenText(es_string_token_t{c.bytes.size(), c.bytes.data()}), c.text);
  }
  // A null pointer counts as no text even when the length claims three bytes.
  EXPECT_EQ(stringTokenText(es_string_token_t{3, nullptr}), std::nullopt);
}

TEST(ExecArgsTest, CountAndIndexWithinTheVector) {
  es_event_exec_t exec;
  exec.args = {"git", "", "status"};
  ASSERT_EQ(es_exec_arg_count(&exec), 3u);
  EXPECT_EQ(std::string(es_exec_arg(&exec, 0).data, es_exec_arg(&exec, 0).length), "git");
  // An empty argument keeps its place, so "status" stays at index 2 and index 3 is the first one
  // past the end.
  EXPECT_EQ(es_exec_arg(&exec, 1).length, 0u);
  EXPECT_EQ(es_exec_arg(&exec, 3).data, nullptr);
  EXPECT_EQ(es_exec_arg_count(nullptr), 0u);
}

TEST(ClientCallsTest, NullArgumentsAreRefusedNotDereferenced) {
  const es_event_type_t type = ES_EVENT_TYPE_AUTH_OPEN;
  EXPECT_EQ(es_subscribe(nullptr, &type, 1), ES_RETURN_ERROR);
  EXPECT_EQ(es_unsubscribe(nullptr, &type, 1), ES_RETURN_ERROR);
  EXPECT_EQ(es_mute_process_events(nullptr, nullptr, &type, 1), ES_RETURN_ERROR);
  EXPECT_EQ(es_respond_auth_result(nullptr, nullptr, ES_AUTH_RESULT_ALLOW, false),
            ES_RESPOND_RESULT_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(es_delete_client(nullptr), ES_RETURN_ERROR);
}

TEST(MachTimeTest, MonotonicNanosecondsWithUnitTimebase) {
  // Starting from zeros shows that the call itself wrote both ones.
  mach_timebase_info_data_t info{0, 0};
  mach_timebase_info(&info);
  EXPECT_EQ(info.numer, 1u);
  EXPECT_EQ(info.denom, 1u);
  const std::uint64_t a = mach_absolute_time();
  const std::uint64_t b = mach_absolute_time();
  // Two readings may fall on the same tick, so equality is accepted.
  EXPECT_LE(a, b);
}

}  // namespace
}  // namespace tarn::platform::es
