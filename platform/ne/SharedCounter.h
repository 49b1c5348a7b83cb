#pragma once

// A counter one process moves and another reads without asking: a sealed memory file of one
// page, mapped writable by its owner and read-only by a reader that received the file. The
// reader learns of a change with one load, not a round trip.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "xpc/FileHandle.h"

namespace tarn::platform::ne {

class SharedCounter {
 public:
  // The owner's counter, starting at 1. Without a memory file (none could be made) it still
  // counts, and `file` is empty: nobody can read it from outside.
  SharedCounter();
  ~SharedCounter();
  SharedCounter(const SharedCounter&) = delete;
  SharedCounter& operator=(const SharedCounter&) = delete;

  void advance() noexcept { value_->fetch_add(1, std::memory_order_seq_cst); }
  std::uint64_t value() const noexcept { return value_->load(std::memory_order_seq_cst); }
  // A descriptor of the memory file for a reader (a new one each call); empty without one.
  UniqueFd file() const;

 private:
  UniqueFd memory_;
  void* page_ = nullptr;
  std::atomic<std::uint64_t>* value_ = nullptr;
  std::atomic<std::uint64_t> local_{1};
};

// A reader's view of a counter another process owns.
class SharedCounterView {
 public:
  // Nothing unless `file` is a memory file sealed against shrinking, at least a counter long.
  static std::optional<SharedCounterView> attach(int file);

  SharedCounterView(SharedCounterView&&) noexcept;
  SharedCounterView& operator=(SharedCounterView&&) noexcept;
  ~SharedCounterView();

  std::uint64_t value() const noexcept { return value_->load(std::memory_order_seq_cst); }

 private:
  explicit SharedCounterView(void* page) noexcept;
  void* page_ = nullptr;
  const std::atomic<std::uint64_t>* value_ = nullptr;
};

}  // namespace tarn::platform::ne
