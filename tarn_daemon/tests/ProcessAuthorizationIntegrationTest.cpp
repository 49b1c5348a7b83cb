/*
 * Feeds made-up process events into a daemon harness and checks up to three results for each: the
 * allow or deny answer, the audit record, and the notice sent to the session's program. Small
 * helpers build the events, and each test runs a table of rows against one session, whose child,
 * pid 4242, is the caller unless a row names another. Fork and exit events must be delivered
 * before the requests that depend on them, since they set which session a pid belongs to. Notices
 * are read after the rows have run, so the order of rows and repeats within a table matter to the
 * expected lists.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "AuthorizationTestSupport.h"

namespace tarn::daemon {
namespace {

using nlohmann::json;
using testing::DaemonHarness;
using testing::payload;
using testing::SessionFixture;
namespace es = platform::es;

// Exec replaces the program but keeps the pid, so the target carries 4242, the pid of the
// session's child that makes the call, together with the new path.
es::es_events_t execOf(const std::string& path, std::vector<std::string> args) {
  es::es_event_exec_t exec;
  exec.target = es::FakeProcess{.pid = 4242, .ppid = ::getpid(), .path = path}.process();
  exec.args = std::move(args);
  return exec;
}

// The event holds just the signal and its target; the sender is the process on whose behalf
// `allowed` submits the event.
es::es_events_t signalTo(const es::FakeProcess& target, std::int32_t sig) {
  return es::es_event_signal_t{sig, target.process()};
}

// An absent target leaves the event's own target unset, which is how the rows "check without
// target" and "suspend without target" are made.
es::es_events_t targetOf(std::optional<es::FakeProcess> target) {
  es::es_event_proc_target_t event;
  if (target) event.target = target->process();
  return event;
}

class ProcessAuthorizationIntegrationTest : public ::testing::Test {
 protected:
  // Declared before session_, which is built from it: members are constructed in this order and
  // destroyed in reverse, so the session goes first.
  DaemonHarness daemon_;
  SessionFixture session_{daemon_};
  // Another session, registered with its root pending; its program forked once.
  void startOtherSession() {
    // The null stands where a compiled session would be passed, so OTHER has no policy to judge
    // its processes by.
    daemon_.tracker.registerSession("OTHER", nullptr, 6000, 6000, std::nullopt);
    // Comes after the registration, so that the forking pid 6000 is already known as OTHER's root
    // and 6001 is taken into that session.
    daemon_.source.deliver(es::makeNotifyFork({.pid = 6000, .ppid = 1, .path = "/t"},
                                              {.pid = 6001, .ppid = 6000, .path = "/t"}));
  }
};

// An exec is refused both when the policy denies it and when no rule knows it, but just the
// unknown one is reported to the program; the denied row must leave no notice.
TEST_F(ProcessAuthorizationIntegrationTest, Exec) {
  struct Row {
    const char* path;
    std::vector<std::string> args;
    bool allowed;
    const char* decision;
  };
  const Row rows[] = {
      {"/usr/bin/allowed", {"allowed", "x"}, true, "allow"},
      {"/usr/bin/denied", {"denied"}, false, "deny"},
      {"/usr/bin/unknown", {"unknown", "", "-x", "sub"}, false, "unknown"},
      // Judged anew with other arguments, but not reported again: the key holds the path.
      {"/usr/bin/unknown", {"unknown", "other"}, false, "unknown"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(session_.allowed(es::ES_EVENT_TYPE_AUTH_EXEC, execOf(row.path, row.args)),
              row.allowed);
  }
  const auto notices = session_.notices();
  // Three of the four rows are refused, yet one notice is left: the denied path sends none, and
  // the fourth row repeats the path of the third.
  ASSERT_EQ(notices.size(), 1u);
  // The notice drops the empty argument: the row passed "unknown", "", "-x", "sub" and three of
  // these remain. They are the third row's arguments, as the first refusal is the one reported.
  EXPECT_EQ(payload(notices[0], "exec"), (json{{"path", "/usr/bin/unknown"},
                                               {"args", {"unknown", "-x", "sub"}},
                                               {"processName", "unknown"}}));
  for (const Row& row : rows) {
    // A lower bound, not an exact count: the last two rows share path and decision, so this filter
    // cannot tell their records apart.
    EXPECT_GE(session_.auditCount({{"event_type", "exec"},
                                   {"target_path", row.path},
                                   {"decision", row.decision},
                                   {"pid", 4242}}),
              1u);
  }
}

// The steps go from the session's own processes to its launcher, then to strangers and other
// sessions. The checks for zero "signal" records hold just as long as no outside target has been
// judged, so those steps must stay ahead of the table that writes such records.
TEST_F(ProcessAuthorizationIntegrationTest, Signals) {
  // Within the session: allowed, and the policy is not asked.
  const es::FakeProcess sibling{.pid = 4243, .ppid = 4242, .path = "/usr/bin/denied"};
  // Makes 4243 a known member of the session. Its path is one the policy denies, so the allow that
  // follows can come from membership alone.
  daemon_.source.deliver(es::makeNotifyFork(session_.child(), sibling));
  EXPECT_TRUE(session_.allowed(es::ES_EVENT_TYPE_AUTH_SIGNAL, signalTo(sibling, 9)));
  EXPECT_EQ(session_.auditCount({{"event_type", "signal"}}), 0u);

  // The launcher takes only what it passes on to the session: hang-up, interrupt, terminate and
  // window size. Anything else would stop or end it and the session with it.
  for (const auto& [sig, allowed] : std::vector<std::pair<std::int32_t, bool>>{
           {1, true}, {2, true}, {15, true}, {28, true}, {9, false}, {17, false}, {30, false}}) {
    SCOPED_TRACE(sig);
    EXPECT_EQ(session_.allowed(es::ES_EVENT_TYPE_AUTH_SIGNAL, signalTo(SessionFixture::cli(), sig)),
              allowed);
  }
  // One record for each refused signal in the list above: 9, 17 and 30.
  EXPECT_EQ(session_.auditCount({{"event_type", "process_access"},
                                 {"target_pid", SessionFixture::cli().pid},
                                 {"event", "SIGNAL"},
                                 {"decision", "deny"}}),
            3u);
  // A child whose fork has not been seen yet, and one that has exited and waits to be reaped,
  // are the caller's own: the kernel's answer, not the policy's.
  const es::FakeProcess unseen{.pid = 4250, .ppid = 4242, .path = "/usr/bin/denied"};
  // No fork event was delivered for 4250, so its parent pid, 4242, is all that links it to the
  // caller. The denied path again shows that the policy had no part in the answer.
  EXPECT_TRUE(session_.allowed(es::ES_EVENT_TYPE_AUTH_SIGNAL, signalTo(unseen, 9)));
  const es::FakeProcess zombie{.pid = 4251, .ppid = 4242, .path = "/usr/bin/denied"};
  daemon_.source.deliver(es::makeNotifyFork(session_.child(), zombie));
  // Fork first, then exit: by the time the signal is sent, 4251 has been a member and has already
  // ended.
  daemon_.source.deliver(es::makeNotifyExit(zombie));
  EXPECT_TRUE(session_.allowed(es::ES_EVENT_TYPE_AUTH_SIGNAL, signalTo(zombie, 15)));
  EXPECT_EQ(session_.auditCount({{"event_type", "signal"}}), 0u);

  // Outside it: judged by the target's executable. Numbers are the specification's own
  // (SIGUSR1 is 30) wherever they appear.
  startOtherSession();
  struct Row {
    es::FakeProcess target;
    std::int32_t sig;
    bool allowed;
    const char* decision;
  };
  // The last three rows aim at the same process with signals 15, 9 and 15. All are refused and
  // recorded, but the repeated 15 sends no second notice, while the 9 counts as a new request.
  const Row rows[] = {
      {{.pid = 900, .ppid = 1, .path = "/usr/bin/allowed"}, 15, true, "allow"},
      {{.pid = 901, .ppid = 1, .path = "/usr/bin/denied"}, 15, false, "deny"},
      {{.pid = 902, .ppid = 1, .path = "/usr/sbin/daemon"}, 15, false, "unknown"},
      {{.pid = 902, .ppid = 1, .path = "/usr/sbin/daemon"}, 9, false, "unknown"},
      {{.pid = 902, .ppid = 1, .path = "/usr/sbin/daemon"}, 15, false, "unknown"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.target.pid) + " " + std::to_string(row.sig));
    EXPECT_EQ(session_.allowed(es::ES_EVENT_TYPE_AUTH_SIGNAL, signalTo(row.target, row.sig)),
              row.allowed);
    // At least one, because the two rows that send 15 to pid 902 match the same records.
    EXPECT_GE(session_.auditCount({{"event_type", "signal"},
                                   {"pid", 4242},
                                   {"process_path", SessionFixture::kTool},
                                   {"target_pid", row.target.pid},
                                   {"target_path", row.target.path},
                                   {"signal", row.sig},
                                   {"decision", row.decision}}),
              1u);
  }
  // Another session's processes (its root, a child of it not yet seen) are out of reach
  // whatever the exec rules say: refused as process access, not asked.
  for (const es::FakeProcess& target :
       {es::FakeProcess{.pid = 6000, .ppid = 1, .path = "/usr/bin/allowed"},
        es::FakeProcess{.pid = 6002, .ppid = 6000, .path = "/usr/bin/allowed"}}) {
    SCOPED_TRACE(target.pid);
    // Both targets carry the path that the table above was allowed to signal, so the refusal must
    // come from their session. For 6002, which no fork event announced, the parent pid 6000 is the
    // link.
    EXPECT_FALSE(session_.allowed(es::ES_EVENT_TYPE_AUTH_SIGNAL, signalTo(target, 30)));
    EXPECT_EQ(session_.auditCount({{"event_type", "process_access"},
                                   {"target_pid", target.pid},
                                   {"event", "SIGNAL"},
                                   {"decision", "deny"}}),
              1u);
  }
  std::vector<json> reported;
  for (const auto& notice : session_.notices()) reported.push_back(payload(notice, "signal"));
  // Just the unknown decisions appear here, not the denied path, the launcher or the other
  // session. The process name is the sender's, not the target's.
  EXPECT_EQ(reported, (std::vector<json>{
                          {{"sig", 15}, {"targetPid", 902}, {"processName", "tool"}},
                          {{"sig", 9}, {"targetPid", 902}, {"processName", "tool"}},
                      }));
}

// A caller reaches a target when both belong to one session and the target is not that session's
// launcher. Without a target there is nothing to protect, so the request is allowed and leaves no
// record.
TEST_F(ProcessAuthorizationIntegrationTest, ProcessAccessOnlyWithinOneSession) {
  startOtherSession();
  // A child of the other session's root before the root is tracked: adopted by the prelude,
  // so that root is still only a pending pid.
  daemon_.tracker.registerSession("PENDING", nullptr, 7000, 7000, std::nullopt);
  // No fork event introduces 7001 either; its parent pid is the root that PENDING was registered
  // with, which ties it to that session.
  const es::FakeProcess adopted{.pid = 7001, .ppid = 7000, .path = "/t"};
  const es::FakeProcess pendingRoot{.pid = 7000, .ppid = 1, .path = "/t"};
  const es::FakeProcess sibling{.pid = 4243, .ppid = 4242, .path = "/t"};
  daemon_.source.deliver(es::makeNotifyFork(session_.child(), sibling));
  const es::FakeProcess outsider{.pid = 1, .ppid = 0, .path = "/sbin/init"};
  const es::FakeProcess otherSession{.pid = 6001, .ppid = 6000, .path = "/t"};

  struct Row {
    const char* name;
    es::es_event_type_t type;
    std::optional<es::FakeProcess> caller;  // the session's child when absent
    std::optional<es::FakeProcess> target;
    bool allowed;
    const char* event;  // of the audit record; null when none is written
  };
  const Row rows[] = {
      {"check without target", es::ES_EVENT_TYPE_AUTH_PROC_CHECK, {}, {}, true, nullptr},
      {"task of the same session", es::ES_EVENT_TYPE_AUTH_GET_TASK, {}, sibling, true, "GET_TASK"},
      // The launcher is recorded with its session but runs unfiltered: never reachable.
      {"read task of the launcher",
       es::ES_EVENT_TYPE_AUTH_GET_TASK_READ,
       {},
       SessionFixture::cli(),
       false,
       "GET_TASK_READ"},
      {"task of another session",
       es::ES_EVENT_TYPE_AUTH_GET_TASK,
       {},
       otherSession,
       false,
       "GET_TASK"},
      {"read task outside every session",
       es::ES_EVENT_TYPE_AUTH_GET_TASK_READ,
       {},
       outsider,
       false,
       "GET_TASK_READ"},
      {"check outside", es::ES_EVENT_TYPE_AUTH_PROC_CHECK, {}, outsider, false, "PROC_CHECK"},
      {"suspend without target", es::ES_EVENT_TYPE_AUTH_PROC_SUSPEND_RESUME, {}, {}, true, nullptr},
      {"suspend in the session",
       es::ES_EVENT_TYPE_AUTH_PROC_SUSPEND_RESUME,
       {},
       sibling,
       true,
       "PROC_SUSPEND_RESUME"},
      {"suspend another session",
       es::ES_EVENT_TYPE_AUTH_PROC_SUSPEND_RESUME,
       {},
       otherSession,
       false,
       "PROC_SUSPEND_RESUME"},
      {"a pending root is its session's launcher", es::ES_EVENT_TYPE_AUTH_GET_TASK, adopted,
       pendingRoot, false, "GET_TASK"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const es::FakeProcess caller = row.caller.value_or(session_.child());
    EXPECT_EQ(session_.allowed(row.type, targetOf(row.target), caller), row.allowed);
    // Needed before the search below: rows without an event also have no target, and
    // row.target->pid would read an empty optional.
    if (row.event == nullptr) continue;
    // Just the last row names its own caller, so its record belongs to PENDING. Of the ten rows
    // two leave no record, and with this one set apart, seven remain for session_ in the final
    // count.
    const std::string sessionId = row.caller ? "PENDING" : session_.id();
    std::size_t found = 0;
    std::istringstream lines(testing::readAuditLog());
    for (std::string line; std::getline(lines, line);) {
      // With exceptions turned off, a line that is not valid JSON gives a discarded value instead
      // of ending the test with a throw.
      const auto record = json::parse(line, nullptr, false);
      // The log is searched by hand because a record must also lack process_path, and a list of
      // expected fields cannot ask for absence.
      found += testing::matches(record, {{"session_id", sessionId},
                                         {"event_type", "process_access"},
                                         {"pid", caller.pid},
                                         {"target_pid", row.target->pid},
                                         {"event", row.event},
                                         {"decision", row.allowed ? "allow" : "deny"}}) &&
                       !record.contains("process_path")
                   ? 1
                   : 0;
    }
    EXPECT_EQ(found, 1u);
  }
  // Targets without a record leave none; no handler here reports to the program.
  EXPECT_EQ(session_.auditCount({{"event_type", "process_access"}}), 7u);
  EXPECT_TRUE(session_.notices().empty());
}

TEST_F(ProcessAuthorizationIntegrationTest, SystemOperationsAreAlwaysDenied) {
  DaemonHarness daemon;
  SessionFixture observed(daemon, "handlers.yml", 2);  // observe with overwrite changes nothing
  const auto mount = [](const std::string& point) {
    // Mount and remount take the same event data; the event type given in the row tells them
    // apart.
    return es::es_event_mount_t{es::es_statfs_t{point}};
  };
  struct Row {
    const char* name;
    es::es_event_type_t type;
    es::es_events_t event;
    const char* logText;
    const char* auditEvent;
    const char* auditTarget;
  };
  const Row rows[] = {
      {"mount", es::ES_EVENT_TYPE_AUTH_MOUNT, mount("/mnt/disk"),
       "AUTH_MOUNT DENY pid=4242 (tool) mount=/mnt/disk", "MOUNT", "/mnt/disk"},
      {"the same mount again", es::ES_EVENT_TYPE_AUTH_MOUNT, mount("/mnt/disk"),
       "AUTH_MOUNT DENY pid=4242 (tool) mount=/mnt/disk", "MOUNT", "/mnt/disk"},
      {"remount", es::ES_EVENT_TYPE_AUTH_REMOUNT, mount("/"),
       "AUTH_REMOUNT DENY pid=4242 (tool) mount=/", "REMOUNT", "/"},
      {"module load", es::ES_EVENT_TYPE_AUTH_KEXTLOAD, es::es_event_kextload_t{"snd_dummy"},
       "AUTH_KEXTLOAD DENY pid=4242 (tool) kext=snd_dummy", "KEXTLOAD", "snd_dummy"},
      {"module without a name", es::ES_EVENT_TYPE_AUTH_KEXTLOAD, es::es_event_kextload_t{""},
       "AUTH_KEXTLOAD DENY pid=4242 (tool) kext=", "KEXTLOAD", ""},
      {"clock", es::ES_EVENT_TYPE_AUTH_SETTIME, es::es_event_settime_t{},
       "AUTH_SETTIME DENY pid=4242 (tool)", "SETTIME", "system_clock"},
      {"chroot", es::ES_EVENT_TYPE_AUTH_CHROOT, es::es_event_file_t{es::makeFile("/jail", S_IFDIR)},
       "AUTH_CHROOT DENY pid=4242 (tool) target=/jail", "CHROOT", "/jail"},
      {"chroot without a directory", es::ES_EVENT_TYPE_AUTH_CHROOT, std::monostate{},
       "AUTH_CHROOT DENY pid=4242 (tool) target=<unknown>", "CHROOT", "<unknown>"},
      // Kernel interfaces no session uses: refused and on record, never reported.
      {"keyring", es::ES_EVENT_TYPE_AUTH_KERNEL_INTERFACE,
       es::es_event_kernel_interface_t{"keyctl"},
       "AUTH_KERNEL_INTERFACE DENY pid=4242 (tool) call=keyctl", "KEYCTL", "keyctl"},
      {"fanotify", es::ES_EVENT_TYPE_AUTH_KERNEL_INTERFACE,
       es::es_event_kernel_interface_t{"fanotify_init"},
       "AUTH_KERNEL_INTERFACE DENY pid=4242 (tool) call=fanotify_init", "FANOTIFY_INIT",
       "fanotify_init"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(observed.allowed(row.type, row.event));
    EXPECT_TRUE(daemon.log.contains(row.logText));
    // The repeated mount writes the same fields as the first, so the count for those two rows may
    // exceed one.
    EXPECT_GE(observed.auditCount({{"event_type", "system_deny"},
                                   {"pid", 4242},
                                   {"process_path", SessionFixture::kTool},
                                   {"event", row.auditEvent},
                                   {"target", row.auditTarget}}),
              1u);
  }
  std::vector<json> reported;
  for (const auto& notice : observed.notices()) reported.push_back(payload(notice, "file"));
  // Ten refusals leave three notices: the first mount and the two module loads, each shown as a
  // write to a file. The second mount is a repeat, and the module without a name still counts as a
  // target of its own, "kext:".
  EXPECT_EQ(reported,
            (std::vector<json>{
                {{"path", "/mnt/disk"}, {"operation", "write"}, {"processName", "tool"}},
                {{"path", "kext:snd_dummy"}, {"operation", "write"}, {"processName", "tool"}},
                {{"path", "kext:"}, {"operation", "write"}, {"processName", "tool"}},
            }));
}

TEST_F(ProcessAuthorizationIntegrationTest, Devices) {
  struct Row {
    const char* userClass;
    bool allowed;
    const char* decision;
  };
  const Row rows[] = {
      {"AllowedClass", true, "allow"}, {"DeniedClass", false, "deny"}, {"input", false, "unknown"},
      {"input", false, "unknown"},     {"", false, "unknown"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.userClass);
    EXPECT_EQ(session_.allowed(es::ES_EVENT_TYPE_AUTH_IOKIT_OPEN,
                               es::es_event_iokit_open_t{row.userClass}),
              row.allowed);
    // "input" is asked for twice, so more than one record can match its rows.
    EXPECT_GE(session_.auditCount({{"event_type", "io_device"},
                                   {"class", row.userClass},
                                   {"decision", row.decision},
                                   {"pid", 4242}}),
              1u);
  }
  std::vector<json> reported;
  for (const auto& notice : session_.notices()) reported.push_back(payload(notice, "ioDevice"));
  // The second "input" is refused but not reported again. An empty class name is handled like any
  // other class that no rule knows, and gets its own notice.
  EXPECT_EQ(reported, (std::vector<json>{{{"userClientClass", "input"}, {"processName", "tool"}},
                                         {{"userClientClass", ""}, {"processName", "tool"}}}));

  // A session without a policy: refused, silently.
  startOtherSession();
  // Empties the log of what the rows above wrote, so the search below can find just lines caused
  // by the request from pid 6001.
  daemon_.log.clear();
  EXPECT_FALSE(session_.allowed(es::ES_EVENT_TYPE_AUTH_IOKIT_OPEN, es::es_event_iokit_open_t{"x"},
                                es::FakeProcess{.pid = 6001, .ppid = 6000, .path = "/t"}));
  EXPECT_FALSE(daemon_.log.find("IOKit"));
}

}  // namespace
}  // namespace tarn::daemon
