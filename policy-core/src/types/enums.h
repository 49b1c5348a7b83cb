/*
 * Defines the small enums that policy rules are built from, and FileOperations, a set of
 * FileOperation values packed into one byte. The enumerator numbers carry meaning: enums.cpp
 * indexes its text tables with them, and FileOperations::of turns them into bit positions. Every
 * way to build or change a set keeps the bits outside the five known ones clear, so sets can be
 * compared and tested with plain byte operations.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarn::policy {

// The number of each enumerator is its index in policy files and across the call interface.

enum class Action : std::uint8_t { Allow = 0, Deny = 1 };
enum class Direction : std::uint8_t { Inbound = 0, Outbound = 1 };
enum class Transport : std::uint8_t { Tcp = 0, Udp = 1, All = 2 };
// Each number is also the shift used by FileOperations::of, so READ to RENAME must follow any
// change here: Delete = 3 gives 1 << 3 = 8.
enum class FileOperation : std::uint8_t { Read = 0, Write = 1, Create = 2, Delete = 3, Rename = 4 };
enum class PolicySection : std::uint8_t {
  Files = 0,
  Network = 1,
  Exec = 2,
  Environment = 3,
  IoDevices = 4,
};

// Texts as written in policy files (also the display texts).
std::string_view to_string(Action a) noexcept;
std::string_view to_string(Direction d) noexcept;
std::string_view to_string(Transport t) noexcept;
std::string_view to_string(FileOperation op) noexcept;
std::string_view to_string(PolicySection s) noexcept;

// Debug forms used in diagnostics.
std::string_view debug_string(Action a) noexcept;
std::string_view debug_string(Direction d) noexcept;

std::optional<Action> parse_action(std::string_view text) noexcept;
std::optional<Direction> parse_direction(std::string_view text) noexcept;
std::optional<Transport> parse_transport(std::string_view text) noexcept;
std::optional<FileOperation> parse_file_operation(std::string_view text) noexcept;

// A set of file operations in one byte; the bit of operation n is 1 << n.
class FileOperations {
 public:
  static constexpr std::uint8_t READ = 1;
  static constexpr std::uint8_t WRITE = 2;
  static constexpr std::uint8_t CREATE = 4;
  static constexpr std::uint8_t DELETE = 8;
  static constexpr std::uint8_t RENAME = 16;
  // The sum 1 + 2 + 4 + 8 + 16. A new operation must widen it, or the constructor masks the new
  // bit away.
  static constexpr std::uint8_t ALL_BITS = 31;

  constexpr FileOperations() noexcept = default;
  // Drops unknown high bits, so 0xFF becomes 31 and is_all() holds for it.
  constexpr explicit FileOperations(std::uint8_t bits) noexcept : bits_(bits & ALL_BITS) {}

  static constexpr FileOperations all() noexcept { return FileOperations(ALL_BITS); }
  static constexpr FileOperations none() noexcept { return FileOperations(0); }
  static constexpr FileOperations of(FileOperation op) noexcept {
    return FileOperations(static_cast<std::uint8_t>(1u << static_cast<unsigned>(op)));
  }

  constexpr std::uint8_t bits() const noexcept { return bits_; }
  constexpr bool empty() const noexcept { return bits_ == 0; }
  constexpr bool is_all() const noexcept { return bits_ == ALL_BITS; }
  constexpr bool contains(FileOperation op) const noexcept { return (bits_ & of(op).bits_) != 0; }
  // Subset test: all of `other` must be present. READ alone does not contain READ | WRITE, as 1 &
  // 3 is 1 and not 3; every set contains none().
  constexpr bool contains(FileOperations other) const noexcept {
    return (bits_ & other.bits_) == other.bits_;
  }
  constexpr void insert(FileOperation op) noexcept { bits_ |= of(op).bits_; }
  constexpr FileOperations operator|(FileOperations o) const noexcept {
    return FileOperations(bits_ | o.bits_);
  }
  constexpr FileOperations operator&(FileOperations o) const noexcept {
    return FileOperations(bits_ & o.bits_);
  }
  constexpr bool operator==(const FileOperations&) const noexcept = default;

 private:
  std::uint8_t bits_ = 0;
};

}  // namespace tarn::policy
