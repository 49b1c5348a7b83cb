/*
 * Builds synthetic policies of about n rules per section, along with the file, host and exec
 * questions to put to them. Each builder creates the sections it needs, then adds rules and
 * questions whose names carry a loop index, so a question can be traced to the rule it aims at.
 * The two sides are tied only by these strings: change a rule's pattern and its question has to
 * follow. `mixed` writes its rules first and its questions in a later loop, while the other
 * builders do both in one pass. Nothing is kept between calls and the one random generator has a
 * fixed seed, so equal arguments give equal workloads.
 */
#include "workloads.h"

#include <random>

#include <fmt/format.h>

namespace tarn::bench {

std::string str(std::size_t i) { return std::to_string(i); }

FilesystemRule file_rule(std::string path, Action action, FileOperations operations) {
  FilesystemRule rule;
  rule.path = std::move(path);
  rule.action = action;
  rule.operations = operations;
  return rule;
}

// Unlike the path of the other two helpers, the host is parsed here, so a rule that is returned
// holds a valid pattern. A string the parser refuses ends the process, which keeps a mistake in a
// generator from quietly shrinking the policy being measured.
NetworkRule network_rule(const std::string& host, Ports ports, std::optional<Direction> direction,
                         Action action) {
  NetworkRule rule;
  auto parsed = HostPattern::from_str(host);
  if (!parsed) {
    fmt::print(stderr, "bad host pattern {}: {}\n", host, parsed.error());
    std::abort();
  }
  rule.host = *parsed;
  rule.ports = std::move(ports);
  rule.direction = direction;
  rule.action = action;
  return rule;
}

ExecRule exec_rule(std::string path, std::optional<std::string> subcommand,
                   std::optional<std::vector<ArgSelector>> args, Action action) {
  ExecRule rule;
  rule.path = std::move(path);
  rule.subcommand = std::move(subcommand);
  rule.args = std::move(args);
  rule.action = action;
  return rule;
}

namespace {

constexpr FileOperation kOperations[] = {FileOperation::Read, FileOperation::Write,
                                         FileOperation::Create};

// The 3 is the length of the table above and must change with it. Index 4 gives 4 % 3 = 1, Write.
FileOperation operation(std::size_t i) { return kOperations[i % 3]; }

}  // namespace

// Every rule owns an index key of its own; a few patterns that every lookup scans, as real
// policies have.
Workload mixed(std::size_t n, bool spread) {
  Workload w;
  // The references point at the rule vectors inside `w`, so they stay good while the vectors grow.
  // A second emplace() on a section would destroy the vector its reference names.
  auto& files = w.policy.files.emplace().rules;
  auto& network = w.policy.network.emplace().rules;
  auto& exec = w.policy.exec.emplace().rules;

  // These two count towards n, so the loop below adds n - 2 rules with indexes 0 to n - 3. Below n
  // = 2 the section still holds both.
  files.push_back(file_rule("**/*.tmp", Action::Deny));
  files.push_back(file_rule("src/*.rs"));
  for (std::size_t i = 0; files.size() < n; ++i) {
    const std::string project = "/home/user/project" + str(i);
    switch (i % 8) {
      case 0:
        files.push_back(file_rule(project + "/**"));
        break;
      case 1:
        files.push_back(file_rule(project + "/src/main" + str(i) + ".rs"));
        break;
      // This rule allows Read alone, while spread questions rotate through three operations. Of
      // indexes 2, 10 and 18, which ask Create, Write and Read, only 18 asks for what its rule
      // grants.
      case 2:
        files.push_back(
            file_rule("*.ext" + str(i), Action::Allow, FileOperations(FileOperations::READ)));
        break;
      case 3:
        files.push_back(file_rule(project + "/**/*.log", Action::Deny));
        break;
      case 4:
        files.push_back(file_rule("cache" + str(i) + "/**", Action::Deny));
        break;
      case 5:
        files.push_back(file_rule("/opt/pkg" + str(i) + "/**/bin/*"));
        break;
      case 6:
        files.push_back(file_rule("*.tar.gz" + str(i)));
        break;
      case 7:
        files.push_back(file_rule("/etc/conf" + str(i) + ".d/*.conf", Action::Allow,
                                  FileOperations(FileOperations::READ)));
        break;
    }
  }

  // One rule of the n is spent on this catch-all pattern, so the indexed network rules run from 0
  // to n - 2.
  network.push_back(network_rule("*", Ports::from_vec({443})));
  for (std::size_t i = 0; network.size() < n; ++i) {
    switch (i % 6) {
      case 0:
        // The number after api keeps each host distinct, while the corp part repeats, so many
        // rules share a parent domain.
        network.push_back(network_rule("api" + str(i) + ".corp" + str(i % 50) + ".example.com"));
        break;
      case 1:
        network.push_back(
            network_rule("*.svc" + str(i) + ".internal", Ports::from_vec({443, 8443})));
        break;
      case 2:
        network.push_back(
            network_rule("**.zone" + str(i) + ".lan", Ports::all(), Direction::Outbound));
        break;
      case 3:
        network.push_back(network_rule("10." + str(i / 256 % 256) + "." + str(i % 256) + ".0/24",
                                       Ports::all(), std::nullopt, Action::Deny));
        break;
      case 4:
        network.push_back(network_rule("192.168." + str(i / 256 % 256) + "." + str(i % 256)));
        break;
      case 5:
        network.push_back(network_rule("mirror-*.cdn" + str(i) + ".net"));
        break;
    }
  }

  // No fixed rule comes first here, so this section holds exactly n rules with indexes 0 to n - 1.
  for (std::size_t i = 0; exec.size() < n; ++i) {
    const std::string tool = "/usr/local/bin/tool" + str(i);
    switch (i % 5) {
      case 0:
        exec.push_back(exec_rule(tool, std::nullopt, std::nullopt));
        break;
      case 1:
        exec.push_back(
            exec_rule(tool, "deploy", std::vector<ArgSelector>{ArgFlag{"--force"}}, Action::Deny));
        break;
      case 2:
        exec.push_back(exec_rule(
            tool, "run build",
            std::vector<ArgSelector>{ArgOption{"--env", "prod*"}, ArgPositional{"*.yaml", 0}}));
        break;
      case 3:
        exec.push_back(exec_rule("/opt/app" + str(i) + "/bin/*", std::nullopt, std::nullopt));
        break;
      case 4:
        // A bare name without a directory. The question for it asks about a full path ending in
        // that name.
        exec.push_back(exec_rule("helper" + str(i), "sync", std::nullopt));
        break;
    }
  }

  // Hot: 16 strides over the policy with 8 questions of each kind; spread: one question per
  // rule, each aimed at that rule (misses mixed in).
  const std::size_t stride = spread ? 1 : std::max<std::size_t>(1, n / 16);
  // Integer division can add a pass to the hot set: n = 1000 gives stride 62, and i = 0, 62 up to
  // 992 makes 17 passes, or 136 file questions. With n = 1024 it is 16 passes and 128. The floor
  // of 1 on the stride keeps the loop moving when n is below 16.
  for (std::size_t i = 0; i < n; i += stride) {
    const std::string project = "/home/user/project" + str(i);
    // Hot questions all use index 0 and so ask Read; spread ones rotate the operation with i.
    const std::size_t k = spread ? i : 0;
    auto file = [&](std::string path) { w.files.push_back({std::move(path), operation(k)}); };
    // 8 is outside the range of i % 8, so a hot pass lands in the default case and asks all eight
    // questions at once.
    switch (spread ? i % 8 : 8) {
      case 0:
        file(project + "/src/lib/module/file.rs");
        break;
      case 1:
        file(project + "/src/main" + str(i) + ".rs");
        break;
      case 2:
        file("/home/user/Documents/archive" + str(i) + ".ext" + str(i));
        break;
      case 3:
        file(project + "/build/output/trace.log");
        break;
      case 4:
        file("/tmp/build/cache" + str(i) + "/objects/ab/cdef");
        break;
      case 5:
        file("/opt/pkg" + str(i) + "/lib/x/bin/run");
        break;
      case 6:
        file("/srv/dist/a.tar.gz" + str(i));
        break;
      case 7:
        file("/etc/conf" + str(i) + ".d/Site.conf");
        break;
      // The added offsets match the rule shapes only where i is a multiple of 8: i = 64 asks for
      // pkg69, and 69 % 8 = 5 is the pkg shape. At i = 62 it asks for pkg67, an index whose rule
      // has another shape, so the mix of hits and misses depends on n.
      default:
        file(project + "/src/lib/module/file.rs");
        file(project + "/src/main" + str(i + 1) + ".rs");
        file(project + "/build/output/trace.log");
        file("/home/user/Documents/archive" + str(i) + ".ext" + str(i + 2));
        file("/opt/pkg" + str(i + 5) + "/lib/x/bin/run");
        file("/usr/lib/x86_64-linux-gnu/libc.so.6");
        file("/etc/conf" + str(i + 7) + ".d/Site.conf");
        file("/tmp/build/cache" + str(i + 4) + "/objects/ab/cdef");
        break;
    }
    // A miss added to every fourth pass: no file rule above covers this directory.
    if (spread && i % 4 == 0) file("/usr/lib/x86_64-linux-gnu/lib" + str(i) + ".so.6");

    auto host = [&](std::string h) {
      // The port follows the position in the list, not i: the first host gets 80, the next 443. A
      // hot pass adds seven hosts, an odd number, so each kind of host switches port from one pass
      // to the next.
      w.hosts.push_back({std::move(h), static_cast<std::uint16_t>(w.hosts.size() % 2 ? 443 : 80)});
    };
    const std::string v4 = str(i / 256 % 256) + "." + str(i % 256);
    if (spread) {
      switch (i % 6) {
        case 0:
          host("api" + str(i) + ".corp" + str(i % 50) + ".example.com");
          break;
        case 1:
          host("node.svc" + str(i) + ".internal");
          break;
        case 2:
          host("a.b.zone" + str(i) + ".lan");
          break;
        case 3:
          host("10." + v4 + ".17");
          break;
        case 4:
          host("192.168." + v4);
          break;
        case 5:
          host("mirror-eu.cdn" + str(i) + ".net");
          break;
      }
      // The index has to fit one group of four hex digits, which holds up to 65535. The rules
      // above contain no IPv6 block.
      if (i % 4 == 0) host(fmt::format("2001:db8::{:x}", i));
      if (i % 4 == 2) host("www.unlisted-site" + str(i) + ".org");
    } else {
      host("api" + str(i) + ".corp" + str(i % 50) + ".example.com");
      host("node.svc" + str(i + 1) + ".internal");
      host("a.b.zone" + str(i + 2) + ".lan");
      // The offset is added before the split so that it carries between octets: i = 253 gives 256,
      // hence 10.1.0.17.
      host("10." + str((i + 3) / 256 % 256) + "." + str((i + 3) % 256) + ".17");
      host("192.168." + str((i + 4) / 256 % 256) + "." + str((i + 4) % 256));
      // The remainder is at most 9998, so its decimal digits always fit one address group.
      host("2001:db8::" + str(i % 9999));
      host("www.unlisted-site.org");
    }

    const std::string tool = "/usr/local/bin/tool";
    auto run = [&](std::string path, std::vector<std::string> argv) {
      w.execs.push_back({std::move(path), std::move(argv)});
    };
    // Spread makes a single pass with kind = i % 5, the shape of rule i; hot walks kinds 0 to 5.
    // Kind 5 is therefore reached only when hot, and spread adds that same command after the loop.
    for (std::size_t kind = spread ? i % 5 : 0; kind < (spread ? i % 5 + 1 : 6); ++kind) {
      // In the hot set, tool j has the shape of this kind only when i is a multiple of 5: i = 320
      // with kind 2 gives 322, and 322 % 5 = 2.
      const std::size_t j = spread ? i : i + kind;
      switch (kind) {
        case 0:
          run(tool + str(j), {"tool", "status", "-v"});
          break;
        case 1:
          run(tool + str(j), {"tool", "deploy", "--force", "target"});
          break;
        case 2:
          run(tool + str(j), {"tool", "run", "build", "--env", "production", "stack.yaml"});
          break;
        case 3:
          run("/opt/app" + str(j) + "/bin/server", {"server", "--port=8080"});
          break;
        case 4:
          run("/home/user/.local/bin/helper" + str(j), {"helper", "sync", "--all"});
          break;
        case 5:
          run("/usr/bin/env", {"env", "python3", "script.py"});
          break;
      }
    }
    if (spread && i % 4 == 0) run("/usr/bin/env", {"env", "python3", "script.py"});
  }
  return w;
}

// Deep common prefixes: monorepo services, one team's hosts, tools under one directory.
Workload shared_prefix(std::size_t n) {
  Workload w;
  auto& files = w.policy.files.emplace().rules;
  auto& network = w.policy.network.emplace().rules;
  auto& exec = w.policy.exec.emplace().rules;
  for (std::size_t i = 0; i < n; ++i) {
    // A hundred modules share each service directory: index 250 lies in svc2/src/module250.
    const std::string module =
        "/home/user/work/monorepo/services/svc" + str(i / 100) + "/src/module" + str(i);
    switch (i % 4) {
      case 0:
        files.push_back(file_rule(module + "/**"));
        w.files.push_back({module + "/handler.ts", operation(i)});
        break;
      case 1:
        files.push_back(file_rule(module + "/*.test.ts", Action::Deny));
        w.files.push_back({module + "/a.test.ts", operation(i)});
        break;
      case 2:
        files.push_back(
            file_rule(module + "/index.ts", Action::Allow, FileOperations(FileOperations::READ)));
        w.files.push_back({module + "/index.ts", operation(i)});
        break;
      case 3:
        files.push_back(file_rule(module + "/generated/**", Action::Deny));
        w.files.push_back({module + "/generated/x/y.ts", operation(i)});
        break;
    }
    // A near miss: module0x begins with the text of module0 but is another directory, so a match
    // on raw string prefixes would wrongly accept it.
    if (i % 4 == 0) w.files.push_back({module + "x/a.ts", operation(i)});

    const std::string team = ".team" + str(i / 100) + ".prod.corp.example.com";
    if (i % 2 == 0) {
      network.push_back(network_rule("api" + str(i) + team));
      // No port is given, so the question keeps its default of 443.
      w.hosts.push_back({"api" + str(i) + team});
    } else {
      network.push_back(network_rule("*.db" + str(i) + team, Ports::from_vec({5432})));
      // The port is spelled out because the rule admits 5432 alone and the default 443 would miss
      // it.
      w.hosts.push_back({"primary.db" + str(i) + team, 5432});
    }
    if (i % 4 == 0) w.hosts.push_back({"web" + str(i) + team});

    const std::string bin = "/home/user/work/monorepo/node_modules/.bin/tool" + str(i);
    // Odd indexes require the sub-command build and even ones leave it open; each question runs
    // build, so it fits both.
    exec.push_back(
        exec_rule(bin, i % 2 ? std::optional<std::string>("build") : std::nullopt, std::nullopt));
    w.execs.push_back({bin, {"tool", "build", "--watch"}});
  }
  return w;
}

// Many wildcard patterns side by side under one node.
Workload wildcard_siblings(std::size_t n) {
  Workload w;
  auto& files = w.policy.files.emplace().rules;
  auto& network = w.policy.network.emplace().rules;
  auto& exec = w.policy.exec.emplace().rules;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string s = str(i);
    switch (i % 5) {
      case 0:
        files.push_back(file_rule("/srv/data/*.x" + s));
        w.files.push_back({"/srv/data/file.x" + s, operation(i)});
        break;
      case 1:
        // The hyphen closes the number, so report1-* does not cover report11-2024.
        files.push_back(file_rule("/srv/data/report" + s + "-*", Action::Deny));
        w.files.push_back({"/srv/data/report" + s + "-2024", operation(i)});
        break;
      case 2:
        // Nothing closes the number here, so one question can meet several rules: img22-large.png
        // fits both img2*.png and img22*.png.
        files.push_back(file_rule("/srv/data/img" + s + "*.png"));
        w.files.push_back({"/srv/data/img" + s + "-large.png", operation(i)});
        break;
      case 3:
        files.push_back(file_rule("/srv/data/*cache" + s + "*"));
        w.files.push_back({"/srv/data/tmp-cache" + s + "-old", operation(i)});
        break;
      case 4:
        files.push_back(file_rule("/srv/data/a*b*c" + s));
        w.files.push_back({"/srv/data/a1b2c" + s, operation(i)});
        break;
    }
    if (i % 4 == 0) w.files.push_back({"/srv/data/unmatched" + s + ".bin", operation(i)});

    if (i % 2 == 0) {
      network.push_back(network_rule("*-" + s + ".cdn.example.net"));
      w.hosts.push_back({"eu-" + s + ".cdn.example.net"});
    } else {
      network.push_back(network_rule("edge" + s + "-*.cdn.example.net"));
      w.hosts.push_back({"edge" + s + "-fra.cdn.example.net"});
    }
    // Without a hyphen, this name fits neither of the two host shapes.
    if (i % 4 == 0) w.hosts.push_back({"origin" + s + ".cdn.example.net"});

    if (i % 2 == 0) {
      exec.push_back(exec_rule("/opt/tools/*-" + s, std::nullopt, std::nullopt));
      w.execs.push_back({"/opt/tools/lint-" + s, {"lint-" + s, "--fix"}});
    } else {
      exec.push_back(exec_rule("/opt/tools/tool" + s + "-*", std::nullopt, std::nullopt));
      w.execs.push_back({"/opt/tools/tool" + s + "-run", {"tool", "x"}});
    }
  }
  return w;
}

// '**' with suffix patterns under it.
Workload globstar_suffix(std::size_t n) {
  Workload w;
  auto& files = w.policy.files.emplace().rules;
  auto& network = w.policy.network.emplace().rules;
  auto& exec = w.policy.exec.emplace().rules;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string s = str(i);
    if (i % 2 == 0) {
      files.push_back(file_rule("/home/**/*.x" + s));
      w.files.push_back({"/home/user/src/deep/dir/file.x" + s, operation(i)});
    } else {
      files.push_back(file_rule("/home/user/**/build/*.o" + s, Action::Deny));
      w.files.push_back({"/home/user/proj/a/build/main.o" + s, operation(i)});
    }
    // The number sits in the stem and the extension is .z, so the path goes deep under /home yet
    // fits no suffix.
    if (i % 4 == 0) w.files.push_back({"/home/user/src/deep/dir/file" + s + ".z", operation(i)});

    network.push_back(network_rule("**.app" + s + ".**"));
    w.hosts.push_back({"a.b.app" + s + ".example.com"});
    // One extra letter makes app0x a different label from app0, so the rule's middle label fails.
    if (i % 4 == 0) w.hosts.push_back({"a.b.app" + s + "x.example.com"});

    exec.push_back(exec_rule("/opt/**/bin/tool" + s, std::nullopt, std::nullopt));
    w.execs.push_back({"/opt/sdk/v1/bin/tool" + s, {"tool" + s}});
  }
  return w;
}

// Address blocks of both families and many lengths.
Workload cidr(std::size_t n) {
  Workload w;
  auto& network = w.policy.network.emplace().rules;
  // The fixed seed makes the prefix lengths repeat from run to run. The raw output of mt19937 is
  // set by the C++ standard, unlike that of the library's distributions, so taking remainders
  // keeps it equal across standard libraries.
  std::mt19937 random(7);
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned a = static_cast<unsigned>(i / 256 % 256), b = static_cast<unsigned>(i % 256);
    // Every third rule denies. As 3 and 4 share no factor, each of the four address shapes gets
    // both actions within 12 indexes.
    const Action action = i % 3 ? Action::Allow : Action::Deny;
    switch (i % 4) {
      case 0:
        network.push_back(
            network_rule(fmt::format("10.{}.{}.0/24", a, b), Ports::all(), std::nullopt, action));
        w.hosts.push_back({fmt::format("10.{}.{}.9", a, b)});
        // The same address in its IPv4-mapped IPv6 form.
        w.hosts.push_back({fmt::format("::ffff:10.{}.{}.9", a, b)});
        break;
      case 1: {
        const unsigned length = 20 + static_cast<unsigned>(random() % 13);
        network.push_back(network_rule(fmt::format("172.{}.{}.0/{}", 16 + a % 16, b, length),
                                       Ports::from_vec({443}), std::nullopt, action));
        w.hosts.push_back({fmt::format("172.{}.{}.1", 16 + a % 16, b)});
        break;
      }
      case 2:
        network.push_back(
            network_rule(fmt::format("2001:db8:{:x}::/48", i), Ports::all(), std::nullopt, action));
        w.hosts.push_back({fmt::format("2001:db8:{:x}::1:2", i)});
        break;
      case 3: {
        // Lengths run from 56 to 128. The question asks for the block's first address, which is
        // inside at each of these lengths.
        const unsigned length = 56 + static_cast<unsigned>(random() % 73);
        network.push_back(network_rule(fmt::format("fd00:{:x}::/{}", i, length), Ports::all(),
                                       Direction::Outbound, action));
        w.hosts.push_back({fmt::format("fd00:{:x}::", i)});
        break;
      }
    }
    if (i % 4 == 0) w.hosts.push_back({fmt::format("198.51.{}.{}", a, b)});
  }
  // Two broad blocks on top of the n rules, making n + 2. They cover many of the addresses asked
  // about, but the questions use port 443, so these rules fit by address and drop out on port 22
  // or 25.
  network.push_back(network_rule("10.0.0.0/8", Ports::from_vec({22}), std::nullopt, Action::Deny));
  network.push_back(network_rule("::/0", Ports::from_vec({25}), std::nullopt, Action::Deny));
  return w;
}

// Many rules on one executable, told apart by sub-command and arguments.
Workload per_program(std::size_t n) {
  Workload w;
  auto& exec = w.policy.exec.emplace().rules;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string cmd = "cmd" + str(i);
    switch (i % 4) {
      case 0:
        exec.push_back(exec_rule("/usr/bin/git", cmd, std::nullopt));
        w.execs.push_back({"/usr/bin/git", {"git", cmd, "-v"}});
        break;
      case 1:
        exec.push_back(exec_rule("/usr/bin/git", cmd, std::vector<ArgSelector>{ArgFlag{"--force"}},
                                 Action::Deny));
        w.execs.push_back({"/usr/bin/git", {"git", cmd, "--force", "origin"}});
        break;
      case 2:
        // The sub-command is two words in one string here, while the question passes them as
        // separate arguments.
        exec.push_back(exec_rule("/usr/bin/git", cmd + " add",
                                 std::vector<ArgSelector>{ArgOption{"--tags", "v*"}}));
        w.execs.push_back({"/usr/bin/git", {"git", cmd, "add", "--tags", "v1.2"}});
        break;
      case 3:
        exec.push_back(exec_rule("/usr/bin/git", cmd,
                                 std::vector<ArgSelector>{ArgPositional{"*.txt", std::nullopt}}));
        w.execs.push_back({"/usr/bin/git", {"git", cmd, "notes.txt"}});
        break;
    }
    // A sub-command that no rule names, on the executable that all the rules share.
    if (i % 4 == 0) w.execs.push_back({"/usr/bin/git", {"git", "status" + str(i)}});
  }
  return w;
}

}  // namespace tarn::bench
