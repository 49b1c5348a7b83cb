#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/inline_vector.h"
#include "engine/segment.h"

namespace tarn::policy {

// The places of a path's segments grouped by the hash of their text, so that a walk can ask
// where a text occurs from some place on in about the cost of one table lookup, whatever the
// depth of the path. Built once per lookup, when first needed; allocates nothing for paths
// within PATH_MAX.
class PathPlaces {
 public:
  bool built() const noexcept { return !slots_.empty(); }

  // Groups the places 0 .. n-1 of a path by `hashes` (the hash of each place's segment).
  void build(std::span<const std::size_t> hashes);

  // The places from `first` on whose segment hash is `hash`, in ascending order. Different
  // texts may share a hash: callers compare the texts.
  std::span<const std::uint32_t> places(std::size_t hash, std::size_t first) const noexcept;

 private:
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  // One distinct hash: its places are places_[start, start + count).
  struct Slot {
    std::size_t hash = 0;
    std::uint32_t start = kEmpty;
    std::uint32_t count = 0;
  };
  std::size_t slot_of(std::size_t hash) const noexcept {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    while (slots_[i].start != kEmpty && slots_[i].hash != hash) i = (i + 1) & mask;
    return i;
  }

  InlineVector<std::uint32_t, kMaxPathSegments> places_;
  InlineVector<Slot, 2 * kMaxPathSegments> slots_;  // a power of two, at most half full
};

inline void PathPlaces::build(std::span<const std::size_t> hashes) {
  std::size_t capacity = 16;
  while (capacity < 2 * hashes.size()) capacity *= 2;
  for (std::size_t i = 0; i < capacity; ++i) slots_.push_back(Slot{});
  for (const std::size_t hash : hashes) {
    Slot& slot = slots_[slot_of(hash)];
    if (slot.start == kEmpty) slot = Slot{hash, 0, 0};
    ++slot.count;
    places_.push_back(0);
  }
  // Each group's run starts where the previous one ends; filling the runs in place order keeps
  // each ascending.
  std::uint32_t start = 0;
  for (Slot& slot : slots_) {
    if (slot.start == kEmpty) continue;
    slot.start = start;
    start += slot.count;
    slot.count = 0;
  }
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    Slot& slot = slots_[slot_of(hashes[i])];
    places_[slot.start + slot.count++] = static_cast<std::uint32_t>(i);
  }
}

inline std::span<const std::uint32_t> PathPlaces::places(std::size_t hash,
                                                         std::size_t first) const noexcept {
  if (slots_.empty()) return {};
  const Slot& slot = slots_[slot_of(hash)];
  if (slot.start == kEmpty) return {};
  const std::uint32_t* begin = places_.data() + slot.start;
  const std::uint32_t* end = begin + slot.count;
  begin = std::lower_bound(begin, end, first,
                           [](std::uint32_t place, std::size_t from) { return place < from; });
  return {begin, end};
}

}  // namespace tarn::policy
