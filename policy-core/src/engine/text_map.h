#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "engine/trie_arena.h"

namespace tarn::policy {

// The hash of a text as the trie's maps use it; a lookup computes it once per path segment.
inline std::size_t text_hash(std::string_view text) noexcept {
  return std::hash<std::string_view>{}(text);
}

// The slot tables of TextMap and ChildMap: a few entries are scanned; more get twice as many slots
// as entries rounded up to a power of two (between a quarter and half full), from the trie's
// arena while small, else from the heap.
namespace slot_table {

inline constexpr std::size_t kScanned = 8;
inline constexpr std::size_t kArenaBytes = 256;

inline std::size_t count_for(std::size_t entries) noexcept {
  return entries <= kScanned ? 0 : 2 * std::bit_ceil(entries);
}

// The high half of a hash, which the slots keep to tell entries apart without reading them.
inline std::uint32_t tag_of(std::size_t hash) noexcept {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(hash) >> 32);
}

// A table for `entries` entries, every slot made by Slot{}.
template <typename Slot>
Slot* make(TrieArena& arena, std::size_t entries) {
  const std::size_t count = count_for(entries);
  const std::size_t bytes = count * sizeof(Slot);
  auto* slots = static_cast<Slot*>(bytes > kArenaBytes ? ::operator new(bytes)
                                                       : arena.allocate(bytes, alignof(Slot)));
  std::fill(slots, slots + count, Slot{});
  return slots;
}

// Gives back a table made for `entries` entries.
template <typename Slot>
void release(Slot* slots, std::size_t entries) noexcept {
  if (slots != nullptr && count_for(entries) * sizeof(Slot) > kArenaBytes) ::operator delete(slots);
}

// Starts loading where a find of `hash` looks first.
template <typename Slot, typename Entry>
void prefetch(const Slot* slots, const Entry* entries, std::size_t size,
              std::size_t hash) noexcept {
  if (slots != nullptr) {
    __builtin_prefetch(&slots[hash & (count_for(size) - 1)]);
  } else if (size != 0) {
    __builtin_prefetch(entries);
  }
}

// What both maps keep: their entries in the order they were made and, beyond kScanned of them,
// a table of count_for(size()) slots.
template <typename Entry, typename Slot>
class Storage {
 public:
  Storage() = default;
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  Storage(Storage&& other) noexcept
      : entries_(std::move(other.entries_)), slots_(std::exchange(other.slots_, nullptr)) {}
  Storage& operator=(Storage&&) = delete;
  ~Storage() { release(slots_, entries_.size()); }

  // Starts loading where a find of `hash` looks first, so that its miss overlaps other work.
  void prefetch(std::size_t hash) const noexcept {
    slot_table::prefetch(slots_, entries_.data(), entries_.size(), hash);
  }

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  // In the order the entries were made.
  auto begin() noexcept { return entries_.begin(); }
  auto end() noexcept { return entries_.end(); }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }

 protected:
  std::size_t mask() const noexcept { return count_for(entries_.size()) - 1; }
  // After an entry was added: a new, empty table when the number of slots changed with it. True
  // then: every entry is to be placed again.
  bool remake_slots(TrieArena& arena) {
    const std::size_t n = entries_.size();
    if (count_for(n) == count_for(n - 1)) return false;
    release(slots_, n - 1);
    slots_ = make<Slot>(arena, n);
    return true;
  }

  ArenaArray<Entry> entries_;
  Slot* slots_ = nullptr;  // none while few entries
};

template <typename V>
struct TextEntry {
  const char* text = nullptr;
  std::uint32_t length = 0;
  std::uint32_t hash = 0;  // the low half of the key's hash
  V value{};

  std::string_view key() const noexcept { return {text, length}; }
};

// A slot of TextMap: the entry's place + 1 (0: empty) and the high half of its hash.
struct TextSlot {
  std::uint32_t place = 0;
  std::uint32_t tag = 0;
};

template <typename Node>
struct ChildEntry {
  std::uint32_t tag = 0;  // the high half of the text's hash
  std::uint32_t length = 0;
  Node* value = nullptr;

  // The text lies just before the child.
  std::string_view key() const noexcept {
    return {reinterpret_cast<const char*>(value) - length, length};
  }
};

}  // namespace slot_table

// A map from texts to values, built once and then only read, laid out for lookups that mostly
// miss: a few entries are compared in a row, more are found through a table of slots that each
// hold part of the hash, so that a miss reads one slot and no key. Entries, slots and key texts
// live in the arena of the trie that owns the map.
template <typename V>
class TextMap : public slot_table::Storage<slot_table::TextEntry<V>, slot_table::TextSlot> {
 public:
  using Entry = slot_table::TextEntry<V>;

  // The value under `key`, made with V{} when missing; true when it was made.
  std::pair<V*, bool> try_emplace(TrieArena& arena, std::string_view key);

  const V* find(std::string_view key, std::size_t hash) const noexcept;
  const V* find(std::string_view key) const noexcept { return find(key, text_hash(key)); }
  // The value under `key`; std::out_of_range when there is none.
  const V& at(std::string_view key) const {
    if (const V* v = find(key)) return *v;
    throw std::out_of_range("TextMap::at");
  }

 private:
  using Slot = slot_table::TextSlot;
  using Storage = slot_table::Storage<Entry, Slot>;
  using Storage::entries_;
  using Storage::mask;
  using Storage::slots_;

  static std::uint32_t low_of(std::size_t hash) noexcept {
    return static_cast<std::uint32_t>(hash);
  }
  void place(std::uint32_t index, std::size_t hash);
};

// The literal children of a trie node by their text. A child's text lies in the arena just
// before the child itself, so comparing it reads the lines the walk reads next; beyond a few
// children a table of slots holds the children's entries themselves, so that a lookup goes from
// its slot straight to the child, with no entry between.
template <typename Node>
class ChildMap
    : public slot_table::Storage<slot_table::ChildEntry<Node>, slot_table::ChildEntry<Node>> {
 public:
  using Entry = slot_table::ChildEntry<Node>;

  // The child under `key`, made in `arena` (its text just before it) when missing; true when
  // it was made.
  std::pair<Node*, bool> try_emplace(TrieArena& arena, std::string_view key);

  const Node* find(std::string_view key, std::size_t hash) const noexcept {
    const std::uint32_t tag = slot_table::tag_of(hash);
    if (slots_ == nullptr) {
      for (const Entry& e : entries_) {
        if (e.tag == tag && e.key() == key) return e.value;
      }
      return nullptr;
    }
    const std::size_t m = mask();
    for (std::size_t i = hash & m;; i = (i + 1) & m) {
      const Entry& slot = slots_[i];
      if (slot.value == nullptr) return nullptr;
      if (slot.tag == tag && slot.key() == key) return slot.value;
    }
  }
  const Node* find(std::string_view key) const noexcept { return find(key, text_hash(key)); }
  // The child under `key`; std::out_of_range when there is none.
  const Node* at(std::string_view key) const {
    if (const Node* node = find(key)) return node;
    throw std::out_of_range("ChildMap::at");
  }

 private:
  using Storage = slot_table::Storage<Entry, Entry>;
  using Storage::entries_;
  using Storage::mask;
  using Storage::slots_;

  // Empty slots have no value.
  void place(const Entry& entry, std::size_t hash) noexcept {
    const std::size_t m = mask();
    std::size_t i = hash & m;
    while (slots_[i].value != nullptr) i = (i + 1) & m;
    slots_[i] = entry;
  }
};

// ---- implementation -----------------------------------------------------------------------

template <typename V>
const V* TextMap<V>::find(std::string_view key, std::size_t hash) const noexcept {
  const std::uint32_t low = low_of(hash);
  if (slots_ == nullptr) {
    for (const Entry& e : entries_) {
      if (e.hash == low && e.key() == key) return &e.value;
    }
    return nullptr;
  }
  const std::size_t m = mask();
  const std::uint32_t tag = slot_table::tag_of(hash);
  for (std::size_t i = hash & m;; i = (i + 1) & m) {
    const Slot& slot = slots_[i];
    if (slot.place == 0) return nullptr;
    if (slot.tag == tag) {
      const Entry& e = entries_[slot.place - 1];
      if (e.hash == low && e.key() == key) return &e.value;
    }
  }
}

template <typename V>
std::pair<V*, bool> TextMap<V>::try_emplace(TrieArena& arena, std::string_view key) {
  const std::size_t hash = text_hash(key);
  if (const V* existing = find(key, hash)) return {const_cast<V*>(existing), false};
  entries_.emplace_back(arena).hash = low_of(hash);
  if (this->remake_slots(arena)) {
    for (std::uint32_t i = 0; i < entries_.size(); ++i) {
      place(i, i + 1 == entries_.size() ? hash : text_hash(entries_[i].key()));
    }
  } else if (slots_ != nullptr) {
    place(static_cast<std::uint32_t>(entries_.size() - 1), hash);
  }
  // The text last, just before what the caller makes next, which a lookup reads after it.
  Entry& entry = entries_.back();
  const std::string_view text = arena.copy(key);
  entry.text = text.data();
  entry.length = static_cast<std::uint32_t>(text.size());
  return {&entry.value, true};
}

template <typename V>
void TextMap<V>::place(std::uint32_t index, std::size_t hash) {
  const std::size_t m = mask();
  std::size_t i = hash & m;
  while (slots_[i].place != 0) i = (i + 1) & m;
  slots_[i] = Slot{index + 1, slot_table::tag_of(hash)};
}

template <typename Node>
std::pair<Node*, bool> ChildMap<Node>::try_emplace(TrieArena& arena, std::string_view key) {
  const std::size_t hash = text_hash(key);
  if (const Node* existing = find(key, hash)) return {const_cast<Node*>(existing), false};
  Entry& entry = entries_.emplace_back(arena);
  if (this->remake_slots(arena)) {
    for (std::size_t i = 0; i + 1 < entries_.size(); ++i) {
      place(entries_[i], text_hash(entries_[i].key()));
    }
  }
  // The text and the child in one piece, the text ending where the child begins.
  constexpr std::size_t kAlign = alignof(Node);
  const std::size_t text_bytes = (key.size() + kAlign - 1) / kAlign * kAlign;
  auto* piece = static_cast<char*>(arena.allocate(text_bytes + sizeof(Node), kAlign));
  char* text = piece + text_bytes - key.size();
  if (!key.empty()) std::memcpy(text, key.data(), key.size());
  entry.tag = slot_table::tag_of(hash);
  entry.length = static_cast<std::uint32_t>(key.size());
  entry.value = ::new (static_cast<void*>(piece + text_bytes)) Node();
  if (slots_ != nullptr) place(entry, hash);
  return {entry.value, true};
}

}  // namespace tarn::policy
