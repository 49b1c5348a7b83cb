/*
 * Puts an atomic counter into a sealed memory file that the owner maps writable and a view in
 * another process maps read-only. The owner hands out descriptors with file(), and the receiver
 * turns one into a view with attach(). If any step of the setup fails, the owner counts in a
 * private member instead.
 */
#include "ne/SharedCounter.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <utility>

namespace tarn::platform::ne {
namespace {

constexpr std::size_t kPage = 4096;
// An atomic built on a lock would not work between two processes' mappings.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

}  // namespace

// value_ points at local_ from the start, so each early return leaves a working counter.
SharedCounter::SharedCounter() : value_(&local_) {
  UniqueFd memory(::memfd_create("tarn-counter", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!memory || ::ftruncate(memory.get(), kPage) != 0) return;
  // A reader maps it without fearing a fault: it can never shrink or grow.
  if (::fcntl(memory.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) return;
  void* page = ::mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_SHARED, memory.get(), 0);
  if (page == MAP_FAILED) return;
  page_ = page;
  value_ = new (page) std::atomic<std::uint64_t>(1);
  // Kept only once the mapping is in use, so file() never offers a counter that does not move.
  memory_ = std::move(memory);
}

SharedCounter::~SharedCounter() {
  if (page_ != nullptr) ::munmap(page_, kPage);
}

UniqueFd SharedCounter::file() const {
  if (!memory_) return UniqueFd();
  // Read-only for whoever receives it: a reader cannot move the owner's counter.
  const std::string path = "/proc/self/fd/" + std::to_string(memory_.get());
  // A duplicated descriptor would keep the write access; opening the /proc path makes a new one
  // with its own mode.
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

std::optional<SharedCounterView> SharedCounterView::attach(int file) {
  const int seals = ::fcntl(file, F_GET_SEALS);
  struct stat st {};
  // Without the shrink seal the owner could truncate the file, and the next load would end the
  // reader with SIGBUS. Files that do not support seals fail here as well.
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0 || ::fstat(file, &st) != 0 ||
      static_cast<std::size_t>(st.st_size) < kPage) {
    return std::nullopt;
  }
  void* page = ::mmap(nullptr, kPage, PROT_READ, MAP_SHARED, file, 0);
  if (page == MAP_FAILED) return std::nullopt;
  return SharedCounterView(page);
}

SharedCounterView::SharedCounterView(void* page) noexcept
    : page_(page), value_(static_cast<const std::atomic<std::uint64_t>*>(page)) {}

// The source is left with null pointers, so its destructor does not unmap the page a second time;
// its value must not be read any more.
SharedCounterView::SharedCounterView(SharedCounterView&& other) noexcept
    : page_(std::exchange(other.page_, nullptr)), value_(std::exchange(other.value_, nullptr)) {}

SharedCounterView& SharedCounterView::operator=(SharedCounterView&& other) noexcept {
  if (this != &other) {
    if (page_ != nullptr) ::munmap(page_, kPage);
    page_ = std::exchange(other.page_, nullptr);
    value_ = std::exchange(other.value_, nullptr);
  }
  return *this;
}

SharedCounterView::~SharedCounterView() {
  if (page_ != nullptr) ::munmap(page_, kPage);
}

}  // namespace tarn::platform::ne
