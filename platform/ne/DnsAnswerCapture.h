#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <tl/expected.hpp>

#include "log/Log.h"
#include "ne/HostNameMap.h"
#include "ne/SystemNameFiles.h"
#include "xpc/FileHandle.h"

namespace tarn::platform::ne {

// Reads the DNS answers that reach this machine over UDP (a packet socket on every interface)
// and records the addresses they give for the names asked. Only answers from the name servers of
// the resolver configuration count: anything else on port 53 (a server the sandboxed process
// chose) could otherwise give an allowed name to any address. Answers over TCP or encrypted
// transports are not seen; their flows carry no name.
class DnsAnswerCapture {
 public:
  DnsAnswerCapture(HostNameMap& map, std::string resolverConfiguration, Logger log);
  ~DnsAnswerCapture();
  DnsAnswerCapture(const DnsAnswerCapture&) = delete;
  DnsAnswerCapture& operator=(const DnsAnswerCapture&) = delete;

  // Opens the packet socket (root: CAP_NET_RAW) and starts the reading thread.
  tl::expected<void, std::string> start();
  void stop();

  // Takes in every answer captured so far. The kernel hands a packet to this socket before the
  // receiving process can read it, so a flow judged after this call sees the answer its process
  // connected from.
  void catchUp();

  // A descriptor of the capture's socket, readable while answers wait in its queue, for a
  // process that may act on what the map says without asking (never to read from); empty while
  // nothing is captured.
  UniqueFd queueWatch() const;

  // One captured packet from its IP header on; public for tests.
  void handlePacket(std::span<const std::uint8_t> packet);

 private:
  void readLoop();
  std::vector<std::string> trustedServers();

  HostNameMap& map_;
  WatchedFile resolvers_;
  Logger log_;
  std::mutex trustedMutex_;  // guards trusted_
  std::vector<std::string> trusted_;
  std::mutex readMutex_;  // one reader of the socket at a time
  UniqueFd socket_;
  UniqueFd stopEvent_;
  std::thread thread_;
};

}  // namespace tarn::platform::ne
