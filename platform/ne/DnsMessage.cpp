/*
 * Turns the raw bytes of one DNS response into address answers for the name that was asked.
 * addressAnswers checks the header, reads the single question, then gathers the usable records
 * through Reader, whose methods take a position and move it forward. A second step follows the
 * CNAME records from the asked name to a set of aliases, and a last one keeps the address records
 * owned by an alias. Reader reports a read past the end as an empty optional.
 */
#include "ne/DnsMessage.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <optional>
#include <unordered_map>

namespace tarn::platform::ne {
namespace {

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeCname = 5;
constexpr std::uint16_t kTypeAaaa = 28;
constexpr std::uint16_t kClassIn = 1;
constexpr std::size_t kHeaderBytes = 12;
constexpr std::size_t kMaxNameBytes = 255;
constexpr int kMaxPointerJumps = 32;
constexpr int kMaxChainLength = 16;

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::optional<std::uint16_t> u16(std::size_t& at) const {
    if (at + 2 > bytes_.size()) return std::nullopt;
    const auto v = static_cast<std::uint16_t>(bytes_[at] << 8 | bytes_[at + 1]);
    at += 2;
    return v;
  }
  std::optional<std::uint32_t> u32(std::size_t& at) const {
    auto high = u16(at);
    auto low = u16(at);
    if (!high || !low) return std::nullopt;
    return static_cast<std::uint32_t>(*high) << 16 | *low;
  }

  // A domain name at `at` (compression pointers followed), lower case without the final dot;
  // `at` moves past the name as it stands in place. Nothing when malformed or when a label holds
  // anything but letters, digits, "-" and "_".
  std::optional<std::string> name(std::size_t& at) const {
    std::string out;
    std::size_t pos = at;
    bool jumped = false;
    int jumps = 0;
    while (true) {
      if (pos >= bytes_.size()) return std::nullopt;
      const std::uint8_t length = bytes_[pos];
      if ((length & 0xC0) == 0xC0) {
        if (pos + 1 >= bytes_.size() || ++jumps > kMaxPointerJumps) return std::nullopt;
        // The low six bits of the first byte and the whole second byte form an offset from the
        // start of the message: C0 0C gives 12, the first byte after the header, where the
        // question's name stands.
        const std::size_t target = static_cast<std::size_t>(length & 0x3F) << 8 | bytes_[pos + 1];
        // Only the first jump fixes where the caller goes on: the two pointer bytes end the name
        // in place, whatever is read at the target.
        if (!jumped) at = pos + 2;
        jumped = true;
        pos = target;
        continue;
      }
      if ((length & 0xC0) != 0) return std::nullopt;  // reserved label types
      ++pos;
      if (length == 0) break;
      if (pos + length > bytes_.size()) return std::nullopt;
      if (!out.empty()) out.push_back('.');
      for (std::size_t i = 0; i < length; ++i) {
        char c = static_cast<char>(bytes_[pos + i]);
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        const bool fits = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!fits) return std::nullopt;
        out.push_back(c);
      }
      if (out.size() > kMaxNameBytes) return std::nullopt;
      pos += length;
    }
    if (!jumped) at = pos;
    if (out.empty()) return std::nullopt;  // the root names no host
    return out;
  }

  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  std::span<const std::uint8_t> bytes_;
};

struct Record {
  std::string owner;
  std::uint16_t type = 0;
  std::uint32_t ttl = 0;
  std::string value;  // an address text or a CNAME target
};

// inet_ntop takes its byte count from the family, 4 or 16, and not from rdata, so the caller
// checks the length first.
std::optional<std::string> addressText(std::span<const std::uint8_t> rdata, int family) {
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(family, rdata.data(), text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

}  // namespace

std::vector<DnsAddressAnswer> addressAnswers(std::span<const std::uint8_t> message) {
  const Reader r(message);
  std::size_t at = 0;
  const auto id = r.u16(at);
  const auto flags = r.u16(at);
  const auto questions = r.u16(at);
  const auto answers = r.u16(at);
  if (!id || !flags || !questions || !answers || message.size() < kHeaderBytes) return {};
  at = kHeaderBytes;
  const bool isResponse = (*flags & 0x8000) != 0;
  const int opcode = (*flags >> 11) & 0xF;
  const int rcode = *flags & 0xF;
  if (!isResponse || opcode != 0 || rcode != 0 || *questions != 1) return {};

  auto asked = r.name(at);
  const auto qtype = r.u16(at);
  const auto qclass = r.u16(at);
  if (!asked || !qtype || !qclass || *qclass != kClassIn) return {};

  std::vector<Record> records;
  for (std::uint16_t i = 0; i < *answers; ++i) {
    auto owner = r.name(at);
    const auto type = r.u16(at);
    const auto klass = r.u16(at);
    const auto ttl = r.u32(at);
    const auto length = r.u16(at);
    // A record that cannot be read ends the loop, as the start of the next one is then unknown;
    // the records before it are kept.
    if (!owner || !type || !klass || !ttl || !length || at + *length > message.size()) break;
    const auto rdata = message.subspan(at, *length);
    std::size_t next = at + *length;
    if (*klass == kClassIn) {
      // A TTL with the top bit set reads as zero (RFC 2181).
      const std::uint32_t lifetime = (*ttl & 0x80000000u) ? 0 : *ttl;
      std::optional<std::string> value;
      if (*type == kTypeA && *length == 4) {
        value = addressText(rdata, AF_INET);
      } else if (*type == kTypeAaaa && *length == 16) {
        value = addressText(rdata, AF_INET6);
      } else if (*type == kTypeCname) {
        // The target is read from the whole message, since compression may point outside the
        // record's data, and through a copy of the position, as `next` alone decides where the
        // following record starts.
        std::size_t target = at;
        value = r.name(target);
      }
      if (value) records.push_back({std::move(*owner), *type, lifetime, std::move(*value)});
    }
    at = next;
  }

  // The names that stand for the one asked, each with the shortest lifetime that leads there.
  std::unordered_map<std::string, std::uint32_t> aliases{{*asked, UINT32_MAX}};
  // Records may stand in any order, so the pass repeats until nothing changes. With a to b at 300
  // and b to c at 60, b gets 300 and c gets 60, so an address of c with TTL 120 is reported for a
  // with 60. If b to c is listed first, c is found only in the second round.
  for (int round = 0; round < kMaxChainLength; ++round) {
    bool grew = false;
    for (const auto& rec : records) {
      if (rec.type != kTypeCname) continue;
      auto from = aliases.find(rec.owner);
      if (from == aliases.end()) continue;
      // Taken before the emplace, which may rehash the map and leave `from` invalid.
      const std::uint32_t ttl = std::min(from->second, rec.ttl);
      auto [to, added] = aliases.emplace(rec.value, ttl);
      // Where several chains lead to one name, the longest-lived one counts. A stored value can
      // only rise, so a loop of aliases settles.
      if (added) {
        grew = true;
      } else if (ttl > to->second) {
        to->second = ttl;
        grew = true;
      }
    }
    if (!grew) break;
  }

  std::vector<DnsAddressAnswer> out;
  for (const auto& rec : records) {
    if (rec.type != kTypeA && rec.type != kTypeAaaa) continue;
    auto alias = aliases.find(rec.owner);
    if (alias == aliases.end()) continue;
    out.push_back({rec.value, *asked, std::min(alias->second, rec.ttl)});
  }
  return out;
}

}  // namespace tarn::platform::ne
