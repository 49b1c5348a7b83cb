/*
 * Compiles small YAML policies into an engine and checks its answers for files, network, exec and
 * device classes, then the paths that a directory move would take out of a deny rule. Most tests
 * hand a policy and a list of questions to one helper, which compiles the policy once and asks
 * each question in turn. The answers show how rules compete: those that do not apply drop out, the
 * highest priority among the rest decides, and Unknown is left when no rule applies. Writes inside
 * a .tarn directory are denied apart from the rules.
 */
#include "engine/policy_engine.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "schema/policy_reader.h"
#include "support/small_stack.h"

namespace tarn::policy {
namespace {

// A policy that fails to parse is recorded as a test failure, and an empty policy takes its place,
// so the caller still gets an engine. The answers that follow such a failure come from the empty
// policy and say nothing about the rules in the YAML.
PolicyEngine compile(std::string_view yaml) {
  auto policy = read_policy_yaml(yaml);
  if (!policy) ADD_FAILURE() << policy.error().to_string();
  return PolicyEngine(policy ? *policy : Policy{});
}

// One question to an engine and the answer it must give.
struct Check {
  // Used only as the message when the answer is wrong; the engine never sees it.
  std::string question;
  // Holds its own copies of the arguments, because it is called long after the helper that made it
  // has returned.
  std::function<Decision(const PolicyEngine&)> ask;
  Decision expected;
};

Check file(FileOperation op, std::string path, Decision expected) {
  std::string question = std::string(to_string(op)) + " " + path;
  return {question, [op, path](const PolicyEngine& e) { return e.evaluate_filesystem(path, op); },
          expected};
}

Check net(std::string host, std::uint16_t port, Direction d, Decision expected) {
  std::string question = host + ":" + std::to_string(port) + " " + std::string(to_string(d));
  return {question,
          [host, port, d](const PolicyEngine& e) { return e.evaluate_network(host, port, d); },
          expected};
}

Check exec(std::string path, std::vector<std::string> argv, Decision expected) {
  std::string question = path;
  // The brackets show where each argument starts and ends, so an empty one or one with spaces
  // stays visible in a failure message.
  for (const auto& a : argv) question += " [" + a + "]";
  return {question,
          [path, argv](const PolicyEngine& e) {
            // The span points into the vector captured by this closure, so it is valid for the
            // whole call.
            return e.evaluate_exec(path, std::span<const std::string>(argv));
          },
          expected};
}

Check io(std::string class_name, Decision expected) {
  return {"class " + class_name,
          [class_name](const PolicyEngine& e) { return e.evaluate_io_device(class_name); },
          expected};
}

void expect_answers(std::string_view yaml, const std::vector<Check>& checks) {
  const PolicyEngine engine = compile(yaml);
  for (const auto& c : checks) {
    // Compared as text so that a failure prints the names of the decisions. A wrong answer does
    // not stop the loop, and the remaining questions are still asked.
    EXPECT_EQ(to_string(c.ask(engine)), to_string(c.expected)) << c.question;
  }
}

constexpr auto Read = FileOperation::Read;
constexpr auto Write = FileOperation::Write;
constexpr auto Create = FileOperation::Create;
constexpr auto Delete = FileOperation::Delete;
constexpr auto Rename = FileOperation::Rename;
constexpr auto Allow = Decision::Allow;
constexpr auto Deny = Decision::Deny;
constexpr auto Unknown = Decision::Unknown;
constexpr auto Out = Direction::Outbound;
constexpr auto In = Direction::Inbound;

TEST(PolicyEngine, FileRules) {
  expect_answers(R"(
schema_version: 1
files:
  rules:
    - path: /Users/u/Project/**
    - path: /p/.tarn/**
    - path: /etc/hosts
      operations: [read]
    - path: /p/secret/**
      action: deny
    - path: /p/secret/public.txt
    - path: "*.log"
      action: deny
    - path: /var/log/**
    - path: /tmp/**
      action: deny
      precedence: -5
    - path: /tmp/*.sock
    - path: /Ünïcode/ΟΔΟΣ/**
    - path: "@/run/x11/**"
      action: deny
)",
                 {
                     file(Read, "/users/u/project/readme.md", Allow),
                     file(Write, "/USERS/U/PROJECT/src/a.rs", Allow),
                     file(Read, "/users/u/projects", Unknown),
                     // Nothing inside a .tarn directory changes, whatever the rules say.
                     file(Read, "/p/.tarn/policy.yml", Allow),
                     file(Write, "/p/.tarn/policy.yml", Deny),
                     file(Create, "/p/.tarn/new", Deny),
                     file(Delete, "/p/.tarn", Deny),
                     file(Rename, "/p/.TARN/x", Deny),
                     file(Write, "/p/.Tarn/x", Deny),
                     file(Write, "/p/.tarnx/y", Unknown),
                     file(Write, "/p/x.tarn/y", Unknown),
                     // A rule without the operation is no candidate: unknown, not deny.
                     file(Read, "/etc/hosts", Allow),
                     file(Write, "/etc/hosts", Unknown),
                     // Specificity: the named file (93) beats the directory deny (84).
                     file(Read, "/p/secret/key", Deny),
                     file(Read, "/p/secret/public.txt", Allow),
                     file(Write, "/home/a/app.log", Deny),
                     file(Write, "/var/log/app.log", Allow),  // 81 beats 71
                     file(Write, "/home/a/app.log.1", Unknown),
                     // An explicit negative precedence loses to every computed priority.
                     file(Read, "/tmp/x", Deny),
                     file(Read, "/tmp/agent.sock", Allow),
                     file(Read, "/ünïcode/οδος/file", Allow),
                     file(Read, "/ÜNÏCODE/ΟΔΟΣ/FILE", Allow),
                     file(Read, "/x/y", Unknown),
                     file(Read, "", Unknown),
                     // A rule of abstract sockets names them, not a file beneath some "@".
                     file(Read, "@/run/x11/X0", Deny),
                     file(Read, "/users/u/project/@/run/x11/X0", Allow),
                 });
}

// The same questions go to a policy without sections and to one whose rule lists are empty, and
// both must answer alike. Having no rule means Unknown, not Deny. Writing under .tarn is still
// denied without any files section, while reading there is left Unknown.
TEST(PolicyEngine, AbsentAndEmptySections) {
  const std::vector<Check> checks = {
      file(Write, "/p/.tarn/policy.yml", Deny),
      file(Read, "/p/.tarn/policy.yml", Unknown),
      file(Write, "/a", Unknown),
      net("example.com", 443, Out, Unknown),
      exec("/bin/sh", {"sh"}, Unknown),
      io("IOSurfaceRootUserClient", Unknown),
  };
  expect_answers("schema_version: 1\n", checks);
  expect_answers(R"(
schema_version: 1
files: {rules: []}
network: {rules: []}
exec: {rules: []}
io_devices: {rules: []}
)",
                 checks);
}

TEST(PolicyEngine, NetworkRules) {
  expect_answers(R"(
schema_version: 1
network:
  rules:
    - host: api.corp.lan
    - host: blocked.corp.lan
      action: deny
    - host: "*.corp.lan"
      ports: [443]
    - host: "**.internal"
    - host: same.example
      precedence: 79
    - host: same.example
      action: deny
      precedence: 79
    - host: out.example
      direction: outbound
    - host: 10.0.0.0/8
    - host: 10.1.2.3
      action: deny
    - host: "2001:0db8::1"
      action: deny
    - host: "2001:db8::/32"
    - host: "fe80::/10"
    - host: "10.7.*.*"
      action: deny
    - host: "*"
      ports: [53]
)",
                 {
                     net("API.Corp.Lan", 80, Out, Allow),
                     net("api.corp.lan.", 80, Out, Allow),
                     net("blocked.corp.lan", 443, Out, Deny),
                     // '*' takes exactly one label, '**' any number.
                     net("x.corp.lan", 443, Out, Allow),
                     net("x.corp.lan", 80, Out, Unknown),
                     net("corp.lan", 443, Out, Unknown),
                     net("a.b.corp.lan", 443, Out, Unknown),
                     net("internal", 80, Out, Allow),
                     net("a.internal", 80, In, Allow),
                     net("a.b.internal", 80, Out, Allow),
                     net("internal.example", 80, Out, Unknown),
                     net("same.example", 80, Out, Deny),
                     net("out.example", 80, Out, Allow),
                     net("out.example", 80, In, Unknown),
                     // Blocks by value; a host name never meets a block.
                     net("10.9.9.9", 80, Out, Allow),
                     net("10.1.2.3", 80, Out, Deny),
                     net("11.0.0.1", 80, Out, Unknown),
                     net("ten.example", 80, Out, Unknown),
                     net("10.7.1.1", 80, Out, Deny),  // a host-name pattern sees the address text
                     // Every spelling of an address meets the rules on it.
                     net("2001:db8::1", 80, Out, Deny),
                     net("2001:db8:0::1", 80, Out, Deny),
                     net("2001:DB8::0:1", 80, Out, Deny),
                     net("2001:0db8:0000:0000:0000:0000:0000:0001", 80, Out, Deny),
                     net("2001:db8::2", 80, Out, Allow),
                     net("::ffff:10.1.2.3", 80, Out, Deny),
                     net("::ffff:0a01:0203", 80, Out, Deny),
                     net("::ffff:10.9.9.9", 80, Out, Allow),
                     net("::10.1.2.3", 80, Out, Unknown),  // IPv4-compatible is not mapped
                     net("fe80::1%en0", 80, Out, Allow),
                     net("fe80::1%", 80, Out, Allow),
                     net("10.1.2.3%en0", 80, Out, Unknown),  // no ':', so no zone
                     net("example.com", 53, Out, Allow),
                     net("example.com", 80, Out, Unknown),
                     net("", 53, Out, Allow),
                 });
}

TEST(PolicyEngine, CatchAllAndCidrPortsAndDirections) {
  expect_answers(R"(
schema_version: 1
network:
  rules:
    - host: "*"
      ports: [443]
    - host: "0.0.0.0/0"
      direction: inbound
      action: deny
    - host: "::/0"
      ports: [22, 22]
      action: deny
)",
                 {
                     net("example.com", 443, Out, Allow),
                     net("example.com", 80, Out, Unknown),
                     net("1.2.3.4", 443, In, Deny),  // 66 beats the catch-all's 63
                     net("1.2.3.4", 443, Out, Allow),
                     net("1.2.3.4", 80, In, Deny),
                     net("1.2.3.4", 80, Out, Unknown),
                     net("::1", 22, Out, Deny),
                     net("::1", 23, Out, Unknown),
                 });
}

TEST(PolicyEngine, ExecRules) {
  expect_answers(R"(
schema_version: 1
exec:
  rules:
    - path: /usr/bin/Git
    - path: /usr/bin/git
      subcommand: push
      args: [{flag: --force}]
      action: deny
    - path: /usr/bin/git
      subcommand: Commit
      action: deny
    - path: npm
      subcommand: run build
    - path: /usr/local/bin/*
      action: deny
    - path: /usr/local/bin/deploy
      args: [{flag: --force}, {positional: prod}]
)",
                 {
                     exec("/usr/bin/git", {"git", "status"}, Allow),
                     exec("/USR/BIN/GIT", {"git"}, Allow),
                     exec("/usr/bin/git", {"git", "push", "--force"}, Deny),
                     exec("/usr/bin/git", {"git", "push", "origin"}, Allow),
                     exec("/usr/bin/git", {"git", "commit", "-m", "x"}, Allow),
                     exec("/usr/bin/git", {}, Allow),
                     exec("/opt/node/bin/npm", {"npm", "run", "build"}, Allow),
                     exec("/opt/npm/bin/node", {"npm", "run", "build"}, Allow),
                     exec("/opt/node/bin/npm", {"npm", "run"}, Unknown),
                     exec("/opt/node/bin/npmx", {"npm", "run", "build"}, Unknown),
                     exec("/usr/local/bin/tool", {"tool"}, Deny),
                     exec("/usr/local/bin/deploy", {"deploy", "--force"}, Allow),
                     exec("/usr/local/bin/deploy", {"deploy", "prod"}, Allow),
                     exec("/usr/local/bin/deploy", {"deploy", "stage"}, Deny),
                 });
}

// Class names are compared with case, unlike paths and hosts. A prefix pattern also matches when
// nothing follows the prefix, so IOSurface* accepts IOSurface itself but not IOSurfac. An exact
// rule has no right of way of its own: it is weighed by priority like the patterns.
TEST(PolicyEngine, IoDeviceRules) {
  // The exact rule's explicit 0 is below the prefix rule's 74: both compete, the prefix allows.
  expect_answers(R"(
schema_version: 1
io_devices:
  rules:
    - class: IOSurface*
    - class: IOSurfaceRootUserClient
      action: deny
      precedence: 0
)",
                 {
                     io("IOSurfaceRootUserClient", Allow),
                     io("iosurfacerootuserclient", Unknown),
                     io("IOSurface", Allow),
                     io("IOSurfac", Unknown),
                     io("", Unknown),
                 });
  // Equal priorities: the deny wins, whichever side it is on.
  expect_answers(R"(
schema_version: 1
io_devices:
  rules:
    - class: AB
    - class: "*"
      action: deny
      precedence: 72
)",
                 {io("AB", Deny), io("ZZ", Deny), io("", Deny)});
  // One rule of each pattern shape is present, so a name can meet several at once: IOHIDUserClient
  // fits both *UserClient and *HID*. The ** rule with precedence 1 matches every name, the empty
  // one included, but decides only where no stronger rule applies, as for Other.
  expect_answers(R"(
schema_version: 1
io_devices:
  rules:
    - class: "*UserClient"
      action: deny
    - class: IOHIDLibUserClient
    - class: "*HID*"
    - class: "AppleUSB*"
    - class: "AppleUSB*"
      action: deny
    - class: "IO*Audio"
    - class: "**"
      action: deny
      precedence: 1
)",
                 {
                     io("IOHIDLibUserClient", Allow),  // 88 beats every pattern: answered at once
                     io("FooUserClient", Deny),
                     io("IOHIDFoo", Allow),
                     io("IOHIDUserClient", Deny),  // 78 beats 66
                     io("AppleUSBHost", Deny),     // the deny takes the shared prefix slot
                     io("IOHDAAudio", Allow),
                     io("Other", Deny),
                     io("", Deny),
                 });
}

// A class pattern is filed one node per byte; a very long one must not need a stack frame per
// byte to be compiled or dropped.
TEST(PolicyEngine, LongClassPatternsNeedNoDeepStack) {
  Policy policy;
  // The device section is optional in a policy, so it has to be created before rules can be added.
  auto& rules = policy.io_devices.emplace().rules;
  // With 200000 bytes of text and a stack of 512 * 1024 = 524288 bytes, one call per byte would
  // have fewer than three bytes of stack each, so any such recursion overflows.
  const std::string long_text(200000, 'A');
  // One pattern has its long text before the star and the other after it, so both the prefix and
  // the suffix form are compiled at full length.
  for (const std::string& class_name : {long_text + "*", "*" + long_text}) {
    IoDeviceRule rule;
    rule.class_name = class_name;
    rules.push_back(rule);
  }
  testing::run_on_small_stack(512 * 1024, [&] {
    // The engine is created inside the function so that its destruction also runs on the small
    // stack.
    const PolicyEngine engine(policy);
    // Both patterns match the long text with an empty remainder for the star. No action is set on
    // the rules, and the expected answer is Allow.
    EXPECT_EQ(engine.evaluate_io_device(long_text), Allow);
    EXPECT_EQ(engine.evaluate_io_device("AAAA"), Unknown);
  });
}

// The name must fill a whole component: .tarnish and x.tarn do not count. It may stand anywhere,
// also as the last component or as a relative path on its own, and doubled slashes do not hide it.
// Only ASCII letters are folded, so ä is not taken for a.
TEST(IsTarnProtectedPath, LooksForTheComponentInAnyAsciiCase) {
  struct Case {
    const char* path;
    bool protected_path;
  };
  const Case cases[] = {
      {"/p/.tarn/policy.yml", true},
      {"/p/.TaRn", true},
      {".tarn", true},
      {"p//.tarn//x", true},
      {"/p/.tarnish", false},
      {"/p/tarn/x", false},
      {"/p/x.tarn", false},
      {"", false},
      {"/", false},
      {"/p/.t\u00E4rn/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_tarn_protected_path(c.path), c.protected_path) << c.path;
}

}  // namespace
}  // namespace tarn::policy

namespace tarn::policy {
namespace {

// A directory that moves carries its files along: a rule denying one of them must hold at the
// new place too, or the move is named.
TEST(PolicyEngineMoves, AMovedDirectoryMustNotCarryADeniedPathOutOfItsRule) {
  const PolicyEngine engine = compile(R"(schema_version: 1
files:
  rules:
    - path: /p/**
      operations: [read, write, create, delete, rename]
    - path: /p/sec/key.pem
      action: deny
    - path: /p/sec/read-only.txt
      action: deny
      operations: [write]
    - path: /p/vault/**
      action: deny
    - path: /p/trash/**
      action: deny
    - path: /p/locked/Key.pem
      action: deny
    - path: /p/trash2/key.pem
      action: deny
)");
  struct Row {
    const char* from;
    const char* to;
    // The denied path that would get out of its rule, or nullopt when the move takes none along.
    std::optional<std::string> escaping;
  };
  // The part below the moved directory is appended to the destination and judged there. For
  // /p/vault to /p/trash/v the sample /p/vault/x becomes /p/trash/v/x, which is denied as well, so
  // nothing escapes. From /p/locked to /p/trash2, Key.pem meets the deny on key.pem because case
  // is ignored.
  const Row rows[] = {
      {"/p/sec", "/p/pub/moved", "/p/sec/key.pem"},
      {"/p/sec/", "/p/pub/moved", "/p/sec/key.pem"},
      {"/P/SEC", "/p/pub/moved", "/p/sec/key.pem"},  // compared as the rules are: case-blind
      {"/p", "/q", "/p/sec/key.pem"},                // any depth beneath
      {"/p/vault", "/p/pub/v", "/p/vault/x"},        // a wildcard, by a sample path
      {"/p/vault", "/p/trash/v", std::nullopt},      // denied there as well
      {"/p/locked", "/p/trash2", std::nullopt},      // the same name denied at the destination
      {"/p/pub", "/p/elsewhere", std::nullopt},      // nothing denied beneath
      {"/p/se", "/p/x", std::nullopt},               // a name that only begins alike
      {"/p/sec/key.pem", "/p/x", std::nullopt},      // the denied path itself is judged as such
      {"/", "/x", std::nullopt},
  };
  for (const Row& row : rows) {
    // Names the row in any failure below, since the expectation itself does not print both paths.
    SCOPED_TRACE(std::string(row.from) + " -> " + row.to);
    EXPECT_EQ(engine.move_escapes_deny(row.from, row.to), row.escaping);
  }
  // A rule that denies writing only: moved where writing is denied too, nothing escapes; moved
  // where writing is merely unknown (a prompt away from allowed), it does.
  const PolicyEngine writes = compile(R"(schema_version: 1
files:
  rules:
    - path: /p/**
      operations: [read, rename]
    - path: /p/sec/ro.txt
      action: deny
      operations: [write]
    - path: /p/pub/**
      action: deny
      operations: [write]
)");
  // The file would land at /p/pub/x/ro.txt, where writing is denied too.
  EXPECT_EQ(writes.move_escapes_deny("/p/sec", "/p/pub/x"), std::nullopt);
  EXPECT_EQ(writes.move_escapes_deny("/p/sec", "/p/other"), "/p/sec/ro.txt");
  // Without file rules there is no deny to escape from.
  EXPECT_EQ(compile("schema_version: 1\n").move_escapes_deny("/p/sec", "/q"), std::nullopt);
}

}  // namespace
}  // namespace tarn::policy
