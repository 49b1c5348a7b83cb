// tarn-test-registry: the tests' loopback policy registry, started by hand.
//
//   tarn-test-registry [--port N] [--token T --email E [--username U]] [NAME@VERSION=FILE ...]
//
// Serves the given policy files as signed bundles on 127.0.0.1 until interrupted. Bundles are
// signed with the test fixture key, so only a store that trusts that key accepts them.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

#include "support/temp_dir.h"
#include "support/test_registry.h"

int main(int argc, char** argv) {
  int port = 0;
  tarn::testing::TestRegistry::Account account{"dev@example.test", std::nullopt, std::nullopt};
  std::string token;
  std::vector<std::string> publish;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--port") {
      port = std::stoi(value());
    } else if (arg == "--token") {
      token = value();
    } else if (arg == "--email") {
      account.email = value();
    } else if (arg == "--username") {
      account.username = value();
    } else if (arg == "-h" || arg == "--help") {
      std::puts(
          "usage: tarn-test-registry [--port N] [--token T] [--email E] [--username U] "
          "[NAME@VERSION=FILE ...]");
      return 0;
    } else {
      publish.push_back(arg);
    }
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the server's threads start

  tarn::testing::TestRegistry registry(port);
  if (!token.empty()) registry.add_account(token, account);
  for (const std::string& spec : publish) {
    const auto at = spec.rfind('@');
    const auto eq = spec.find('=', at == std::string::npos ? 0 : at);
    if (at == std::string::npos || eq == std::string::npos) {
      std::fprintf(stderr, "expected NAME@VERSION=FILE, got %s\n", spec.c_str());
      return 2;
    }
    registry.publish(spec.substr(0, at), spec.substr(at + 1, eq - at - 1),
                     tarn::testing::read_file(spec.substr(eq + 1)));
  }
  std::printf("%s\n", registry.url().c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
