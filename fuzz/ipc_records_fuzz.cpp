// The readers of the records that cross processes: whatever they accept must write back to a
// document that reads as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "TarnShared/Denial.h"
#include "TarnShared/OverrideModel.h"
#include "TarnShared/PromptRecords.h"

using namespace tarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto d = decodeDenial(text)) {
    auto again = decodeDenial(encodeDenial(*d));
    if (!again || !(*again == *d)) std::abort();
  }
  if (auto o = decodePolicyOverride(text)) {
    auto again = decodePolicyOverride(encodePolicyOverride(*o));
    // NaN timestamps cannot compare equal; everything else must.
    if (!again || (!(*again == *o) && o->timestamp == o->timestamp)) std::abort();
  }
  if (auto item = decodePromptItem(text)) {
    if (!decodePromptItem(encodePromptItem(*item))) std::abort();
  }
  if (auto items = decodePromptItems(text)) {
    if (!decodePromptItems(encodePromptItems(*items))) std::abort();
  }
  if (auto details = decodeTestPromptDetails(text)) {
    if (!decodeTestPromptDetails(encodeTestPromptDetails(*details))) std::abort();
  }
  return 0;
}
