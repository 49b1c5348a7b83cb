// Values that cross the interface are checked: out-of-range enumerations and malformed exec
// events are refused with a text, and an evaluation that is refused denies.
#include <gtest/gtest.h>

#include <limits>

#include "exec_event.h"
#include "session_functions.h"

namespace tarn::bridge {
namespace {

// Makes an enumeration value from a number that need not name an enumerator, as a caller on the
// other side of the interface could pass.
template <typename E>
E raw(unsigned value) {
  return static_cast<E>(value);
}

// A session that allows every file, network and exec operation through session overrides, so
// that a refused evaluation shows as deny and not as the policy's answer.
std::unique_ptr<SessionPolicyHandle> allow_all_session() {
  // The result object dies at the end of this statement; the handle lives on because take_handle
  // passes its ownership to the caller.
  auto handle = create_session_empty("S")->take_handle();
  // The add functions return an error text, so an empty optional means the override was added.
  EXPECT_FALSE(session_add_file_override(*handle, FfiAction::Allow, FfiRuleLifetime::Session, "/**",
                                         std::nullopt, std::nullopt));
  EXPECT_FALSE(session_add_network_override(*handle, FfiAction::Allow, FfiRuleLifetime::Session,
                                            "*", {}, std::nullopt, std::nullopt));
  EXPECT_FALSE(session_add_exec_override(*handle, FfiAction::Allow, FfiRuleLifetime::Session,
                                         "/usr/bin/tool", std::nullopt, std::nullopt));
  return handle;
}

TEST(FfiChecks, OutOfRangeModesAreRefused) {
  for (unsigned mode : {3u, 255u}) {
    // The policy path does not exist, yet the error names the mode: a bad mode is reported ahead
    // of a missing file.
    auto result = create_session("S", std::string("/nonexistent/policy.yml"), "/", "/", "u", "",
                                 raw<FfiSandboxMode>(mode));
    EXPECT_EQ(result->take_error(), "invalid sandbox mode: " + std::to_string(mode));
    EXPECT_FALSE(result->take_handle());
    auto json = create_session_from_network_json(R"({"rules":[]})", raw<FfiSandboxMode>(mode));
    EXPECT_EQ(json->take_error(), "invalid sandbox mode: " + std::to_string(mode));
    EXPECT_FALSE(json->take_handle());
  }
}

TEST(FfiChecks, OutOfRangeEvaluationsAreDenied) {
  auto handle = allow_all_session();
  const EvalResult deny{FfiDecision::Deny, false};
  // The file operations run from 0 to 4, so 5 is the first value past the end.
  for (unsigned value : {5u, 200u}) {
    EXPECT_EQ(session_eval_filesystem(*handle, "/x", raw<FfiFileOperation>(value), 1, "/p"), deny);
  }
  // Without the range check, the override for any host in both directions could let this through.
  EXPECT_EQ(session_eval_network(*handle, "h.test", 1, raw<FfiDirection>(2), 1, "/p"), deny);
  // In range, the same questions are allowed.
  EXPECT_EQ(session_eval_filesystem(*handle, "/x", FfiFileOperation::Rename, 1, "/p").decision,
            FfiDecision::Allow);
  EXPECT_EQ(session_eval_network(*handle, "h.test", 1, FfiDirection::Outbound, 1, "/p").decision,
            FfiDecision::Allow);
}

// Each case has one bad value among good ones, so the error text shows which argument was refused.
TEST(FfiChecks, OutOfRangeOverridesAreRefused) {
  auto handle = create_session_empty("S")->take_handle();
  struct Case {
    std::optional<std::string> error;
    std::string expected;
  };
  // The calls run here, in order, while the array is filled; the loop below just compares the
  // stored errors. All of them act on the same handle.
  const Case cases[] = {
      {session_add_file_override(*handle, raw<FfiAction>(2), FfiRuleLifetime::Session, "/x",
                                 std::nullopt, std::nullopt),
       "invalid action: 2"},
      {session_add_file_override(*handle, FfiAction::Allow, raw<FfiRuleLifetime>(3), "/x",
                                 std::nullopt, std::nullopt),
       "invalid rule lifetime: 3"},
      {session_add_file_override(*handle, FfiAction::Allow, FfiRuleLifetime::Session, "/x",
                                 raw<FfiFileOperation>(5), std::nullopt),
       "invalid file operation: 5"},
      {session_add_network_override(*handle, FfiAction::Allow, FfiRuleLifetime::Session, "h.test",
                                    {}, raw<FfiDirection>(9), std::nullopt),
       "invalid direction: 9"},
      {session_add_exec_override(*handle, raw<FfiAction>(255), FfiRuleLifetime::Once, "/bin/x",
                                 std::nullopt, std::nullopt),
       "invalid action: 255"},
      {session_add_io_device_override(*handle, FfiAction::Deny, raw<FfiRuleLifetime>(7), "IOUSB",
                                      std::nullopt),
       "invalid rule lifetime: 7"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error, c.expected);
  // A refused call must not leave a partly built override behind.
  EXPECT_EQ(session_override_count(*handle), 0u);

  ASSERT_FALSE(session_add_io_device_override(*handle, FfiAction::Deny, FfiRuleLifetime::Session,
                                              "IOUSB", std::nullopt));
  // An undefined lifetime matches nothing, so the override added above stays and the count remains
  // 1.
  EXPECT_EQ(session_remove_overrides(*handle, raw<FfiRuleLifetime>(4)), 0u);
  EXPECT_EQ(session_override_count(*handle), 1u);
}

// An exec event whose callbacks are scripted per case.
struct ScriptedEvent {
  // By default the event has two arguments of three bytes, "aaa" each.
  std::uint32_t count = 2;
  std::size_t length = 3;
  bool null_bytes = false;
  // One byte longer than the limit, so that even the case with an overlong argument points at
  // memory that really holds that many bytes. Every argument index shares this buffer.
  std::string bytes = std::string(kMaxExecArgBytes + 1, 'a');
  // Counts calls of arg_count, to show how often an event is read.
  int count_calls = 0;

  static std::uint32_t arg_count(const void* e) {
    // The callback receives a const pointer but has to count its calls. Casting the const away is
    // valid because the events in this test are not const objects.
    auto* self = const_cast<ScriptedEvent*>(static_cast<const ScriptedEvent*>(e));
    ++self->count_calls;
    return self->count;
  }
  static const char* arg_ptr(const void* e, std::uint32_t) {
    auto* self = static_cast<const ScriptedEvent*>(e);
    // A null pointer is given whatever the length is, so length decides whether the event is
    // malformed.
    return self->null_bytes ? nullptr : self->bytes.data();
  }
  static std::size_t arg_len(const void* e, std::uint32_t) {
    return static_cast<const ScriptedEvent*>(e)->length;
  }
  // The reference borrows this object, which must outlive every use of it and stay at the same
  // address.
  ExecEventRef ref() const { return ExecEventRef{this, &arg_count, &arg_ptr, &arg_len}; }
};

// Each event is read twice, once directly for the error text and once through an evaluation for
// the decision. The session allows /usr/bin/tool, so a deny can come only from a refused event.
TEST(FfiChecks, ExecEventsAreCheckedBeforeTheyAreRead) {
  auto handle = allow_all_session();
  struct Case {
    const char* name;
    ExecEventRef event;
    std::optional<std::string> error;  // none: read
  };
  ScriptedEvent plain;
  ScriptedEvent empty_null;  // no bytes for an empty argument is fine
  empty_null.null_bytes = true;
  empty_null.length = 0;
  ScriptedEvent null_bytes;
  null_bytes.null_bytes = true;
  ScriptedEvent many;
  // The count must be refused before any loop or allocation relies on it.
  many.count = std::numeric_limits<std::uint32_t>::max();
  ScriptedEvent long_arg;
  long_arg.length = kMaxExecArgBytes + 1;
  ScriptedEvent too_much;
  // Each argument is exactly at its own limit, so the total is what fails: 100 times 131072 is
  // 13107200 bytes, above 6291456.
  too_much.count = 100;
  too_much.length = kMaxExecArgBytes;
  ScriptedEvent longest;
  // A single argument of exactly the limit is accepted; one byte more, as in long_arg, is refused.
  longest.count = 1;
  longest.length = kMaxExecArgBytes;

  // These three copies still point at plain, so a call of arg_count through them would raise its
  // count.
  ExecEventRef no_count = plain.ref();
  no_count.arg_count = nullptr;
  ExecEventRef no_ptr = plain.ref();
  no_ptr.arg_ptr = nullptr;
  ExecEventRef no_len = plain.ref();
  no_len.arg_len = nullptr;

  const Case cases[] = {
      {"plain", plain.ref(), std::nullopt},
      {"empty argument without bytes", empty_null.ref(), std::nullopt},
      {"longest argument", longest.ref(), std::nullopt},
      {"no count callback", no_count, "invalid exec event: a callback is missing"},
      {"no pointer callback", no_ptr, "invalid exec event: a callback is missing"},
      {"no length callback", no_len, "invalid exec event: a callback is missing"},
      {"no bytes", null_bytes.ref(), "invalid exec event: argument 0 has no bytes"},
      {"huge count", many.ref(), "invalid exec event: 4294967295 arguments"},
      {"long argument", long_arg.ref(), "invalid exec event: argument 0 is 131073 bytes long"},
      {"too much in all", too_much.ref(),
       "invalid exec event: arguments longer than 6291456 bytes"},
  };
  for (const Case& c : cases) {
    auto args = read_exec_args(c.event);
    EXPECT_EQ(args ? std::nullopt : std::optional<std::string>(args.error()), c.error) << c.name;
    // A refused event has to deny, although the override would allow the same path.
    const FfiDecision expected = c.error ? FfiDecision::Deny : FfiDecision::Allow;
    EXPECT_EQ(session_eval_exec(*handle, "/usr/bin/tool", c.event, 1).decision, expected) << c.name;
  }
  // The two reads of the plain case make up the whole count, so events lacking another callback
  // were refused without calling arg_count. This check must stay ahead of the next line, which
  // reads plain a third time.
  EXPECT_EQ(plain.count_calls, 2);  // once per read
  EXPECT_EQ(read_exec_args(plain.ref())->front(), "aaa");
}

}  // namespace
}  // namespace tarn::bridge
