// libFuzzer target for the policy reader: any input gives a policy or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "schema/policy_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto result =
      tarn::policy::read_policy_yaml(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!result) (void)result.error().to_string();
  return 0;
}
