// A client of the filter for the tests that run the filter's executable: one operation, its
// reply printed on standard output ("error: ..." when the call failed).
//
//   ne_test_client <service> ping | build | shutdown
//   ne_test_client <flow service> flow <pid>     a flow of <pid> to 192.0.2.1:443
//   ne_test_client wait                          waits for its standard input to close

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <string>

#include "NetworkExtensionProtocol.h"
#include "es/linux/ProcessInfo.h"
#include "ne/FlowDelivery.h"
#include "xpc/XPCConnection.h"

using namespace tarn;
using P = netext::NetworkExtensionProtocol;

namespace {

// Sends one operation and turns whichever comes first, reply or error, into text. The promise is
// shared with both handlers, so it stays valid if one of them runs after this function has timed
// out and returned.
template <auto Op, typename R>
std::string callOnce(const std::string& service) {
  auto connection = platform::XPCConnection::forService(service);
  connection->setRemoteObjectInterface(netext::networkExtensionProtocol().interface());
  connection->resume();
  auto result = std::make_shared<std::promise<std::string>>();
  auto proxy = connection->remoteObjectProxyWithErrorHandler([result](const platform::XPCError& e) {
    // set_value throws when the promise already has a value. Swallowing that keeps the first
    // outcome and stops the exception from leaving the handler.
    try {
      result->set_value("error: " + e.description);
    } catch (...) {
    }
  });
  netext::networkExtensionProtocol().call<Op>(proxy, std::function<void(R)>([result](R value) {
                                                std::string text;
                                                // A string would take a bool as a single character,
                                                // so it is spelled out; other replies must be
                                                // assignable to std::string.
                                                if constexpr (std::is_same_v<R, bool>) {
                                                  text = value ? "true" : "false";
                                                } else {
                                                  text = value;
                                                }
                                                try {
                                                  result->set_value(text);
                                                } catch (...) {
                                                }
                                              }));
  auto future = result->get_future();
  // Covers the case where neither handler runs within five seconds.
  if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
    return "error: timeout";
  return future.get();
}

std::string submitFlow(const std::string& service, pid_t pid) {
  platform::ne::NEFilterSocketFlow flow;
  std::vector<std::uint8_t> token(32);
  // If the process has no token to read, the 32 bytes stay zero and the flow is submitted all the
  // same.
  if (auto words = platform::tokenOf(pid)) std::memcpy(token.data(), words->data(), 32);
  flow.sourceAppAuditToken = token;
  flow.direction = platform::ne::NETrafficDirectionOutbound;
  flow.socketType = 1;
  flow.remoteFlowEndpoint =
      platform::ne::NWHostEndpoint{platform::ne::NWHostEndpoint::HostKind::ipv4, "192.0.2.1", 443};
  platform::ne::FlowClient client(service);
  // The deadline is a point in time, five seconds from now, not a duration.
  auto outcome = client.submit(flow, std::chrono::steady_clock::now() + std::chrono::seconds(5));
  return std::string(platform::ne::description(outcome.outcome));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string first = argc > 1 ? argv[1] : "";
  // Handled before the argument count is checked, because it takes no service. The process stays
  // alive until its input closes, so its pid can serve as a flow's source.
  if (first == "wait") {
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    return 0;
  }
  if (argc < 3) return 2;
  const std::string operation = argv[2];
  std::string out;
  if (operation == "ping") {
    out = callOnce<&P::pingWithReply, bool>(first);
  } else if (operation == "build") {
    out = callOnce<&P::getBuildNumberWithReply, std::string>(first);
  } else if (operation == "shutdown") {
    // A failed call still prints its error text and exits with 0; status 2 is for wrong arguments,
    // so callers must read the output.
    out = callOnce<&P::shutdownWithReply, bool>(first);
  } else if (operation == "flow" && argc > 3) {
    out = submitFlow(first, static_cast<pid_t>(std::stol(argv[3])));
  } else {
    return 2;
  }
  std::cout << out << std::endl;
  // _exit skips static destructors and the flushing of stdio buffers, so the output has to be
  // flushed before it.
  std::fflush(nullptr);
  ::_exit(0);
}
