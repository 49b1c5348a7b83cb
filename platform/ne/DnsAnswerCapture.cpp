/*
 * Watches DNS packets on a packet socket and feeds a host name map with the addresses found in
 * answers to this host's own queries. start() opens the filtered socket and a thread whose
 * readLoop() calls catchUp() whenever packets wait; catchUp() drains the queue under a mutex, so
 * concurrent callers do not interleave. Each packet goes to handlePacket(), which notes outgoing
 * queries to configured servers and accepts an incoming answer only against such a note. stop()
 * wakes the thread through an event descriptor and joins it.
 */
#include "ne/DnsAnswerCapture.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "ne/DnsMessage.h"

namespace tarn::platform::ne {
namespace {

constexpr std::uint16_t kDnsPort = 53;
// Room for bursts between two drains. The kernel may grant less, which start() accepts.
constexpr int kReceiveBuffer = 1 << 20;

// Keeps UDP packets from or to port 53 that arrived at or left this host (unfragmented IPv4,
// IPv6 without extension headers): the answers, and the queries they must answer. The parser
// checks everything again.
const sock_filter kDnsPackets[] = {
    BPF_STMT(BPF_LD | BPF_B | BPF_ABS, static_cast<__u32>(SKF_AD_OFF + SKF_AD_PKTTYPE)),   // 0
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_HOST, 1, 0),                                // 1
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_OUTGOING, 0, 19),                           // 2
    BPF_STMT(BPF_LD | BPF_H | BPF_ABS, static_cast<__u32>(SKF_AD_OFF + SKF_AD_PROTOCOL)),  // 3
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IP, 0, 9),                                   // 4
    BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),                    // 5: protocol
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 0, 15),  // 6
    BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 6),                    // 7: fragment
    BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x3FFF, 13, 0),      // 8
    BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),                   // 9: header length
    BPF_STMT(BPF_LD | BPF_H | BPF_IND, 0),                    // 10: source port
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kDnsPort, 9, 0),      // 11
    BPF_STMT(BPF_LD | BPF_H | BPF_IND, 2),                    // 12: destination port
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kDnsPort, 7, 8),      // 13
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IPV6, 0, 7),    // 14
    BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 6),                    // 15: next header
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 0, 5),   // 16
    BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 40),                   // 17: source port
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kDnsPort, 2, 0),      // 18
    BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 42),                   // 19: destination port
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kDnsPort, 0, 1),      // 20
    BPF_STMT(BPF_RET | BPF_K, 0xFFFF),                        // 21: keep
    BPF_STMT(BPF_RET | BPF_K, 0),                             // 22: drop
};

// Reads network byte order: 0x00 0x35 gives 53. The caller must have checked that at + 1 lies
// inside the span.
std::uint16_t readU16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

// The addresses, ports and payload of a UDP packet; nothing for anything else.
struct Datagram {
  std::string source;
  std::string destination;
  std::uint16_t sourcePort = 0;
  std::uint16_t destinationPort = 0;
  // Points into the packet's buffer, so it must be used before the next packet is received there.
  std::span<const std::uint8_t> payload;
};

std::optional<Datagram> udpDatagram(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return std::nullopt;
  // The socket strips the link header, so the first byte holds the IP version in its upper half.
  const int version = packet[0] >> 4;
  std::size_t udp = 0;
  char source[INET6_ADDRSTRLEN] = {};
  char destination[INET6_ADDRSTRLEN] = {};
  if (version == 4) {
    if (packet.size() < 20) return std::nullopt;
    // The lower half counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, the smallest valid header.
    const std::size_t headerLength = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
    // The mask covers the more-fragments bit and the fragment offset but not don't-fragment, so
    // 0x4000 passes. A fragment would carry an incomplete datagram.
    if (headerLength < 20 || packet[9] != IPPROTO_UDP || (readU16(packet, 6) & 0x3FFF) != 0) {
      return std::nullopt;
    }
    udp = headerLength;
    inet_ntop(AF_INET, packet.data() + 12, source, sizeof source);
    inet_ntop(AF_INET, packet.data() + 16, destination, sizeof destination);
  } else if (version == 6) {
    if (packet.size() < 40 || packet[6] != IPPROTO_UDP) return std::nullopt;
    udp = 40;
    inet_ntop(AF_INET6, packet.data() + 8, source, sizeof source);
    inet_ntop(AF_INET6, packet.data() + 24, destination, sizeof destination);
  } else {
    return std::nullopt;
  }
  // Also catches an IPv4 header length that runs past the packet, for up to here only 20 bytes are
  // known to exist.
  if (packet.size() < udp + 8) return std::nullopt;
  const std::size_t length = readU16(packet, udp + 4);
  // The UDP length includes its own 8-byte header; a smaller value would make length - 8 wrap
  // around. Bytes after the stated length, such as link padding, stay out of the payload.
  if (length < 8 || udp + length > packet.size()) return std::nullopt;
  return Datagram{source, destination, readU16(packet, udp), readU16(packet, udp + 2),
                  packet.subspan(udp + 8, length - 8)};
}

bool isLoopbackAddress(std::string_view address) {
  return address.starts_with("127.") || address == "::1";
}

// A DNS message's id, and whether it is a response; nothing for a message too short for both.
std::optional<std::pair<std::uint16_t, bool>> dnsHeader(std::span<const std::uint8_t> message) {
  // Twelve bytes are the fixed DNS header. The top bit of the third byte marks a response: 0x81 is
  // one, 0x01 is a query.
  if (message.size() < 12) return std::nullopt;
  return std::pair(readU16(message, 0), (message[2] & 0x80) != 0);
}

}  // namespace

DnsAnswerCapture::DnsAnswerCapture(HostNameMap& map, NameServers& servers, Logger log)
    : map_(map), servers_(servers), log_(std::move(log)) {
  if (const unsigned lo = ::if_nametoindex("lo"); lo != 0) loopbackIndex_ = lo;
}

void DnsAnswerCapture::awaitAnswer(const Exchange& exchange, HostNameMap::Clock::time_point now) {
  std::lock_guard lock(awaitedMutex_);
  // Expired entries go first, so they do not count towards the limit. At the limit a new query is
  // not noted, and its answer will be ignored.
  std::erase_if(awaited_, [&](const auto& entry) { return entry.second <= now; });
  if (awaited_.size() >= kMaxAwaited) return;
  // A query repeated with the same key renews its deadline.
  awaited_[exchange] = now + kAnswerWithin;
}

bool DnsAnswerCapture::takeAwaited(const Exchange& exchange, HostNameMap::Clock::time_point now) {
  std::lock_guard lock(awaitedMutex_);
  const auto it = awaited_.find(exchange);
  if (it == awaited_.end()) return false;
  const bool live = it->second > now;
  // Removed whether live or expired: one noted query admits one answer, and a second copy finds
  // nothing.
  awaited_.erase(it);
  return live;
}

// The thread uses the members, and destroying a joinable std::thread would terminate the process.
DnsAnswerCapture::~DnsAnswerCapture() { stop(); }

tl::expected<void, std::string> DnsAnswerCapture::start() {
  // ETH_P_ALL is needed to see outgoing packets as well as arriving ones. The descriptor stays
  // local until every step has succeeded, so a failed start closes it and leaves the members as
  // they were.
  UniqueFd s(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL)));
  if (!s) {
    return tl::unexpected(std::string("cannot open a packet socket: ") + std::strerror(errno));
  }
  // Jump offsets in the filter count from the next instruction: at 2, any other packet type skips
  // 19 and lands on 22, the drop. Adding an instruction means recounting the jumps that cross it.
  sock_fprog program{static_cast<unsigned short>(std::size(kDnsPackets)),
                     const_cast<sock_filter*>(kDnsPackets)};
  if (::setsockopt(s.get(), SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0) {
    return tl::unexpected(std::string("cannot filter the packet socket: ") + std::strerror(errno));
  }
  ::setsockopt(s.get(), SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  // Whatever arrived before the filter was attached.
  while (::recv(s.get(), nullptr, 0, MSG_DONTWAIT | MSG_TRUNC) >= 0) {
  }
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop) return tl::unexpected(std::string("cannot make an event: ") + std::strerror(errno));
  // Both descriptors must be in place before the thread starts, because readLoop() reads them at
  // once.
  socket_ = std::move(s);
  stopEvent_ = std::move(stop);
  thread_ = std::thread([this] { readLoop(); });
  return {};
}

void DnsAnswerCapture::stop() {
  // Makes a repeated call, or one without a successful start, do nothing.
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  if (::write(stopEvent_.get(), &one, sizeof one) < 0) {
  }
  thread_.join();
}

void DnsAnswerCapture::readLoop() {
  pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {stopEvent_.get(), POLLIN, 0}};
  while (true) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log_.error(std::string("DNS capture stopped: ") + std::strerror(errno));
      return;
    }
    // Checked before the packets, so steady traffic cannot delay stopping; what is still queued is
    // left unread.
    if (fds[1].revents != 0) return;
    // Returning here avoids a busy loop, since poll() would report the same condition again at
    // once.
    if (fds[0].revents & (POLLERR | POLLNVAL)) {
      log_.error("DNS capture stopped: the packet socket failed");
      return;
    }
    catchUp();
  }
}

UniqueFd DnsAnswerCapture::queueWatch() const {
  if (!socket_) return UniqueFd();
  // The duplicate shares the socket's queue, so polling it shows whether packets wait, and closing
  // it leaves the capture running.
  return UniqueFd(::fcntl(socket_.get(), F_DUPFD_CLOEXEC, 0));
}

void DnsAnswerCapture::catchUp() {
  if (!socket_) return;
  std::lock_guard lock(readMutex_);
  // Answers about to leave the socket's queue move the map's epoch first: whoever sees the
  // queue empty and the epoch unchanged knows no answer came between (see HostNameMap).
  pollfd waiting{socket_.get(), POLLIN, 0};
  // A zero timeout makes this a mere look: with nothing queued the epoch stays as it is.
  if (::poll(&waiting, 1, 0) <= 0 || (waiting.revents & POLLIN) == 0) return;
  map_.answersComing();
  // Larger than the 65535 bytes an IPv4 length field can state.
  std::vector<std::uint8_t> buffer(65536);
  while (true) {
    sockaddr_ll from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = ::recvfrom(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // EAGAIN: nothing more
    }
    if (from.sll_pkttype != PACKET_HOST && from.sll_pkttype != PACKET_OUTGOING) continue;
    handlePacket(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)),
                 PacketWay{from.sll_pkttype == PACKET_OUTGOING,
                           static_cast<unsigned>(from.sll_ifindex) == loopbackIndex_});
  }
}

void DnsAnswerCapture::handlePacket(std::span<const std::uint8_t> packet, PacketWay way) {
  const auto datagram = udpDatagram(packet);
  if (!datagram) return;
  const auto header = dnsHeader(datagram->payload);
  if (!header) return;
  const auto [id, response] = *header;
  const auto now = HostNameMap::Clock::now();
  // Outgoing packets can add a note but never a name: responses this host sends end at the return
  // below.
  if (way.outgoing) {
    // A query leaving for a configured name server: its answer is awaited.
    if (!response && datagram->destinationPort == kDnsPort &&
        servers_.contains(datagram->destination)) {
      // The key is server, local port and id. A query from port 40000 with id 7 is noted as
      // {server, 40000, 7}; the answer yields the same key from its source address and destination
      // port.
      awaitAnswer({datagram->destination, datagram->sourcePort, id}, now);
    }
    return;
  }
  if (!response || datagram->sourcePort != kDnsPort || !servers_.contains(datagram->source)) {
    return;
  }
  // Traffic between this host's own sockets runs over the loopback interface: an answer there
  // from a server that is not on this host was made here, by whoever could send from its
  // address.
  if (way.loopback && !isLoopbackAddress(datagram->source)) return;
  // Comes after the other checks because it uses up the note: a packet refused above must not cost
  // the real answer its entry.
  if (!takeAwaited({datagram->source, datagram->destinationPort, id}, now)) return;
  for (auto& answer : addressAnswers(datagram->payload)) {
    // Logged before the next line moves the name away.
    log_.debug("DNS: " + answer.name + " -> " + answer.address);
    map_.addAnswer(answer.address, std::move(answer.name), std::chrono::seconds(answer.ttl), now);
  }
}

}  // namespace tarn::platform::ne
