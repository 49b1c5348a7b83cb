#pragma once

#include <algorithm>
#include <cstddef>
#include <new>
#include <span>
#include <type_traits>
#include <vector>

namespace tarn::policy {

// A vector that keeps its first N elements in place and moves to the heap only beyond them, so
// that a lookup over a path or an argument vector of ordinary length allocates nothing.
template <typename T, std::size_t N>
class InlineVector {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  InlineVector() = default;
  // Elements may point into each other's storage; copying would leave them dangling.
  InlineVector(const InlineVector&) = delete;
  InlineVector& operator=(const InlineVector&) = delete;

  void push_back(const T& value) {
    if (heap_.empty()) {
      if (size_ < N) {
        ::new (static_cast<void*>(inline_ + size_ * sizeof(T))) T(value);
        ++size_;
        return;
      }
      heap_.reserve(2 * N);
      heap_.assign(inline_data(), inline_data() + size_);
    }
    heap_.push_back(value);
    ++size_;
  }

  T* data() noexcept { return heap_.empty() ? inline_data() : heap_.data(); }
  const T* data() const noexcept { return heap_.empty() ? inline_data() : heap_.data(); }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  T* begin() noexcept { return data(); }
  T* end() noexcept { return data() + size_; }
  const T* begin() const noexcept { return data(); }
  const T* end() const noexcept { return data() + size_; }

  T& operator[](std::size_t i) noexcept { return data()[i]; }
  const T& operator[](std::size_t i) const noexcept { return data()[i]; }

  std::span<const T> span() const noexcept { return {data(), size_}; }
  operator std::span<const T>() const noexcept { return span(); }

 private:
  T* inline_data() noexcept { return reinterpret_cast<T*>(inline_); }
  const T* inline_data() const noexcept { return reinterpret_cast<const T*>(inline_); }

  std::size_t size_ = 0;
  // Left uninitialised: a large capacity costs nothing until it is used.
  alignas(T) unsigned char inline_[N * sizeof(T)];
  std::vector<T> heap_;
};

}  // namespace tarn::policy
