/*
 * Sends file events through a running daemon and checks what comes out: the answer to the event,
 * the notices, and the audit records. Small builders make the event payloads, the session fixture
 * delivers them for its own process, and the tests then read back the results. The project
 * directories allowed, readonly, unknown and denied are named for how the policy judges them;
 * readonly allows reads and does not know writes. Audit records add up over a test, while reading
 * the notices is expected to return just those that came since the last reading, so the order of
 * the calls matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "AuthorizationTestSupport.h"

namespace tarn::daemon {
namespace {

using nlohmann::json;
using testing::DaemonHarness;
using testing::payload;
using testing::SessionFixture;
namespace es = platform::es;
namespace fs = std::filesystem;

// The mode goes into the event's status, so a test can present a path as a link or a socket
// without such a file on disk.
es::es_file_t file(const std::string& path, mode_t type = S_IFREG) {
  return es::makeFile(path, type);
}
es::es_file_t dir(const std::string& path) { return es::makeFile(path, S_IFDIR); }

// A file that does not exist yet has no path of its own in the event: it comes as a directory and
// a name, and the daemon has to join them. destination_type tells which part of the destination is
// filled in.
es::es_events_t newPath(const std::string& directory, const std::string& name) {
  es::es_event_create_t create;
  create.destination_type = es::ES_DESTINATION_TYPE_NEW_PATH;
  create.destination.new_path.dir = dir(directory);
  create.destination.new_path.filename = name;
  return create;
}

// Gives a rename to a new name, which involves two paths: the source, and the directory joined
// with the name. A rename onto something that exists needs the other destination type and is built
// by hand where it is tested.
es::es_events_t renameTo(es::es_file_t source, const std::string& directory,
                         const std::string& name) {
  es::es_event_rename_t rename;
  rename.source = std::move(source);
  rename.destination_type = es::ES_DESTINATION_TYPE_NEW_PATH;
  rename.destination.new_path.dir = dir(directory);
  rename.destination.new_path.filename = name;
  return rename;
}

// Link, clone and copyfile events share this payload. Only the event type tells them apart, and
// with it whether the source counts as written (link) or read (clone, copyfile).
es::es_events_t linkOf(es::es_file_t source, const std::string& directory,
                       const std::string& name) {
  return es::es_event_link_t{std::move(source), dir(directory), name};
}

// One audit record that an event must leave. The decision is the policy's verdict on this path,
// "allow", "deny" or "unknown", and not the answer to the event: an unknown path is refused here
// but recorded as "unknown".
struct Expected {
  std::string path;
  std::string operation;
  std::string decision;  // of the audit record
};

class FileAuthorizationIntegrationTest : public ::testing::Test {
 protected:
  // Each operation of every notice that arrived, as "path operation".
  std::vector<std::string> fileNotices() {
    std::vector<std::string> out;
    for (const auto& notice : session_.notices()) {
      const json p = payload(notice, "file");
      // A notice without a "file" payload fails the test with its full text and is then skipped,
      // since there are no fields to read from it.
      EXPECT_FALSE(p.is_null()) << notice.dump();
      if (p.is_null()) continue;
      EXPECT_EQ(p["processName"], "tool");
      out.push_back(p["path"].get<std::string>() + " " + p["operation"].get<std::string>());
    }
    return out;
  }
  // Asks for exactly one record, so a missing one and a doubled one both fail. This works only
  // while a test does not repeat the same path, operation and decision. The pid and the process
  // path are those of the fixture's session process.
  bool audited(const Expected& e) {
    return session_.auditCount({{"event_type", "file"},
                                {"path", e.path},
                                {"operation", e.operation},
                                {"decision", e.decision},
                                {"pid", 4242},
                                {"process_path", SessionFixture::kTool}}) == 1;
  }

  // Must be declared before session_, which is built on it: members are constructed in this order
  // and destroyed in reverse, so the daemon outlives the session.
  DaemonHarness daemon_;
  SessionFixture session_{daemon_};
};

// One row per file event: the message, the answer, the notices and the audit records.
TEST_F(FileAuthorizationIntegrationTest, EveryFileEvent) {
  // The row's name is also part of the path it uses. That gives each row paths of its own, without
  // which the rule of one notice per path would silence later rows and the audit counts would
  // exceed one.
  struct Row {
    const char* name;
    es::es_event_type_t type;
    std::function<es::es_events_t(const std::string& row)> event;
    bool allowed;
    std::vector<std::string> notices;  // "path operation", relative to the project
    std::vector<Expected> audit;       // paths relative to the project
  };
  const auto at = [&](const std::string& relative) { return session_.at(relative); };
  // Many event types carry a single file and nothing else, so for them the event type alone
  // decides whether the file is read or written.
  const auto single = [&](es::es_file_t f) { return es::es_event_file_t{std::move(f)}; };
  using es::FREAD;
  using es::FWRITE;
  // An event is allowed only if each of its paths is. The notices name the paths that were
  // unknown, and the audit covers both kinds: the rename from "denied" to "unknown" leaves a
  // "deny" and an "unknown" record, but one notice, for the unknown destination. A denied path
  // gives no notice here, as ARuleRefusalIsToldToTheProgramOnly explains.
  const Row rows[] = {
      {"open for reading, unknown",
       es::ES_EVENT_TYPE_AUTH_OPEN,
       [&](auto r) {
         return es::es_event_open_t{file(at("unknown/" + r)), FREAD};
       },
       false,
       {"unknown/open for reading, unknown read"},
       {{"unknown/open for reading, unknown", "read", "unknown"}}},
      {"open for writing, allowed",
       es::ES_EVENT_TYPE_AUTH_OPEN,
       [&](auto r) {
         return es::es_event_open_t{file(at("allowed/" + r)), FREAD | FWRITE};
       },
       true,
       {},
       {{"allowed/open for writing, allowed", "write", "allow"}}},
      {"read and write of a read-only path is a write",
       es::ES_EVENT_TYPE_AUTH_OPEN,
       [&](auto r) {
         // Reading alone would be allowed in this directory, as the mmap row shows. The write flag
         // decides for the whole call, so the verdict is "unknown" and not even the read is
         // granted.
         return es::es_event_open_t{file(at("readonly/" + r)), FREAD | FWRITE};
       },
       false,
       {"readonly/read and write of a read-only path is a write write"},
       {{"readonly/read and write of a read-only path is a write", "write", "unknown"}}},
      {"create a new file",
       es::ES_EVENT_TYPE_AUTH_CREATE,
       [&](auto r) { return newPath(at("allowed"), r); },
       true,
       {},
       {{"allowed/create a new file", "create", "allow"}}},
      {"create with an empty name judges the directory",
       es::ES_EVENT_TYPE_AUTH_CREATE,
       [&](auto r) { return newPath(at("unknown/" + r), ""); },
       false,
       {"unknown/create with an empty name judges the directory create"},
       {{"unknown/create with an empty name judges the directory", "create", "unknown"}}},
      {"create over an existing denied file",
       es::ES_EVENT_TYPE_AUTH_CREATE,
       [&](auto r) {
         es::es_event_create_t c;
         // With this type the path comes from the existing file itself, not from a directory and a
         // name. The operation is still "create", though the file is already there.
         c.destination_type = es::ES_DESTINATION_TYPE_EXISTING_FILE;
         c.destination.existing_file = file(at("denied/" + r));
         return c;
       },
       false,
       {},
       {{"denied/create over an existing denied file", "create", "deny"}}},
      {"unlink",
       es::ES_EVENT_TYPE_AUTH_UNLINK,
       [&](auto r) { return single(file(at("unknown/" + r))); },
       false,
       {"unknown/unlink delete"},
       {{"unknown/unlink", "delete", "unknown"}}},
      {"rename from a denied source to an unknown place",
       es::ES_EVENT_TYPE_AUTH_RENAME,
       [&](auto r) { return renameTo(file(at("denied/" + r)), at("unknown"), r); },
       false,
       {"unknown/rename from a denied source to an unknown place rename"},
       {{"denied/rename from a denied source to an unknown place", "rename", "deny"},
        {"unknown/rename from a denied source to an unknown place", "rename", "unknown"}}},
      {"truncate",
       es::ES_EVENT_TYPE_AUTH_TRUNCATE,
       [&](auto r) { return single(file(at("allowed/" + r))); },
       true,
       {},
       {{"allowed/truncate", "write", "allow"}}},
      {"setattrlist writes",
       es::ES_EVENT_TYPE_AUTH_SETATTRLIST,
       [&](auto r) { return single(file(at("readonly/" + r))); },
       false,
       {"readonly/setattrlist writes write"},
       {{"readonly/setattrlist writes", "write", "unknown"}}},
      {"setextattr",
       es::ES_EVENT_TYPE_AUTH_SETEXTATTR,
       [&](auto r) { return single(file(at("allowed/" + r))); },
       true,
       {},
       {{"allowed/setextattr", "write", "allow"}}},
      {"deleteextattr",
       es::ES_EVENT_TYPE_AUTH_DELETEEXTATTR,
       [&](auto r) { return single(file(at("denied/" + r))); },
       false,
       {},
       {{"denied/deleteextattr", "write", "deny"}}},
      {"setmode",
       es::ES_EVENT_TYPE_AUTH_SETMODE,
       [&](auto r) { return single(file(at("unknown/" + r))); },
       false,
       {"unknown/setmode write"},
       {{"unknown/setmode", "write", "unknown"}}},
      {"setowner",
       es::ES_EVENT_TYPE_AUTH_SETOWNER,
       [&](auto r) { return single(file(at("allowed/" + r))); },
       true,
       {},
       {{"allowed/setowner", "write", "allow"}}},
      {"setflags",
       es::ES_EVENT_TYPE_AUTH_SETFLAGS,
       [&](auto r) { return single(file(at("readonly/" + r))); },
       false,
       {"readonly/setflags write"},
       {{"readonly/setflags", "write", "unknown"}}},
      {"setacl",
       es::ES_EVENT_TYPE_AUTH_SETACL,
       [&](auto r) { return single(file(at("denied/" + r))); },
       false,
       {},
       {{"denied/setacl", "write", "deny"}}},
      {"utimes",
       es::ES_EVENT_TYPE_AUTH_UTIMES,
       [&](auto r) { return single(file(at("allowed/" + r))); },
       true,
       {},
       {{"allowed/utimes", "write", "allow"}}},
      {"mmap reads",
       es::ES_EVENT_TYPE_AUTH_MMAP,
       [&](auto r) { return single(file(at("readonly/" + r))); },
       true,
       {},
       {{"readonly/mmap reads", "read", "allow"}}},
      {"readdir",
       es::ES_EVENT_TYPE_AUTH_READDIR,
       [&](auto r) { return single(file(at("unknown/" + r))); },
       false,
       {"unknown/readdir read"},
       {{"unknown/readdir", "read", "unknown"}}},
      {"getattrlist reads",
       es::ES_EVENT_TYPE_AUTH_GETATTRLIST,
       [&](auto r) { return single(file(at("readonly/" + r))); },
       true,
       {},
       {{"readonly/getattrlist reads", "read", "allow"}}},
      {"getextattr",
       es::ES_EVENT_TYPE_AUTH_GETEXTATTR,
       [&](auto r) { return single(file(at("denied/" + r))); },
       false,
       {},
       {{"denied/getextattr", "read", "deny"}}},
      {"listextattr",
       es::ES_EVENT_TYPE_AUTH_LISTEXTATTR,
       [&](auto r) { return single(file(at("allowed/" + r))); },
       true,
       {},
       {{"allowed/listextattr", "read", "allow"}}},
      {"searchfs",
       es::ES_EVENT_TYPE_AUTH_SEARCHFS,
       [&](auto r) { return single(file(at("unknown/" + r))); },
       false,
       {"unknown/searchfs read"},
       {{"unknown/searchfs", "read", "unknown"}}},
      {"fsgetpath",
       es::ES_EVENT_TYPE_AUTH_FSGETPATH,
       [&](auto r) { return single(file(at("allowed/" + r))); },
       true,
       {},
       {{"allowed/fsgetpath", "read", "allow"}}},
      {"hard link of a read-only file changes it",
       es::ES_EVENT_TYPE_AUTH_LINK,
       [&](auto r) { return linkOf(file(at("readonly/" + r)), at("allowed"), r); },
       false,
       {"readonly/hard link of a read-only file changes it write"},
       {{"readonly/hard link of a read-only file changes it", "write", "unknown"},
        {"allowed/hard link of a read-only file changes it", "create", "allow"}}},
      {"clone reads its source",
       es::ES_EVENT_TYPE_AUTH_CLONE,
       [&](auto r) { return linkOf(file(at("readonly/" + r)), at("allowed"), r); },
       true,
       {},
       {{"readonly/clone reads its source", "read", "allow"},
        {"allowed/clone reads its source", "create", "allow"}}},
      {"exchangedata with two unknown files",
       es::ES_EVENT_TYPE_AUTH_EXCHANGEDATA,
       [&](auto r) {
         // An exchange changes both files, so each is judged as a write. The suffixes 1 and 2 keep
         // the paths apart; with equal paths a single notice would come, as the next test shows.
         return es::es_event_exchangedata_t{file(at("unknown/" + r + "1")),
                                            file(at("unknown/" + r + "2"))};
       },
       false,
       {"unknown/exchangedata with two unknown files1 write",
        "unknown/exchangedata with two unknown files2 write"},
       {{"unknown/exchangedata with two unknown files1", "write", "unknown"},
        {"unknown/exchangedata with two unknown files2", "write", "unknown"}}},
      {"copyfile creates its target",
       es::ES_EVENT_TYPE_AUTH_COPYFILE,
       [&](auto r) { return linkOf(file(at("readonly/" + r)), at("unknown"), r); },
       false,
       {"unknown/copyfile creates its target create"},
       {{"readonly/copyfile creates its target", "read", "allow"},
        {"unknown/copyfile creates its target", "create", "unknown"}}},
      {"file provider materialize",
       es::ES_EVENT_TYPE_AUTH_FILE_PROVIDER_MATERIALIZE,
       [&](auto r) {
         // The first file is the source and counts as read, the second is the target and counts as
         // created. The allowed source does not help: the unknown target is enough to refuse.
         return es::es_event_file_provider_materialize_t{file(at("allowed/" + r)),
                                                         file(at("unknown/" + r))};
       },
       false,
       {"unknown/file provider materialize create"},
       {{"allowed/file provider materialize", "read", "allow"},
        {"unknown/file provider materialize", "create", "unknown"}}},
      {"file provider update",
       es::ES_EVENT_TYPE_AUTH_FILE_PROVIDER_UPDATE,
       [&](auto r) { return single(file(at("denied/" + r))); },
       false,
       {},
       {{"denied/file provider update", "write", "deny"}}},
      {"socket bind creates",
       es::ES_EVENT_TYPE_AUTH_UIPC_BIND,
       [&](auto r) {
         // Binding a socket makes a new file, so directory and name are joined and judged as a
         // "create", as for a created file.
         return es::es_event_uipc_bind_t{dir(at("allowed")), r};
       },
       true,
       {},
       {{"allowed/socket bind creates", "create", "allow"}}},
      {"socket bind without a name judges the directory",
       es::ES_EVENT_TYPE_AUTH_UIPC_BIND,
       [&](auto r) {
         // With an empty name the joined path is the directory itself, so the row's name has to go
         // into the directory to keep the path unique.
         return es::es_event_uipc_bind_t{dir(at("unknown/" + r)), ""};
       },
       false,
       {"unknown/socket bind without a name judges the directory create"},
       {{"unknown/socket bind without a name judges the directory", "create", "unknown"}}},
      {"socket connect reads",
       es::ES_EVENT_TYPE_AUTH_UIPC_CONNECT,
       [&](auto r) { return single(file(at("unknown/" + r), S_IFSOCK)); },
       false,
       {"unknown/socket connect reads read"},
       {{"unknown/socket connect reads", "read", "unknown"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto response = session_.answer(row.type, row.event(row.name));
    if (row.type == es::ES_EVENT_TYPE_AUTH_OPEN) {
      // An open is answered with a set of permitted flags, the other events with a plain allow or
      // deny. The response has to be of the matching kind.
      EXPECT_TRUE(response.flags);
      // The event is built a second time to get at its flags, as the first one went straight into
      // the call above.
      const auto requested =
          static_cast<std::uint32_t>(std::get<es::es_event_open_t>(row.event(row.name)).fflag);
      // All or nothing: an allowed open gets back exactly the flags it asked for, a refused one
      // gets 0. No part of them, such as reading alone, is granted.
      EXPECT_EQ(response.value, row.allowed ? requested : 0u);
    } else {
      EXPECT_FALSE(response.flags);
      EXPECT_EQ(response.value, row.allowed ? es::ES_AUTH_RESULT_ALLOW : es::ES_AUTH_RESULT_DENY);
    }
    // A cached answer would be used again for later calls without asking the daemon, which could
    // then neither judge nor audit them.
    EXPECT_FALSE(response.cache);
    std::vector<std::string> expected;
    // The operation stands at the end of the text, so putting the project's path in front of the
    // whole string gives the form that fileNotices returns.
    for (const auto& n : row.notices) expected.push_back(session_.at(n));
    // Compares the whole list in order, so an unexpected notice fails the row as well. For most
    // allowed and denied rows this is the check that nothing was reported.
    EXPECT_EQ(fileNotices(), expected);
    for (const Expected& e : row.audit) {
      EXPECT_TRUE(audited({session_.at(e.path), e.operation, e.decision}))
          << e.path << " " << e.operation << " " << e.decision;
    }
  }
}

TEST_F(FileAuthorizationIntegrationTest, NoticesOncePerPathAndSession) {
  // Three calls on this path follow: a read, a write and a socket connect. Each of them is refused
  // and audited, but only the first is reported.
  const std::string path = session_.at("unknown/again");
  EXPECT_FALSE(session_.allowed(es::ES_EVENT_TYPE_AUTH_OPEN, es::es_event_open_t{file(path), 1}));
  // A write of the same path in the same session: the key holds the path only.
  EXPECT_FALSE(session_.allowed(es::ES_EVENT_TYPE_AUTH_OPEN, es::es_event_open_t{file(path), 2}));
  EXPECT_FALSE(session_.allowed(es::ES_EVENT_TYPE_AUTH_UIPC_CONNECT,
                                es::es_event_file_t{file(path, S_IFSOCK)}));
  // Both files of an exchange are the same: one notice.
  const std::string same = session_.at("unknown/same");
  EXPECT_FALSE(session_.allowed(es::ES_EVENT_TYPE_AUTH_EXCHANGEDATA,
                                es::es_event_exchangedata_t{file(same), file(same)}));
  // The notice keeps the operation of the first call, so the path is listed with "read" although a
  // write followed. The exchange adds one entry for its doubled path.
  EXPECT_EQ(fileNotices(), (std::vector<std::string>{path + " read", same + " write"}));
  // Saving on notices does not save on records: the three calls on the path leave three.
  EXPECT_EQ(session_.auditCount({{"event_type", "file"}, {"path", path}}), 3u);

  // Another session reports the same path again.
  DaemonHarness other;
  SessionFixture second(other);
  EXPECT_FALSE(second.allowed(es::ES_EVENT_TYPE_AUTH_OPEN, es::es_event_open_t{file(path), 1}));
  ASSERT_EQ(second.notices().size(), 1u);
}

// What a rule denies (here the policy's own directory) is told to the session's program as a rule
// refusal, once per path and session, and never as a notice for the agent.
TEST_F(FileAuthorizationIntegrationTest, ARuleRefusalIsToldToTheProgramOnly) {
  const std::string path = session_.at(".tarn/policy.yml");
  // The same write is refused both times; the second refusal must not be told again, hence the
  // single message expected below.
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(session_.allowed(es::ES_EVENT_TYPE_AUTH_OPEN, es::es_event_open_t{file(path), 2}));
  }
  const auto refusals = session_.ruleRefusals();
  ASSERT_EQ(refusals.size(), 1u);
  const json p = payload(refusals[0], "file");
  EXPECT_EQ(p["path"], path);
  EXPECT_EQ(p["operation"], "write");
  // Refusals by a rule and notices are read through separate calls. Here the one has an entry and
  // the other none, so the refusal went one way only.
  EXPECT_TRUE(session_.notices().empty());
}

// The event source connects for the session's process, so another service of the installation
// would take the process for the daemon: its socket is refused whatever the policy says (an
// observing session allows what it does not know), with a notice and an audit record.
TEST_F(FileAuthorizationIntegrationTest, SocketsOfTheInstallationsOtherServicesAreRefused) {
  DaemonHarness daemon;  // the installation's sockets are where this one listens
  // The last argument, 1, makes this an observing session, which lets unknown paths through. A
  // refusal below therefore cannot come from the policy merely not knowing the socket.
  SessionFixture observed(daemon, "handlers.yml", 1);
  // Replaces the made-up status with the real one from disk. The socket must therefore exist
  // before this is called, or the stat fails and the test with it.
  const auto socketFile = [](const std::string& path) {
    es::es_file_t f = file(path, S_IFSOCK);
    EXPECT_EQ(::stat(path.c_str(), &f.stat), 0) << path;
    return f;
  };
  const std::string agent = (daemon.directory() / "run" / "xyz.quorlin.tarn.agent.sock").string();
  const std::string plain = observed.at("plain.sock");
  // Both sockets have to be there before the rows run, as socketFile takes their status. The
  // daemon's own socket needs no such step.
  const auto agentSocket = testing::listeningSocket(agent);
  const auto plainSocket = testing::listeningSocket(plain);
  struct Row {
    const char* name;
    std::string path;
    bool allowed;
  };
  // The second and third rows mark the limits of the rule: neither the daemon's own service nor an
  // ordinary socket in the project may be caught by it.
  const Row rows[] = {
      {"another service", agent, false},
      {"the daemon's own service", daemon.socketPath(), true},
      {"a socket of no service", plain, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(observed.allowed(es::ES_EVENT_TYPE_AUTH_UIPC_CONNECT,
                               es::es_event_file_t{socketFile(row.path)}),
              row.allowed);
    // The refusal is recorded as "system_deny" with the event's name and not as a "file" decision.
    // The allowed rows must leave no such record.
    EXPECT_EQ(observed.auditCount({{"event_type", "system_deny"},
                                   {"event", "UIPC_CONNECT"},
                                   {"target", row.path},
                                   {"pid", 4242}}),
              row.allowed ? 0u : 1u);
  }
  EXPECT_TRUE(daemon.log.contains("AUTH_UIPC_CONNECT DENY pid=4242 (tool) socket=" + agent));
  std::vector<json> reported;
  for (const auto& notice : observed.notices()) reported.push_back(payload(notice, "file"));
  // A connect is otherwise judged as a "read", as in the table of events above, but this refusal
  // is reported as a "write". The list also shows that the two allowed connects gave no notice.
  EXPECT_EQ(
      reported,
      (std::vector<json>{{{"path", agent}, {"operation", "write"}, {"processName", "tool"}}}));
}

TEST_F(FileAuthorizationIntegrationTest, ProcessesOutsideEverySessionAndMissingPaths) {
  // Outside: allowed by the prelude, nothing judged or audited.
  const es::FakeProcess stranger{.pid = 777, .ppid = 1, .path = "/usr/bin/other"};
  // For a process of the session a write in this directory would be refused. That it is allowed
  // here shows that the policy was not asked.
  const std::string path = session_.at("denied/stranger");
  EXPECT_TRUE(
      session_.allowed(es::ES_EVENT_TYPE_AUTH_OPEN, es::es_event_open_t{file(path), 2}, stranger));
  // Filters by the path alone, so a record of another event type would be counted too.
  EXPECT_EQ(session_.auditCount({{"path", path}}), 0u);

  // A file without a path, and an event without its fields, are judged as "<unknown>".
  EXPECT_FALSE(
      session_.allowed(es::ES_EVENT_TYPE_AUTH_UNLINK, es::es_event_file_t{file("", S_IFREG)}));
  EXPECT_FALSE(session_.allowed(es::ES_EVENT_TYPE_AUTH_TRUNCATE, std::monostate{}));
  // Both refused events have the same path, "<unknown>", so the rule of one notice per path leaves
  // just the first, the removal. The audit still holds a record for each.
  EXPECT_EQ(fileNotices(), (std::vector<std::string>{"<unknown> delete"}));
  EXPECT_EQ(session_.auditCount({{"path", "<unknown>"}}), 2u);
}

TEST_F(FileAuthorizationIntegrationTest, ObserveModeAllowsUnknownWithoutNotice) {
  DaemonHarness daemon;
  SessionFixture observed(daemon, "handlers.yml", 1);
  const std::string path = observed.at("unknown/observed");
  // The same call is refused with a notice in a session that does not observe; here it passes.
  EXPECT_TRUE(observed.allowed(es::ES_EVENT_TYPE_AUTH_OPEN, es::es_event_open_t{file(path), 1}));
  // Observing loosens only the verdict "unknown". What the policy denies stays denied.
  EXPECT_FALSE(observed.allowed(es::ES_EVENT_TYPE_AUTH_OPEN,
                                es::es_event_open_t{file(observed.at("denied/x")), 1}));
  // Neither call has anything to report: the first was allowed, and the second was refused by a
  // rule.
  EXPECT_TRUE(observed.notices().empty());
  // The protected directory stays read-only in every mode.
  EXPECT_FALSE(observed.allowed(es::ES_EVENT_TYPE_AUTH_OPEN,
                                es::es_event_open_t{file(observed.at(".tarn/policy.yml")), 3}));
}

// A session process is never allowed unjudged: with no policy to judge it, it is refused.
TEST_F(FileAuthorizationIntegrationTest, SessionWithoutPolicyDeniesAndLogs) {
  DaemonHarness daemon;
  // The session is registered without a policy, so its processes are watched but there is nothing
  // to judge them by.
  daemon.tracker.registerSession("BARE", nullptr, 5000, 5000, std::nullopt);
  daemon.esClient.subscribeAuthEvents();
  // Must come before the rename: the fork makes 5001 a member of the session through its parent
  // 5000. Without it 5001 would belong to no session, and such processes are allowed.
  daemon.source.deliver(es::makeNotifyFork({.pid = 5000, .ppid = 1, .path = "/t"},
                                           {.pid = 5001, .ppid = 5000, .path = "/t"}));
  const auto id = daemon.source.deliver(es::makeAuth(es::ES_EVENT_TYPE_AUTH_RENAME,
                                                     {.pid = 5001, .ppid = 5000, .path = "/t"},
                                                     renameTo(file("/a"), "/b", "c")));
  ASSERT_TRUE(id);
  EXPECT_EQ(daemon.source.responsesFor(*id).at(0).value, es::ES_AUTH_RESULT_DENY);
  // A rename is judged for two paths, here /a and /b/c, and the message is logged for each of
  // them.
  EXPECT_EQ(daemon.log.count("No session policy found for monitored process - denying file access"),
            2u);
}

// Symbolic links: opened through, removed and moved at their own place only.
TEST_F(FileAuthorizationIntegrationTest, SymbolicLinks) {
  const fs::path project = session_.project();
  // The links below have to exist on disk, because opening one is judged by following it for real.
  fs::create_directories(project / "allowed");
  fs::create_directories(project / "unknown");
  std::ofstream(project / "allowed" / "target") << "x";
  fs::create_symlink(project / "allowed" / "target", project / "unknown" / "link");
  // The place and the target of this link are judged differently: it lies in the protected
  // directory but leads to an allowed file. The link "to-policy" below is the reverse case.
  fs::create_symlink(project / "allowed" / "target", project / ".tarn" / "link");
  fs::create_symlink(project / "allowed" / "absent", project / "unknown" / "dangling");
  fs::create_symlink(project / ".tarn" / "policy.yml", project / "allowed" / "to-policy");
  // Leads to the root of the file system, above the protected directory. If moving the link were
  // judged by its target, the move would have to be refused.
  fs::create_symlink("/", project / "allowed" / "to-root");
  const auto link = [&](const fs::path& p) { return file(p.string(), S_IFLNK); };
  const std::string target = (project / "allowed" / "target").string();
  const std::string unknownLink = (project / "unknown" / "link").string();
  const std::string protectedLink = (project / ".tarn" / "link").string();

  // Opening a link is judged where it leads.
  EXPECT_TRUE(session_.allowed(es::ES_EVENT_TYPE_AUTH_OPEN,
                               es::es_event_open_t{link(project / "unknown" / "link"), 3}));
  // Reading through a link inside .tarn is allowed because the target is. The same link may not be
  // removed or moved, as the calls below show.
  EXPECT_TRUE(session_.allowed(es::ES_EVENT_TYPE_AUTH_OPEN,
                               es::es_event_open_t{link(project / ".tarn" / "link"), 1}));
  // Removing it is judged at the link's own path: unknown here...
  EXPECT_FALSE(session_.allowed(es::ES_EVENT_TYPE_AUTH_UNLINK,
                                es::es_event_file_t{link(project / "unknown" / "link")}));
  // ...and protected there: no link in a .tarn directory is removed or moved away.
  EXPECT_FALSE(session_.allowed(es::ES_EVENT_TYPE_AUTH_UNLINK,
                                es::es_event_file_t{link(project / ".tarn" / "link")}));
  // The destination lies in the allowed directory, so the refusal comes from the source alone.
  EXPECT_FALSE(session_.allowed(
      es::ES_EVENT_TYPE_AUTH_RENAME,
      renameTo(link(project / ".tarn" / "link"), (project / "allowed").string(), "moved")));
  // A dangling link stays at its own path.
  EXPECT_FALSE(session_.allowed(es::ES_EVENT_TYPE_AUTH_UNLINK,
                                es::es_event_file_t{link(project / "unknown" / "dangling")}));
  // Lists the two unknown links in the order of their removal. The opens were allowed, and the
  // refusals in .tarn come from a rule, so none of them appears.
  EXPECT_EQ(fileNotices(),
            (std::vector<std::string>{unknownLink + " delete",
                                      (project / "unknown" / "dangling").string() + " delete"}));
  // A removal or move changes the link, never what it leads to, protected or not.
  EXPECT_TRUE(session_.allowed(es::ES_EVENT_TYPE_AUTH_UNLINK,
                               es::es_event_file_t{link(project / "allowed" / "to-policy")}));
  EXPECT_TRUE(session_.allowed(es::ES_EVENT_TYPE_AUTH_UNLINK,
                               es::es_event_file_t{link(project / "allowed" / "to-root")}));
  // The link can be moved after its removal was allowed, because the events only ask for
  // permission and nothing is changed on disk.
  EXPECT_TRUE(session_.allowed(
      es::ES_EVENT_TYPE_AUTH_RENAME,
      renameTo(link(project / "allowed" / "to-root"), (project / "allowed").string(), "moved")));
  // Removing the link must not be recorded as removing the file it leads to.
  EXPECT_EQ(
      session_.auditCount({{"event_type", "file"}, {"path", target}, {"operation", "delete"}}), 0u);
  EXPECT_TRUE(audited({unknownLink, "delete", "unknown"}));
  // The removal and the move of the protected link are both recorded at the link's own path and
  // not at its target.
  EXPECT_TRUE(audited({protectedLink, "delete", "deny"}));
  EXPECT_TRUE(audited({protectedLink, "rename", "deny"}));
}

// What lies in a .tarn directory cannot change through another name or a moved ancestor.
TEST_F(FileAuthorizationIntegrationTest, ProtectedDirectoriesHaveNoBackDoors) {
  const fs::path project = session_.project();
  // The protected directory lies two levels below "inner", the directory to be moved, and is
  // spelled in capitals: the search has to go down the tree and ignore case.
  fs::create_directories(project / "allowed" / "inner" / "deep" / ".TARN");
  // The counterpart without a protected directory, used to show that an ordinary directory still
  // moves.
  fs::create_directories(project / "allowed" / "plain" / "sub");
  const std::string policy = (project / ".tarn" / "policy.yml").string();

  // A hard link made elsewhere to the policy file would let it be written there.
  EXPECT_FALSE(session_.allowed(es::ES_EVENT_TYPE_AUTH_LINK,
                                linkOf(file(policy), session_.at("allowed"), "copy")));
  // A hard link counts as a write of its source, and that is what is refused here; the new name in
  // "allowed" would be no obstacle.
  EXPECT_TRUE(audited({policy, "write", "deny"}));
  // A directory that holds a protected directory, however deep, does not move.
  EXPECT_FALSE(session_.allowed(
      es::ES_EVENT_TYPE_AUTH_RENAME,
      renameTo(dir(session_.at("allowed/inner")), session_.at("allowed"), "elsewhere")));
  // The record names the protected directory that was found, not the directory that was to be
  // moved.
  EXPECT_TRUE(audited({session_.at("allowed/inner/deep/.TARN"), "rename", "deny"}));
  // Nor when it is the destination exchanged with the source.
  es::es_event_rename_t exchange;
  // This source may move on its own, as the last rename of the test shows. The refusal of the
  // exchange can therefore only come from the destination.
  exchange.source = dir(session_.at("allowed/plain"));
  exchange.destination_type = es::ES_DESTINATION_TYPE_EXISTING_FILE;
  exchange.destination.existing_file = dir(session_.at("allowed/inner"));
  EXPECT_FALSE(session_.allowed(es::ES_EVENT_TYPE_AUTH_RENAME, exchange));
  // The project itself: the rename of its own .tarn is refused by the policy.
  EXPECT_FALSE(session_.allowed(es::ES_EVENT_TYPE_AUTH_RENAME,
                                renameTo(dir(project.string()), daemon_.directory(), "moved")));
  // A directory without one moves.
  EXPECT_TRUE(session_.allowed(
      es::ES_EVENT_TYPE_AUTH_RENAME,
      renameTo(dir(session_.at("allowed/plain")), session_.at("allowed"), "renamed")));
  // Only what the rules did not know is reported: where the project would have gone. The project
  // itself holds the session's policy file, whose directories never move: refused, not asked.
  EXPECT_EQ(fileNotices(),
            (std::vector<std::string>{(daemon_.directory() / "moved").string() + " rename"}));
  // Here the record names the project itself, unlike the one for "inner", which names the
  // directory found beneath it.
  EXPECT_TRUE(audited({project.string(), "rename", "deny"}));
}

// Files under /proc that reach another process are process access: only within the session.
TEST_F(FileAuthorizationIntegrationTest, ProcfsFilesOfOtherProcesses) {
  struct Row {
    std::string path;
    int fflag;
    bool processAccess;  // denied as access to a process outside the session
  };
  // Process 1 is outside the session, 4242 is the session's own. The last three rows are not
  // process access: cmdline is no file that reaches into a process, and the other two stay within
  // the session.
  const Row rows[] = {
      {"/proc/1/mem", 1, true},
      {"/proc/1/environ", 1, true},
      {"/proc/1/fd/3", 1, true},
      {"/proc/1/fd", 1, true},
      {"/proc/1/task/1/mem", 3, true},
      {"/proc/1/cwd", 1, true},
      {"/proc/1/root/etc/passwd", 1, true},
      {"/proc/1/map_files/400000-401000", 1, true},
      {"/proc/1/cmdline", 1, false},
      {"/proc/4242/environ", 1, false},
      {"/proc/4242/mem", 3, false},
  };
  // The process access records are matched by pid and target, not by path, so they look alike from
  // row to row. Only a count that grows by one shows that this row left its own.
  std::size_t accesses = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    // Each row is refused, so the answer does not tell the two reasons apart. The audit records
    // below do.
    EXPECT_FALSE(session_.allowed(es::ES_EVENT_TYPE_AUTH_OPEN,
                                  es::es_event_open_t{file(row.path), row.fflag}));
    if (row.processAccess) {
      ++accesses;
      EXPECT_EQ(session_.auditCount({{"event_type", "process_access"},
                                     {"pid", 4242},
                                     {"target_pid", 1},
                                     {"decision", "deny"}}),
                accesses);
    }
    // Within the session, or not a process's private file: the file rules decide (unknown).
    EXPECT_EQ(session_.auditCount({{"event_type", "file"}, {"path", row.path}}),
              row.processAccess ? 0u : 1u);
  }
  // Of the rows that count as process access just one, the thread's mem file, is opened with 3
  // instead of 1; the count of 1 stands beside 8 records in total.
  EXPECT_EQ(session_.auditCount({{"event_type", "process_access"}, {"event", "GET_TASK"}}), 1u);
  EXPECT_EQ(session_.auditCount({{"event_type", "process_access"}}), 8u);
  // These are cmdline of process 1 and the two files of 4242. The eight refusals for process
  // access send no file notice.
  EXPECT_EQ(fileNotices().size(), 3u);  // the three the file rules did not know
}

}  // namespace
}  // namespace tarn::daemon
