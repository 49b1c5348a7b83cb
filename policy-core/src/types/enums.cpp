/*
 * Converts the policy enums to their text forms and, for all but PolicySection, back again. One
 * table per enum holds the texts: to_string uses the enumerator's number as an index, and the
 * parse functions search the same table through lookup and cast the index back. Table order must
 * therefore match the numbers in enums.h, and a new enumerator needs its text at the matching
 * position.
 */
#include "types/enums.h"

#include <array>

namespace tarn::policy {
namespace {

constexpr std::array<std::string_view, 2> kActionTexts = {"allow", "deny"};
constexpr std::array<std::string_view, 2> kDirectionTexts = {"inbound", "outbound"};
constexpr std::array<std::string_view, 3> kTransportTexts = {"tcp", "udp", "all"};
constexpr std::array<std::string_view, 5> kFileOperationTexts = {"read", "write", "create",
                                                                 "delete", "rename"};
constexpr std::array<std::string_view, 5> kSectionTexts = {"files", "network", "exec",
                                                           "environment", "io_devices"};

// Compares whole texts byte for byte, so case matters and nothing is trimmed: "delete" is found at
// i = 3 and becomes FileOperation::Delete, while "Delete" gives nullopt.
template <typename E, std::size_t N>
std::optional<E> lookup(const std::array<std::string_view, N>& texts, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view to_string(Action a) noexcept { return kActionTexts[static_cast<int>(a)]; }
std::string_view to_string(Direction d) noexcept { return kDirectionTexts[static_cast<int>(d)]; }
std::string_view to_string(Transport t) noexcept { return kTransportTexts[static_cast<int>(t)]; }
std::string_view to_string(FileOperation op) noexcept {
  return kFileOperationTexts[static_cast<int>(op)];
}
std::string_view to_string(PolicySection s) noexcept { return kSectionTexts[static_cast<int>(s)]; }

// Capitalised forms, which the parse functions do not accept because the tables are lower case.
std::string_view debug_string(Action a) noexcept { return a == Action::Allow ? "Allow" : "Deny"; }
std::string_view debug_string(Direction d) noexcept {
  return d == Direction::Inbound ? "Inbound" : "Outbound";
}

std::optional<Action> parse_action(std::string_view text) noexcept {
  return lookup<Action>(kActionTexts, text);
}
std::optional<Direction> parse_direction(std::string_view text) noexcept {
  return lookup<Direction>(kDirectionTexts, text);
}
std::optional<Transport> parse_transport(std::string_view text) noexcept {
  return lookup<Transport>(kTransportTexts, text);
}
std::optional<FileOperation> parse_file_operation(std::string_view text) noexcept {
  return lookup<FileOperation>(kFileOperationTexts, text);
}

}  // namespace tarn::policy
