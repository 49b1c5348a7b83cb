// The notification agent's own services and prompt store in a process of their own, on the
// runtime directory the test gives it (TARN_RUNTIME_DIR). Lines on standard input add denials:
// "<session> <policy path> <denial JSON>"; each is answered "ok" once the agent holds it.
// It accepts every peer: the test's executable is no installed program.

#include <unistd.h>

#include <future>
#include <iostream>
#include <sstream>
#include <string>

#include "AgentNotificationHandler.h"
#include "AgentTestSupport.h"
#include "notifications/RecordingNotificationCenter.h"

using namespace tarn;
using namespace tarn::agent;

int main() {
  auto main = std::make_shared<testing::SerialMainQueue>();
  auto handler = AgentNotificationHandler::create(
      {main,
       std::make_shared<platform::RecordingNotificationCenter>(),
       AgentDaemonClient::create(main),
       std::make_shared<testing::RecordingOpener>(),
       {},
       {},
       [](const platform::XPCConnection&, const platform::Logger&) {
         return XPCVerificationResult::of(XPCVerificationResult::Kind::success);
       }});
  std::promise<tl::expected<void, std::string>> started;
  main->async([&] { started.set_value(handler->start()); });
  if (auto s = started.get_future().get(); !s) {
    std::cerr << "cannot start: " << s.error() << "\n";
    return 1;
  }
  std::cout << "ready" << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string session, policy, json;
    in >> session >> policy;
    std::getline(in >> std::ws, json);
    auto denial = decodeDenial(json);
    if (!denial) {
      std::cout << "bad" << std::endl;
      continue;
    }
    main->async([&, session, policy, d = *denial] { handler->handleDenial(session, policy, d); });
    main->drain();
    std::cout << "ok" << std::endl;
  }
  return 0;
}
