/*
 * Supplies a fixed Markdown document, with YAML front matter at its head, from a string literal
 * compiled into the program. The one function reads no file, setting or session state and cannot
 * fail; it only hands out a view of the literal.
 */
#include "commands/skill_file.h"

namespace tarn::policy::commands {

// The view refers to static storage, so a caller may keep it for the life of the program and never
// frees it. Nothing is allocated or copied per call.
std::string_view skill_file_text() {
  // The opening "---" stands directly after the delimiter because front matter has to begin at the
  // first byte; a line break there would put an empty line before it. Only the sequence of a
  // closing parenthesis, "md" and a quote ends the literal, so the quotes, parentheses and angle
  // brackets in the examples need no escaping, and a backslash would be kept as it is. The usage
  // blocks are plain text that nothing generates, so a change to the options of `tarn test` has to
  // be repeated here by hand.
  static constexpr std::string_view kText = R"md(---
name: tarn-sandbox
description: Sandbox for restricting file access, network connections, process execution, IO devices, and environment variables based on a policy file. Actions outside the policy are denied by the operating system.
---

You may be running inside a tarn sandbox session. The session restricts which files you can read
and change, which network connections you can open, which processes you can start, which IO
devices you can open, and which environment variables you can see.

## Read Policy

The policy of the session is `.tarn/policy.yml`, relative to the project directory, unless the
session was started with another policy file. You may read the policy, but you cannot change it.
Any action that the policy does not allow is denied.

## Test Permissions with `tarn test`

Before you attempt an action that the policy may not allow, test it with `tarn test`. The answer
is `allow`, `deny` or `unknown`. With `--ui`, an `unknown` result asks the user to decide.

### Overall

```sh
USAGE: tarn test <subcommand>

SUBCOMMANDS:
  file                    Test a filesystem action
  network                 Test a network action
  exec                    Test an exec action
  io_device               Test an IO device action
  environment             Test whether an environment variable is allowed in the session

ARGUMENTS:
  --ui                    Prompt interactively when result is unknown
  --policy <policy>       Path to the policy file. Inside a session the default is the
                          session's policy; otherwise it is .tarn/policy.yml
  --version               Show the version.
  -h, --help              Show help information.
```

#### Test File

```sh
USAGE: tarn test file [--policy <policy>] [--ui] <operation> <path>

ARGUMENTS:
  <operation>             File operation: create, delete, read, write, rename
  <path>                  Path to test

Examples:
  tarn test file read /tmp/data.txt
  tarn test file write /etc/passwd --ui
  tarn test file create ~/new-file.txt --policy my-policy.yml
```

#### Test Network

```sh
USAGE: tarn test network [--policy <policy>] [--ui] [--direction <direction>] [--transport <transport>] <host>

ARGUMENTS:
  <host>                  Hostname or IP address, with optional port: <host>[:<port>]
  --direction <direction> Connection direction: inbound, outbound (default: outbound)
  --transport <transport> Transport protocol: tcp, udp (default: tcp)

Examples:
  tarn test network example.com:443
  tarn test network api.example.com --direction outbound
  tarn test network dns.example.com:53 --transport udp
```

#### Test Exec

```sh
USAGE: tarn test exec [--policy <policy>] [--ui] <command> ...

ARGUMENTS:
  <command>               The command to evaluate, with subcommands and args

Examples:
  tarn test exec /bin/ls
  tarn test exec "rm -rf /" --ui
  tarn test exec "python3 script.py" --policy my-policy.yml
```

#### Test IO Device

```sh
USAGE: tarn test io_device [--policy <policy>] [--ui] <device>

ARGUMENTS:
  <device>                The device name to access

Examples:
  tarn test io_device IOAccelDevice
  tarn test io_device "AppleGPU*" --ui
  tarn test io_device IOHIDResourceDeviceUserClient --policy my-policy.yml
```

#### Test ENV

```sh
USAGE: tarn test environment [--policy <policy>] [--ui] <variable>

ARGUMENTS:
  <variable>              The environment variable name

Examples:
  tarn test environment HOME
  tarn test environment SECRET_KEY --ui
  tarn test environment PATH --policy my-policy.yml
```
)md";
  // Copies just a pointer and a length. The text ends with the line break after the last code
  // fence, so a writer need not add one.
  return kText;
}

}  // namespace tarn::policy::commands
