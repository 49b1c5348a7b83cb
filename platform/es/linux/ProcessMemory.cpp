#include "es/linux/ProcessMemory.h"

#include <errno.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tarn::platform {
namespace {

constexpr std::size_t kPage = 4096;

std::size_t toPageEnd(std::uint64_t address) { return kPage - (address % kPage); }

}  // namespace

tl::expected<void, int> ProcessMemory::read(std::uint64_t address, void* out,
                                            std::size_t size) const noexcept {
  char* dest = static_cast<char*>(out);
  std::size_t done = 0;
  while (done < size) {
    if (address + done < address) return tl::unexpected(EFAULT);
    iovec local{dest + done, size - done};
    iovec remote{reinterpret_cast<void*>(address + done), size - done};
    ssize_t n = process_vm_readv(pid_, &local, 1, &remote, 1, 0);
    if (n < 0) return tl::unexpected(errno);
    if (n == 0) return tl::unexpected(EFAULT);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

tl::expected<std::vector<char>, int> ProcessMemory::readBytes(std::uint64_t address,
                                                              std::size_t size) const {
  std::vector<char> out(size);
  if (auto r = read(address, out.data(), size); !r) return tl::unexpected(r.error());
  return out;
}

tl::expected<std::string, int> ProcessMemory::readString(std::uint64_t address,
                                                         std::size_t maxLength) const {
  if (address == 0) return tl::unexpected(EFAULT);
  std::string out;
  char chunk[kPage];
  std::uint64_t at = address;
  while (out.size() <= maxLength) {
    std::size_t want = toPageEnd(at);
    iovec local{chunk, want};
    iovec remote{reinterpret_cast<void*>(at), want};
    ssize_t n = process_vm_readv(pid_, &local, 1, &remote, 1, 0);
    if (n < 0) return tl::unexpected(errno);
    if (n == 0) return tl::unexpected(EFAULT);
    const char* end = static_cast<const char*>(std::memchr(chunk, '\0', static_cast<size_t>(n)));
    if (end != nullptr) {
      out.append(chunk, static_cast<size_t>(end - chunk));
      if (out.size() > maxLength) break;
      return out;
    }
    out.append(chunk, static_cast<size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  return tl::unexpected(ENAMETOOLONG);
}

tl::expected<void, int> ProcessMemory::write(std::uint64_t address, const void* data,
                                             std::size_t size) const noexcept {
  const char* src = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    iovec local{const_cast<char*>(src) + done, size - done};
    iovec remote{reinterpret_cast<void*>(address + done), size - done};
    ssize_t n = process_vm_writev(pid_, &local, 1, &remote, 1, 0);
    if (n < 0) return tl::unexpected(errno);
    if (n == 0) return tl::unexpected(EFAULT);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace tarn::platform
