#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <tl/expected.hpp>

#include "log/Log.h"
#include "ne/HostNameMap.h"
#include "ne/NameServers.h"
#include "xpc/FileHandle.h"

namespace tarn::platform::ne {

// Reads the DNS answers that reach this machine over UDP (a packet socket on every interface)
// and records the addresses they give for the names asked. Only answers from the machine's
// configured name servers to a query seen leaving for that server (same id, same ports) count,
// and none that came over the loopback interface from a server elsewhere (one made on this
// host): anything else on port 53 (a server the sandboxed process chose, an answer it forged)
// could otherwise give an allowed name to any address. Answers over TCP or encrypted
// transports are not seen; their flows carry no name.
class DnsAnswerCapture {
 public:
  DnsAnswerCapture(HostNameMap& map, NameServers& servers, Logger log);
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

  // How a captured packet passed: leaving this host, or arriving; over the loopback interface.
  struct PacketWay {
    bool outgoing = false;
    bool loopback = false;
  };
  // One captured packet from its IP header on; public for tests.
  void handlePacket(std::span<const std::uint8_t> packet, PacketWay way);

 private:
  // A query to a name server awaiting its answer: the server, the asking port, the id.
  using Exchange = std::tuple<std::string, std::uint16_t, std::uint16_t>;
  static constexpr std::size_t kMaxAwaited = 4096;
  static constexpr std::chrono::seconds kAnswerWithin{30};

  void readLoop();
  void awaitAnswer(const Exchange& exchange, HostNameMap::Clock::time_point now);
  // Whether the answer was awaited (and is no more).
  bool takeAwaited(const Exchange& exchange, HostNameMap::Clock::time_point now);

  HostNameMap& map_;
  NameServers& servers_;
  Logger log_;
  unsigned loopbackIndex_ = 1;
  std::mutex awaitedMutex_;  // guards awaited_
  std::map<Exchange, HostNameMap::Clock::time_point> awaited_;
  std::mutex readMutex_;  // one reader of the socket at a time
  UniqueFd socket_;
  UniqueFd stopEvent_;
  std::thread thread_;
};

}  // namespace tarn::platform::ne
