/*
 * Copies bytes and strings between this process and the one named by pid_, through
 * process_vm_readv and process_vm_writev. Plain reads and writes loop until the full size has
 * moved; a string read goes page by page until it meets a NUL. The batched string read fetches
 * many heads in one call and falls back on the single-string read for a head that was not
 * delivered or holds no NUL. Failed system calls come back as errno values.
 */
#include "es/linux/ProcessMemory.h"

#include <errno.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tarn::platform {
namespace {

constexpr std::size_t kPage = 4096;

// From 1 to kPage, never 0: 0x1ff0 gives 16, and an aligned address gives the whole 4096.
std::size_t toPageEnd(std::uint64_t address) { return kPage - (address % kPage); }

}  // namespace

tl::expected<void, int> ProcessMemory::read(std::uint64_t address, void* out,
                                            std::size_t size) const noexcept {
  char* dest = static_cast<char*>(out);
  std::size_t done = 0;
  while (done < size) {
    // Once the sum wraps past the top of the address space, the next piece would come from low
    // addresses.
    if (address + done < address) return tl::unexpected(EFAULT);
    iovec local{dest + done, size - done};
    iovec remote{reinterpret_cast<void*>(address + done), size - done};
    ssize_t n = process_vm_readv(pid_, &local, 1, &remote, 1, 0);
    if (n < 0) return tl::unexpected(errno);
    // Without progress the loop would never end, so zero bytes counts as a fault.
    if (n == 0) return tl::unexpected(EFAULT);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

tl::expected<std::vector<char>, int> ProcessMemory::readBytes(std::uint64_t address,
                                                              std::size_t size) const {
  // A size of 0 makes no system call and yields an empty vector for any address.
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
  // Equality goes round again: a page-aligned string of 4096 bytes with maxLength 4096 has its NUL
  // in the next page.
  while (out.size() <= maxLength) {
    // Stopping at the page end keeps an unmapped next page from failing a string that ends before
    // it.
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

tl::expected<std::vector<std::string>, int> ProcessMemory::readStrings(
    const std::vector<std::uint64_t>& addresses, std::size_t maxLength) const {
  // Each element stays within one page, and the kernel never splits an element: a fault ends
  // the call at a whole element, and the strings from there on are read one by one.
  constexpr std::size_t kHead = 256;
  constexpr std::size_t kPerCall = 64;
  std::vector<std::string> out;
  out.reserve(addresses.size());
  std::vector<char> buffer(kPerCall * kHead);
  for (std::size_t first = 0; first < addresses.size(); first += kPerCall) {
    const std::size_t count = std::min(kPerCall, addresses.size() - first);
    iovec remote[kPerCall];
    std::size_t elements = 0;
    for (; elements < count; ++elements) {
      const std::uint64_t at = addresses[first + elements];
      if (at == 0) break;  // read alone below, for its own error
      remote[elements] = {reinterpret_cast<void*>(at), std::min(kHead, toPageEnd(at))};
    }
    iovec local{buffer.data(), buffer.size()};
    ssize_t n = elements == 0 ? 0 : process_vm_readv(pid_, &local, 1, remote, elements, 0);
    // A failed call is not reported here: with 0 bytes read, each string goes to readString, which
    // finds its own error.
    std::size_t read = n > 0 ? static_cast<std::size_t>(n) : 0;
    std::size_t offset = 0;
    for (std::size_t j = 0; j < count; ++j) {
      const std::uint64_t at = addresses[first + j];
      const std::size_t length = j < elements ? remote[j].iov_len : 0;
      // Heads lie back to back in the buffer. With lengths 256, 16 and 256 and 272 bytes read, the
      // third would end at 528, so it is read alone.
      if (j >= elements || offset + length > read) {
        auto whole = readString(at, maxLength);
        if (!whole) return tl::unexpected(whole.error());
        out.push_back(std::move(*whole));
        read = 0;  // nothing after a failed element was read
        continue;
      }
      const char* chunk = buffer.data() + offset;
      offset += length;
      const char* end = static_cast<const char*>(std::memchr(chunk, '\0', length));
      if (end != nullptr) {
        const auto size = static_cast<std::size_t>(end - chunk);
        if (size > maxLength) return tl::unexpected(ENAMETOOLONG);
        out.emplace_back(chunk, size);
        continue;
      }
      std::string text(chunk, length);
      // Checked before the subtraction below, which would otherwise wrap to a huge limit. With
      // maxLength 1000 and a 256-byte head, 744 bytes remain.
      if (length > maxLength) return tl::unexpected(ENAMETOOLONG);
      auto rest = readString(at + length, maxLength - length);
      if (!rest) return tl::unexpected(rest.error());
      text += *rest;
      out.push_back(std::move(text));
    }
  }
  return out;
}

tl::expected<void, int> ProcessMemory::write(std::uint64_t address, const void* data,
                                             std::size_t size) const noexcept {
  const char* src = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    // iovec has no const form; the call only reads from the local side.
    iovec local{const_cast<char*>(src) + done, size - done};
    iovec remote{reinterpret_cast<void*>(address + done), size - done};
    ssize_t n = process_vm_writev(pid_, &local, 1, &remote, 1, 0);
    // Bytes written by earlier rounds stay changed in the target.
    if (n < 0) return tl::unexpected(errno);
    if (n == 0) return tl::unexpected(EFAULT);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace tarn::platform
