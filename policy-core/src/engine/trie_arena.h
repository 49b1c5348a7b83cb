#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarn::policy {

// The memory of one trie's nodes, their small tables, rules and texts, handed out one piece after
// another in the order a build asks for them. A pattern's nodes and what they hold then lie side
// by side, in the order a lookup reads them, and no piece carries an allocator's header: a large
// policy's index takes a fraction of the lines it would take piece by piece from the heap.
// Nothing is given back before the arena goes; what lives in it is destroyed by its owner.
class TrieArena {
 public:
  TrieArena() = default;
  TrieArena(const TrieArena&) = delete;
  TrieArena& operator=(const TrieArena&) = delete;
  // A moved-from arena starts afresh: it must not go on handing out the rest of a block that
  // now belongs to the other.
  TrieArena(TrieArena&& other) noexcept
      : blocks_(std::move(other.blocks_)),
        next_(std::exchange(other.next_, 0)),
        end_(std::exchange(other.end_, 0)),
        reserved_(std::exchange(other.reserved_, 0)) {}
  TrieArena& operator=(TrieArena&& other) noexcept {
    if (this != &other) {
      blocks_ = std::move(other.blocks_);
      other.blocks_.clear();
      next_ = std::exchange(other.next_, 0);
      end_ = std::exchange(other.end_, 0);
      reserved_ = std::exchange(other.reserved_, 0);
    }
    return *this;
  }

  // `align` is at most the heap's own alignment (16).
  void* allocate(std::size_t bytes, std::size_t align) {
    if (bytes > kBlock / 4) {
      // A large piece gets a block of its own; the current block goes on.
      blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(bytes));
      reserved_ += bytes;
      return blocks_.back().get();
    }
    std::uintptr_t at = align_up(next_, align);
    if (next_ == 0 || at + bytes > end_) {
      blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(kBlock));
      reserved_ += kBlock;
      next_ = reinterpret_cast<std::uintptr_t>(blocks_.back().get());
      end_ = next_ + kBlock;
      at = align_up(next_, align);
    }
    next_ = at + bytes;
    return reinterpret_cast<void*>(at);
  }

  template <typename T, typename... Args>
  T* make(Args&&... args) {
    return ::new (allocate(sizeof(T), alignof(T))) T(std::forward<Args>(args)...);
  }

  // A copy of `text` in the arena.
  std::string_view copy(std::string_view text) {
    if (text.empty()) return {};
    auto* out = static_cast<char*>(allocate(text.size(), 1));
    std::memcpy(out, text.data(), text.size());
    return {out, text.size()};
  }

  // Bytes taken from the heap so far.
  std::size_t reserved() const noexcept { return reserved_; }

 private:
  static constexpr std::size_t kBlock = 32 * 1024;

  static std::uintptr_t align_up(std::uintptr_t p, std::size_t align) noexcept {
    return (p + (align - 1)) & ~static_cast<std::uintptr_t>(align - 1);
  }

  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  std::uintptr_t next_ = 0;
  std::uintptr_t end_ = 0;
  std::size_t reserved_ = 0;
};

// A growable array of one trie's. While small its storage comes from the trie's arena, beside
// what the build made just before; beyond kArenaBytes from the heap. Its capacity is the size
// rounded up to a power of two, so it keeps only a pointer and a size. The elements are
// destroyed with it; arena storage it outgrows is left behind.
template <typename T>
class ArenaArray {
 public:
  ArenaArray() = default;
  ArenaArray(const ArenaArray&) = delete;
  ArenaArray& operator=(const ArenaArray&) = delete;
  ArenaArray(ArenaArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  ArenaArray& operator=(ArenaArray&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~ArenaArray() { release(); }

  template <typename... Args>
  T& emplace_back(TrieArena& arena, Args&&... args) {
    if (size_ == capacity_of(size_)) grow(arena, size_ + 1);
    T* made = ::new (static_cast<void*>(data_ + size_)) T(std::forward<Args>(args)...);
    ++size_;
    return *made;
  }

  // Inserts `value` before place `at`; T must be trivially copyable.
  void insert(TrieArena& arena, std::size_t at, T value) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (size_ == capacity_of(size_)) grow(arena, size_ + 1);
    std::memmove(static_cast<void*>(data_ + at + 1), static_cast<const void*>(data_ + at),
                 (size_ - at) * sizeof(T));
    data_[at] = value;
    ++size_;
  }

  // Replaces the elements with `n` made by T().
  void assign(TrieArena& arena, std::size_t n) {
    release();
    if (n == 0) return;
    data_ = storage(arena, capacity_of(static_cast<std::uint32_t>(n)));
    for (std::size_t i = 0; i < n; ++i) ::new (static_cast<void*>(data_ + i)) T();
    size_ = static_cast<std::uint32_t>(n);
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  T* begin() noexcept { return data_; }
  T* end() noexcept { return data_ + size_; }
  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + size_; }
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }
  T& front() noexcept { return data_[0]; }
  const T& front() const noexcept { return data_[0]; }
  T& back() noexcept { return data_[size_ - 1]; }
  const T& back() const noexcept { return data_[size_ - 1]; }

 private:
  static constexpr std::size_t kArenaBytes = 256;

  static std::uint32_t capacity_of(std::uint32_t size) noexcept {
    return size == 0 ? 0 : std::bit_ceil(size);
  }
  static bool on_heap(std::uint32_t capacity) noexcept {
    return capacity * sizeof(T) > kArenaBytes;
  }
  static T* storage(TrieArena& arena, std::uint32_t capacity) {
    const std::size_t bytes = capacity * sizeof(T);
    void* p = on_heap(capacity) ? ::operator new(bytes) : arena.allocate(bytes, alignof(T));
    return static_cast<T*>(p);
  }
  void grow(TrieArena& arena, std::uint32_t size) {
    T* fresh = storage(arena, capacity_of(size));
    for (std::uint32_t i = 0; i < size_; ++i) {
      ::new (static_cast<void*>(fresh + i)) T(std::move(data_[i]));
      data_[i].~T();
    }
    if (data_ != nullptr && on_heap(capacity_of(size_))) ::operator delete(data_);
    data_ = fresh;
  }
  void release() noexcept {
    for (std::uint32_t i = 0; i < size_; ++i) data_[i].~T();
    if (data_ != nullptr && on_heap(capacity_of(size_))) ::operator delete(data_);
    data_ = nullptr;
    size_ = 0;
  }

  T* data_ = nullptr;
  std::uint32_t size_ = 0;
};

}  // namespace tarn::policy
