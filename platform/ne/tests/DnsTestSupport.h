/*
 * Writes DNS queries and responses as wire bytes, and serves such responses from a background
 * thread. The writers append to a growing buffer, so fields must be added in wire order. A
 * responder binds its socket while it is constructed, so a test first asks whether it is ready,
 * then fills its table and calls resolveThrough, which sends one query and waits for the reply.
 * The table is shared by the test's thread and the serving thread, under a mutex.
 */
#pragma once

// DNS messages and a small DNS responder for tests: the responder answers A and AAAA questions
// from a table, over UDP on a loopback address and port 53 (root).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarn::platform::ne::testing {

struct DnsRecord {
  std::string owner;
  std::uint16_t type = 1;  // A 1, CNAME 5, AAAA 28
  std::uint32_t ttl = 300;
  std::string value;  // an address, or a CNAME target
};

// High byte first, as DNS numbers are sent: 0x8180 becomes 0x81, 0x80.
inline void putU16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// Writes a length byte before each label and a zero at the end: "api.example.test" becomes 3 "api"
// 7 "example" 4 "test" 0. An empty name is the zero alone. Names are not compressed, which keeps
// the offsets in a message easy to work out.
inline void putName(std::vector<std::uint8_t>& out, const std::string& name) {
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out.push_back(static_cast<std::uint8_t>(dot - start));
    out.insert(out.end(), name.begin() + static_cast<long>(start),
               name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  out.push_back(0);
}

// A response to one question; `flags` as on the wire (0x8180: a successful recursive answer).
inline std::vector<std::uint8_t> dnsResponse(const std::string& question,
                                             const std::vector<DnsRecord>& answers,
                                             std::uint16_t flags = 0x8180, std::uint16_t id = 7,
                                             std::uint16_t questionType = 1) {
  std::vector<std::uint8_t> out;
  putU16(out, id);
  putU16(out, flags);
  // The four counts: one question, the answers, and no authority or additional records.
  putU16(out, 1);
  putU16(out, static_cast<std::uint16_t>(answers.size()));
  putU16(out, 0);
  putU16(out, 0);
  putName(out, question);
  putU16(out, questionType);
  putU16(out, 1);
  for (const auto& r : answers) {
    putName(out, r.owner);
    putU16(out, r.type);
    putU16(out, 1);
    // The 32-bit lifetime goes out as two halves, the high one first: 0x80000001 as 0x8000 and
    // 0x0001.
    putU16(out, static_cast<std::uint16_t>(r.ttl >> 16));
    putU16(out, static_cast<std::uint16_t>(r.ttl & 0xFFFF));
    // Built apart from the message because its length has to be written before it.
    std::vector<std::uint8_t> rdata;
    if (r.type == 1) {
      rdata.resize(4);
      inet_pton(AF_INET, r.value.c_str(), rdata.data());
    } else if (r.type == 28) {
      rdata.resize(16);
      inet_pton(AF_INET6, r.value.c_str(), rdata.data());
    } else {
      // A type other than 1 and 28 has its value written as a name, which is what a CNAME target
      // needs.
      putName(rdata, r.value);
    }
    putU16(out, static_cast<std::uint16_t>(rdata.size()));
    out.insert(out.end(), rdata.begin(), rdata.end());
  }
  return out;
}

// A query for `name` (type A).
inline std::vector<std::uint8_t> dnsQuery(const std::string& name, std::uint16_t id = 7) {
  std::vector<std::uint8_t> out;
  putU16(out, id);
  // A plain query that asks for recursion; the response bit, 0x8000, is clear.
  putU16(out, 0x0100);
  putU16(out, 1);
  putU16(out, 0);
  putU16(out, 0);
  putU16(out, 0);
  putName(out, name);
  putU16(out, 1);
  putU16(out, 1);
  return out;
}

// A loopback address no other test uses, for a responder of this process.
inline std::string uniqueLoopbackAddress(int n) {
  // The third number stays within 1 to 250: process 1234 gives 234 + 1, so responder 1 gets
  // 127.53.235.1.
  return "127.53." + std::to_string(::getpid() % 250 + 1) + "." + std::to_string(n);
}

// Answers A questions for the names in its table over UDP at `address`, port 53.
class DnsResponder {
 public:
  explicit DnsResponder(std::string address) : address_(std::move(address)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    inet_pton(AF_INET, address_.c_str(), &at.sin_addr);
    // On failure the error is kept for ready() and error() and no thread starts, so a test can
    // skip itself instead of waiting for replies.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      error_ = errno;
      return;
    }
    // Started last, when the socket is bound and the members that serve() uses are initialised.
    thread_ = std::thread([this] { serve(); });
  }
  ~DnsResponder() {
    // The order matters: the flag ends the loop, the join waits for it, and the descriptor is
    // closed once the thread no longer uses it. After a failed bind there is no thread to join.
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  bool ready() const { return error_ == 0; }
  int error() const { return error_; }
  const std::string& address() const { return address_; }

  void answer(const std::string& name, const std::string& address, std::uint32_t ttl = 300) {
    std::lock_guard lock(mutex_);
    // May be called while the thread serves; a second call for a name replaces its address and
    // lifetime.
    table_[name] = {address, ttl};
  }

 private:
  void serve() {
    std::vector<std::uint8_t> buffer(1500);
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit brings the loop back to `stopping_`, so the destructor does not wait for a
      // packet that may not come.
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t length = sizeof from;
      ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                             reinterpret_cast<sockaddr*>(&from), &length);
      // Drops what is shorter than a DNS header, and a failed receive, which gives -1.
      if (n < 12) continue;
      // The question's name, read label by label.
      std::string name;
      // The question starts right after the 12-byte header. For "api.example.test" the offset
      // moves from 12 to 16, 24 and 29, where the zero byte ends the name.
      std::size_t at = 12;
      while (at < static_cast<std::size_t>(n) && buffer[at] != 0) {
        if (!name.empty()) name.push_back('.');
        name.append(reinterpret_cast<const char*>(&buffer[at + 1]), buffer[at]);
        at += buffer[at] + 1;
      }
      // The reply repeats the query's id, by which the asker matches the two.
      const std::uint16_t id = static_cast<std::uint16_t>(buffer[0] << 8 | buffer[1]);
      std::vector<DnsRecord> records;
      {
        std::lock_guard lock(mutex_);
        // An exact match, upper and lower case included, so a test must ask for the name as it was
        // entered.
        if (auto it = table_.find(name); it != table_.end()) {
          records.push_back({name, 1, it->second.second, it->second.first});
        }
      }
      // A name not in the table gets response code 3, name error, and no records.
      auto reply = dnsResponse(name, records, records.empty() ? 0x8183 : 0x8180, id);
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }

  std::string address_;
  int fd_ = -1;
  int error_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  // Name to address text and lifetime in seconds.
  std::map<std::string, std::pair<std::string, std::uint32_t>> table_;
  std::thread thread_;
};

// Asks `server` (port 53) for `name` and returns the first address of the answer.
inline std::optional<std::string> resolveThrough(const std::string& server,
                                                 const std::string& name) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  inet_pton(AF_INET, server.c_str(), &to.sin_addr);
  auto query = dnsQuery(name);
  ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  pollfd p{fd, POLLIN, 0};
  std::vector<std::uint8_t> buffer(1500);
  // Stays empty when no reply comes within two seconds and when the reply's answer count is not 1,
  // as for a name the responder does not know.
  std::optional<std::string> address;
  if (::poll(&p, 1, 2000) > 0) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    // The last four bytes of a one-answer A response are the address.
    if (n >= 16 && buffer[7] == 1) {
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &buffer[static_cast<std::size_t>(n) - 4], text, sizeof text);
      address = text;
    }
  }
  ::close(fd);
  return address;
}

}  // namespace tarn::platform::ne::testing
