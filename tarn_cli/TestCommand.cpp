/*
 * Builds the `test` command group, whose subcommands ask the daemon how a policy judges one
 * action. Each subcommand declares its options through addTest, and its callback checks and
 * converts the operands, then hands runTest a function that makes the matching client call.
 * runTest owns the rest: connection, current directory, error reports, printed decision and exit
 * status. The parsed values live in shared pointers that the callbacks capture, because parsing
 * happens after the add functions have returned.
 */
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <iostream>

#include "CommandSupport.h"
#include "Commands.h"
#include "DaemonClient.h"
#include "ExecutableLookup.h"
#include "Output.h"
#include "TestArguments.h"

namespace tarn::cli {
namespace {

// The options common to the test subcommands. An absent policy is passed on to the client as
// absent, so the choice of a default is not made here.
struct TestOptions {
  std::optional<std::string> policy;
  bool ui = false;
};

constexpr const char* kPolicyHelp =
    "Path to the policy file.\nIf called inside an tarn session, default is the current session "
    "policy.\nOtherwise, default is .tarn/policy.yml";

// Puts each example on its own line, indented by two spaces, below the explanation and an
// "Examples:" heading.
std::string discussion(const char* first, std::initializer_list<const char*> examples) {
  std::string text = std::string(first) + "\n\nExamples:";
  for (const char* example : examples) text += std::string("\n  ") + example;
  return text;
}

// The parser keeps references to the members of `options`, not a share in their ownership. The
// caller's callback must therefore capture the shared pointer, or the parser would write into
// freed memory.
CLI::App* addTest(CLI::App& group, const char* name, const char* abstract, const char* first,
                  std::initializer_list<const char*> examples,
                  const std::shared_ptr<TestOptions>& options) {
  auto* command = group.add_subcommand(name, abstract);
  command->footer(discussion(first, examples));
  command->add_option("--policy", options->policy, kPolicyHelp);
  command->add_flag("--ui", options->ui, "Prompt interactively when result is unknown");
  return command;
}

// Connects, makes the one call, prints the answer and ends the command.
[[noreturn]] void runTest(
    const TestOptions& options,
    const std::function<DaemonConnection::TestResult(DaemonClient&, const std::string& cwd)>&
        call) {
  // Checked before any connection is made, so a rejected policy path costs no exchange with the
  // daemon.
  requireUTF8("--policy", options.policy);
  auto client = DaemonClient::create();
  client->connectToDaemon();
  // The ping decides whether the daemon really answers. On failure, a reason from socketRefusal is
  // added when there is one.
  if (!client->ping()) {
    printError("Failed to connect to daemon. Is tarn-daemon running? (tarn status)");
    if (const auto refusal = DaemonClient::socketRefusal()) printError(*refusal);
    exitWithStatus(1);
  }
  // The error_code form reports a failure, such as a directory that has been removed, without
  // throwing, so the connection can be closed before the command ends.
  std::error_code ec;
  const std::string cwd = std::filesystem::current_path(ec).string();
  if (ec) {
    client->disconnect();
    printError("Cannot read the current directory: " + ec.message());
    exitWithStatus(1);
  }
  requireUTF8("current directory", cwd);
  // The working directory goes along with the call because the daemon is another process with a
  // directory of its own.
  const auto [decision, message] = call(*client, cwd);
  client->disconnect();
  // A message means that the test itself failed. It is checked first, and the decision beside it
  // is then ignored.
  if (message) {
    printError(*message);
    exitWithStatus(1);
  }
  // The decision comes from another process and may hold a number this program has no name for.
  // Going through the raw value turns that case into an error before the decision is described.
  const auto known = policyDecisionFromRawValue(rawValue(decision));
  if (!known) {
    printError(fmt::format("The daemon answered an unknown decision ({})", rawValue(decision)));
    exitWithStatus(1);
  }
  std::cout << description(*known) << std::endl;
  // The decision has already gone to standard output at this point; only the combination of
  // unknown and --ui turns it into a failure.
  if (*known == PolicyDecision::unknown && options.ui) {
    printError("--ui requires an active sandbox session with a prompt callback");
    exitWithStatus(1);
  }
  // Allow, deny and unknown without --ui all end with 0. A script has to read the printed word,
  // since the status tells only whether the test could be carried out.
  exitWithStatus(0);
}

// The operation word is restricted while parsing, and the callback turns it into the enum value
// that testFile takes.
void addFile(CLI::App& group) {
  auto options = std::make_shared<TestOptions>();
  auto operation = std::make_shared<std::string>();
  auto path = std::make_shared<std::string>();
  auto* command =
      addTest(group, "file", "Test a filesystem action",
              "Evaluates a file operation against the current policy and prints the result: allow, "
              "deny, or unknown.",
              {"tarn test file read /tmp/data.txt", "tarn test file write /etc/passwd",
               "tarn test file create ~/new-file.txt --policy my-policy.yml"},
              options);
  command
      ->add_option("operation", *operation, "File operation: create, delete, read, write, rename")
      ->required()
      ->check(CLI::IsMember({"read", "write", "create", "delete", "rename"}));
  command->add_option("path", *path, "Path to test")->required();
  command->callback([options, operation, path] {
    requireUTF8("path", *path);
    // Dereferenced without a check because the IsMember list admits only five words. A word added
    // to that list must also be known to fileOperationFromRawValue, or this reads an empty
    // optional.
    const FileOperation op = *fileOperationFromRawValue(*operation);
    runTest(*options, [&](DaemonClient& client, const std::string& cwd) {
      return client.testFile(cwd, options->policy, op, *path, options->ui);
    });
  });
}

// The shared strings start as "outbound" and "tcp", and the parser overwrites them only when the
// options are given. That is how the defaults come about.
void addNetwork(CLI::App& group) {
  auto options = std::make_shared<TestOptions>();
  auto direction = std::make_shared<std::string>("outbound");
  auto transport = std::make_shared<std::string>("tcp");
  auto host = std::make_shared<std::string>();
  auto* command = addTest(group, "network", "Test a network action",
                          "Evaluates a network connection against the current policy and prints "
                          "the result: allow, deny, or unknown.",
                          {"tarn test network api.example.com:443",
                           "tarn test network --direction outbound registry.example.com",
                           "tarn test network --transport udp dns.example.com:53"},
                          options);
  command
      ->add_option("--direction", *direction,
                   "Connection direction: inbound, outbound (default: outbound)")
      ->check(CLI::IsMember({"inbound", "outbound"}));
  command->add_option("--transport", *transport, "Transport protocol: tcp, udp (default: tcp)")
      ->check(CLI::IsMember({"tcp", "udp"}));
  command->add_option("host", *host, "Hostname or IP address, with optional port: <host>[:<port>]")
      ->required();
  command->callback([options, direction, transport, host] {
    requireUTF8("host", *host);
    // "dns.example.com:53" gives the name "dns.example.com" and port 53; "registry.example.com"
    // gets port 443.
    const auto [name, port] = parseHostArgument(*host);
    // Two-way choices are enough here because IsMember has refused every other word; a new
    // direction or transport needs a change in both places.
    const NetworkDirection d =
        *direction == "inbound" ? NetworkDirection::inbound : NetworkDirection::outbound;
    const XPCNetworkTransport t =
        *transport == "udp" ? XPCNetworkTransport::udp : XPCNetworkTransport::tcp;
    // Capturing locals by reference works because runTest makes the call before it ends the
    // command and does not store the function.
    runTest(*options, [&](DaemonClient& client, const std::string& cwd) {
      return client.testNetwork(cwd, options->policy, name, port, d, t, options->ui);
    });
  });
}

// Takes the command as a list of words, splits the first one at spaces, looks up the program and
// sends its arguments separately.
void addExec(CLI::App& group) {
  auto options = std::make_shared<TestOptions>();
  auto* command = addTest(group, "exec", "Test an exec action",
                          "Evaluates a command execution against the current policy and prints "
                          "the result: allow, deny, or unknown.",
                          {"tarn test exec /bin/ls", "tarn test exec -- /usr/bin/rm -rf /",
                           "tarn test exec --policy my-policy.yml python3 script.py"},
                          options);
  // The program entry has made every word literal (literalTestExecWords).
  auto words = std::make_shared<std::vector<std::string>>();
  command->add_option("command", *words, "The command to evaluate, with subcommands and args");
  command->callback([options, words] {
    for (const auto& word : *words) requireUTF8("command", word);
    if (words->empty()) {
      printError("No command specified");
      exitWithStatus(1);
    }
    // A command quoted as one word works too: "python3 script.py" becomes the program "python3"
    // and the argument "script.py".
    const auto split = execWords(*words);
    // A word list that is not empty can still split into nothing, as with a single word of spaces;
    // split.front() below needs at least one piece.
    if (split.empty()) {
      printError("No command specified: the command is only spaces");
      exitWithStatus(1);
    }
    const auto program = resolveExecutable(split.front());
    if (!program) {
      printError("Command not found: " + split.front());
      exitWithStatus(1);
    }
    // The program name is left out of the arguments, since the resolved program is passed on its
    // own.
    const std::vector<std::string> args(split.begin() + 1, split.end());
    runTest(*options, [&](DaemonClient& client, const std::string& cwd) {
      return client.testExec(cwd, options->policy, *program, args, options->ui);
    });
  });
}

// The device text is passed on as typed, so a pattern such as "AppleGPU*" reaches the client with
// its star.
void addIoDevice(CLI::App& group) {
  auto options = std::make_shared<TestOptions>();
  auto device = std::make_shared<std::string>();
  auto* command = addTest(group, "io_device", "Test an IO device action",
                          "Evaluates an IOKit device access against the current policy and "
                          "prints the result: allow, deny, or unknown.",
                          {"tarn test io_device IOAccelDevice", "tarn test io_device \"AppleGPU*\"",
                           "tarn test io_device IOHIDResourceDeviceUserClient --policy "
                           "my-policy.yml"},
                          options);
  command->add_option("device", *device, "The device name to access")->required();
  command->callback([options, device] {
    requireUTF8("device", *device);
    runTest(*options, [&](DaemonClient& client, const std::string& cwd) {
      return client.testIoDevice(cwd, options->policy, *device, options->ui);
    });
  });
}

// Only the name of the variable is sent. Its value is not read, and the variable need not be set.
void addEnvironment(CLI::App& group) {
  auto options = std::make_shared<TestOptions>();
  auto variable = std::make_shared<std::string>();
  auto* command = addTest(
      group, "environment", "Test whether an environment variable is allowed in the session",
      "Evaluates whether an environment variable would be passed into the session and prints "
      "the result: allow, deny, or unknown.",
      {"tarn test environment HOME", "tarn test environment SECRET_KEY",
       "tarn test environment PATH --policy my-policy.yml"},
      options);
  command->add_option("variable", *variable, "The environment variable name")->required();
  command->callback([options, variable] {
    requireUTF8("variable", *variable);
    runTest(*options, [&](DaemonClient& client, const std::string& cwd) {
      return client.testEnvironment(cwd, options->policy, *variable, options->ui);
    });
  });
}

}  // namespace

void addTestCommand(CLI::App& root) {
  auto* group = root.add_subcommand("test", "Test an action against the current policy");
  addFile(*group);
  addNetwork(*group);
  addExec(*group);
  addIoDevice(*group);
  addEnvironment(*group);
}

}  // namespace tarn::cli
