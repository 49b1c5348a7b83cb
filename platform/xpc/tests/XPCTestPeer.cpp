// A second process for the transport tests.
//   xpc_test_peer serve NAME   serves TestProtocol on NAME; prints "ready" once listening and
//                              runs until its standard input closes; "vanish" exits at once.
//   xpc_test_peer call NAME TEXT
//                              calls echo on NAME and prints the answer (or "error: ...").
//   xpc_test_peer hold NAME COUNT
//                              opens COUNT connections to NAME, prints how many the listener
//                              kept once it answered for each, and holds them until its input
//                              closes.
//   xpc_test_peer as UID ...   does the rest as user and group UID (run as root).
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include <cstdio>
#include <cstring>
#include <future>
#include <iostream>
#include <string>

#include "TestService.h"
#include "xpc/ServiceLocation.h"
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

int hold(const std::string& name, int count) {
  auto path = serviceSocketPath(name, XPCServiceScope::system);
  if (!path) return 2;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path->c_str(), path->size() + 1);
  std::vector<int> open;
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(fd);
      continue;
    }
    open.push_back(fd);
  }
  // A connect succeeds once the kernel queued it, before the listener took it: a connection is
  // counted only when the listener has answered for it. A kept one replies to a call; a refused
  // one is closed, and reads as the end of data.
  const std::string body = R"({"kind":"call","id":1,"selector":"echo:withReply:","args":["x"]})";
  std::string call(4, '\0');
  for (int i = 0; i < 4; ++i) call[i] = char(body.size() >> (24 - 8 * i));
  call += body;
  int kept = 0;
  for (int fd : open) {
    ::send(fd, call.data(), call.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    char byte;
    if (::poll(&p, 1, 30'000) == 1 && ::recv(fd, &byte, 1, 0) == 1) ++kept;
  }
  std::cout << kept << std::endl;
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}

int run(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "as") == 0) {
    const auto id = static_cast<uid_t>(std::stoul(argv[2]));
    if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) return 2;
    return run(argc - 2, argv + 2);
  }
  if (argc == 3 && std::strcmp(argv[1], "serve") == 0) return serve(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "call") == 0) return call(argv[2], argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "hold") == 0) return hold(argv[2], std::stoi(argv[3]));
  std::cerr << "usage: xpc_test_peer [as UID] serve NAME | call NAME TEXT | hold NAME COUNT\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
