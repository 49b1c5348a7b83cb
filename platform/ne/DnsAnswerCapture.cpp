#include "ne/DnsAnswerCapture.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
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
constexpr int kReceiveBuffer = 1 << 20;

// Keeps UDP packets from port 53 that arrived at this host (unfragmented IPv4, IPv6 without
// extension headers); the parser checks everything again.
const sock_filter kDnsAnswers[] = {
    BPF_STMT(BPF_LD | BPF_B | BPF_ABS, static_cast<__u32>(SKF_AD_OFF + SKF_AD_PKTTYPE)),   // 0
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_HOST, 0, 15),                               // 1
    BPF_STMT(BPF_LD | BPF_H | BPF_ABS, static_cast<__u32>(SKF_AD_OFF + SKF_AD_PROTOCOL)),  // 2
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IP, 0, 7),                                   // 3
    BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),                    // 4: protocol
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 0, 11),  // 5
    BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 6),                    // 6: fragment
    BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x3FFF, 9, 0),       // 7
    BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),                   // 8: header length
    BPF_STMT(BPF_LD | BPF_H | BPF_IND, 0),                    // 9: source port
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kDnsPort, 5, 6),      // 10
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IPV6, 0, 5),    // 11
    BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 6),                    // 12: next header
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 0, 3),   // 13
    BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 40),                   // 14: source port
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kDnsPort, 0, 1),      // 15
    BPF_STMT(BPF_RET | BPF_K, 0xFFFF),                        // 16: keep
    BPF_STMT(BPF_RET | BPF_K, 0),                             // 17: drop
};

std::uint16_t readU16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

// The source address and the UDP payload of a packet from port 53; nothing for anything else.
struct Datagram {
  std::string source;
  std::span<const std::uint8_t> payload;
};

std::optional<Datagram> udpFromPort53(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return std::nullopt;
  const int version = packet[0] >> 4;
  std::size_t udp = 0;
  char source[INET6_ADDRSTRLEN] = {};
  if (version == 4) {
    if (packet.size() < 20) return std::nullopt;
    const std::size_t headerLength = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
    if (headerLength < 20 || packet[9] != IPPROTO_UDP || (readU16(packet, 6) & 0x3FFF) != 0) {
      return std::nullopt;
    }
    udp = headerLength;
    inet_ntop(AF_INET, packet.data() + 12, source, sizeof source);
  } else if (version == 6) {
    if (packet.size() < 40 || packet[6] != IPPROTO_UDP) return std::nullopt;
    udp = 40;
    inet_ntop(AF_INET6, packet.data() + 8, source, sizeof source);
  } else {
    return std::nullopt;
  }
  if (packet.size() < udp + 8 || readU16(packet, udp) != kDnsPort) return std::nullopt;
  const std::size_t length = readU16(packet, udp + 4);
  if (length < 8 || udp + length > packet.size()) return std::nullopt;
  return Datagram{source, packet.subspan(udp + 8, length - 8)};
}

}  // namespace

DnsAnswerCapture::DnsAnswerCapture(HostNameMap& map, std::string resolverConfiguration, Logger log)
    : map_(map), resolvers_(std::move(resolverConfiguration)), log_(std::move(log)) {}

DnsAnswerCapture::~DnsAnswerCapture() { stop(); }

tl::expected<void, std::string> DnsAnswerCapture::start() {
  UniqueFd s(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL)));
  if (!s) {
    return tl::unexpected(std::string("cannot open a packet socket: ") + std::strerror(errno));
  }
  sock_fprog program{static_cast<unsigned short>(std::size(kDnsAnswers)),
                     const_cast<sock_filter*>(kDnsAnswers)};
  if (::setsockopt(s.get(), SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0) {
    return tl::unexpected(std::string("cannot filter the packet socket: ") + std::strerror(errno));
  }
  ::setsockopt(s.get(), SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  // Whatever arrived before the filter was attached.
  while (::recv(s.get(), nullptr, 0, MSG_DONTWAIT | MSG_TRUNC) >= 0) {
  }
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop) return tl::unexpected(std::string("cannot make an event: ") + std::strerror(errno));
  socket_ = std::move(s);
  stopEvent_ = std::move(stop);
  thread_ = std::thread([this] { readLoop(); });
  return {};
}

void DnsAnswerCapture::stop() {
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
    if (fds[1].revents != 0) return;
    if (fds[0].revents & (POLLERR | POLLNVAL)) {
      log_.error("DNS capture stopped: the packet socket failed");
      return;
    }
    catchUp();
  }
}

UniqueFd DnsAnswerCapture::queueWatch() const {
  if (!socket_) return UniqueFd();
  return UniqueFd(::fcntl(socket_.get(), F_DUPFD_CLOEXEC, 0));
}

void DnsAnswerCapture::catchUp() {
  if (!socket_) return;
  std::lock_guard lock(readMutex_);
  // Answers about to leave the socket's queue move the map's epoch first: whoever sees the
  // queue empty and the epoch unchanged knows no answer came between (see HostNameMap).
  pollfd waiting{socket_.get(), POLLIN, 0};
  if (::poll(&waiting, 1, 0) <= 0 || (waiting.revents & POLLIN) == 0) return;
  map_.answersComing();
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
    if (from.sll_pkttype != PACKET_HOST) continue;
    handlePacket(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
  }
}

std::vector<std::string> DnsAnswerCapture::trustedServers() {
  std::lock_guard lock(trustedMutex_);
  if (auto text = resolvers_.changedText(WatchedFile::Clock::now())) {
    trusted_ = readNameservers(*text);
    // Without a name server line the resolver asks the local host.
    if (trusted_.empty()) trusted_ = {"127.0.0.1", "::1"};
  }
  return trusted_;
}

void DnsAnswerCapture::handlePacket(std::span<const std::uint8_t> packet) {
  const auto datagram = udpFromPort53(packet);
  if (!datagram) return;
  const auto trusted = trustedServers();
  if (std::find(trusted.begin(), trusted.end(), datagram->source) == trusted.end()) return;
  const auto now = HostNameMap::Clock::now();
  for (auto& answer : addressAnswers(datagram->payload)) {
    log_.debug("DNS: " + answer.name + " -> " + answer.address);
    map_.addAnswer(answer.address, std::move(answer.name), std::chrono::seconds(answer.ttl), now);
  }
}

}  // namespace tarn::platform::ne
