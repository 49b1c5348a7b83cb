/*
 * Turns a NetworkPolicy section into compact JSON, handing on the serializer's error unchanged.
 */
#include "network_policy/network_policy_json.h"

#include "serialization/serialize.h"

namespace tarn::policy {

tl::expected<std::string, std::string> network_policy_to_json(const NetworkPolicy& section) {
  return serialization::to_compact_json(section);
}

}  // namespace tarn::policy
