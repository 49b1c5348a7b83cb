// The transport's frame decoder and value checks on bytes from a peer: any input is cut into
// frames or refused, never crashes, never reads past its buffer.
#include <cstddef>
#include <cstdint>
#include <span>

#include "xpc/XPCFrame.h"
#include "xpc/XPCInterface.h"

using namespace tarn::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte picks the chunk size, so frames are also split across reads.
  const std::size_t step = size > 0 ? (data[0] % 16) + 1 : 1;
  XPCFrameDecoder decoder(64 * 1024);
  const auto* bytes = reinterpret_cast<const char*>(data);
  static const std::vector<std::vector<XPCType>> signatures = {
      {},
      {XPCType::string, XPCType::optionalString, XPCType::int32, XPCType::int64},
      {XPCType::bytes, XPCType::optionalBytes, XPCType::boolean, XPCType::uint16},
      {XPCType::stringList, XPCType::int32List, XPCType::uint64, XPCType::fileDescriptor},
  };
  for (std::size_t i = 0; i < size; i += step) {
    decoder.feed(std::span<const char>(bytes + i, std::min(step, size - i)));
    while (true) {
      auto body = decoder.next();
      if (!body || !*body) break;
      auto message = decodeXPCFrameBody(**body);
      if (!message) continue;
      for (const auto& types : signatures) (void)checkXPCValues(message->args, types, 2);
      (void)encodeXPCFrame(*message);
    }
    if (!decoder.next()) break;
  }
  // A whole buffer as one body, too.
  if (auto message = decodeXPCFrameBody(std::string_view(bytes, size))) {
    (void)encodeXPCFrame(*message);
  }
  return 0;
}
