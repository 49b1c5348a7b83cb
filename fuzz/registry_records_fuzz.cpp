// The readers of the registry's answers, the store's index and the stored account: any bytes
// give a record or an error text, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "credential_store/credentials.h"
#include "index/policy_index.h"
#include "registry_client/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tarn::policy::read_policy_metadata(text);
  (void)tarn::policy::read_version_metadata(text);
  (void)tarn::policy::read_policy_info(text);
  (void)tarn::policy::read_search_response(text);
  (void)tarn::policy::read_error_response(text);
  (void)tarn::policy::credentials_from_json(text);
  if (auto index = tarn::policy::PolicyIndex::from_json(text)) {
    // What was read writes back to the same index.
    auto again = tarn::policy::PolicyIndex::from_json(index->to_json());
    if (!again || !(*again == *index)) __builtin_trap();
  }
  return 0;
}
