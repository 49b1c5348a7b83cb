// A second process for the transport tests.
//   xpc_test_peer serve NAME   serves TestProtocol on NAME; prints "ready" once listening and
//                              runs until its standard input closes; "vanish" exits at once.
//   xpc_test_peer call NAME TEXT
//                              calls echo on NAME and prints the answer (or "error: ...").
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <iostream>
#include <string>

#include "TestService.h"
#include "xpc/XPCListener.h"

using namespace tarn::platform;
using namespace tarn::platform::testing;

namespace {

int serve(const std::string& name) {
  auto listener = XPCListener::forService(name);
  auto service = std::make_shared<TestService>([] { ::_exit(3); });
  listener->setDelegate([service](const std::shared_ptr<XPCConnection>& connection) {
    connection->setExportedInterface(testProtocol().interface());
    connection->setExportedObject(testProtocol().exporting(service));
    connection->setRemoteObjectInterface(echoBackProtocol().interface());
    return true;
  });
  if (auto started = listener->resume(); !started) {
    std::cerr << started.error() << "\n";
    return 2;
  }
  std::cout << "ready" << std::endl;
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  listener->invalidate();
  // Connections whose peers are still there stay alive by design; leave without tearing down.
  std::fflush(stdout);
  ::_exit(0);
}

int call(const std::string& name, const std::string& text) {
  auto connection = XPCConnection::forService(name);
  connection->setRemoteObjectInterface(testProtocol().interface());
  connection->resume();
  std::promise<std::string> answer;
  TestProxy proxy(connection->remoteObjectProxyWithErrorHandler(
      [&](const XPCError& e) { answer.set_value("error: " + e.description); }));
  proxy.echo(text, [&](std::string s) { answer.set_value(s); });
  std::cout << answer.get_future().get() << std::endl;
  connection->invalidate();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "serve") == 0) return serve(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "call") == 0) return call(argv[2], argv[3]);
  std::cerr << "usage: xpc_test_peer serve NAME | call NAME TEXT\n";
  return 2;
}
