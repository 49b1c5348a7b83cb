#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace tarn::platform {

// Reads another process's memory with process_vm_readv. The caller reads each argument once and
// judges that copy; failures are errno values (EFAULT for an unreadable address).
class ProcessMemory {
 public:
  explicit ProcessMemory(pid_t pid) noexcept : pid_(pid) {}

  // Exactly size bytes at address.
  tl::expected<void, int> read(std::uint64_t address, void* out, std::size_t size) const noexcept;
  tl::expected<std::vector<char>, int> readBytes(std::uint64_t address, std::size_t size) const;

  // A NUL-terminated string of at most maxLength bytes (ENAMETOOLONG beyond), read in
  // page-bounded chunks: process_vm_readv does not split one iovec across a fault.
  tl::expected<std::string, int> readString(std::uint64_t address, std::size_t maxLength) const;

  // Many such strings, the first bytes of each in one call (exec arguments are mostly short);
  // the same outcome as reading each with readString, in order: the first failure is returned.
  tl::expected<std::vector<std::string>, int> readStrings(
      const std::vector<std::uint64_t>& addresses, std::size_t maxLength) const;

  // Writes size bytes at address (results of emulated calls that fill a buffer).
  tl::expected<void, int> write(std::uint64_t address, const void* data,
                                std::size_t size) const noexcept;

 private:
  pid_t pid_;
};

}  // namespace tarn::platform
