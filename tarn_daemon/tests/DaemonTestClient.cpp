// Calls the daemon once from a process of its own (run under another uid by the tests):
//   daemon_test_client SOCKET SELECTOR ARGS-JSON
// prints the reply message as one JSON line; exit status 2 when no reply came.

#include <cstdio>
#include <iostream>

#include "FrameClient.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SOCKET SELECTOR ARGS-JSON\n", argv[0]);
    return 64;
  }
  tarn::daemon::testing::FrameClient client(argv[1]);
  if (!client.connected()) return 2;
  const auto args = nlohmann::json::parse(argv[3], nullptr, false);
  const auto reply = client.call(argv[2], args);
  if (!reply) return 2;
  std::cout << reply->dump() << std::endl;
  return 0;
}
