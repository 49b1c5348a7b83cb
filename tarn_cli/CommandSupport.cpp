#include "CommandSupport.h"

#include "Utf8.h"

namespace tarn::cli {

void exitWithStatus(int status) { throw CLI::RuntimeError(status); }

std::string defaultRegistryURL() { return TARN_DEFAULT_REGISTRY_URL; }

void requireUTF8(std::string_view optionName, std::string_view value) {
  if (!isValidUTF8(value)) {
    throw CLI::ValidationError(std::string(optionName), "value is not valid UTF-8");
  }
}

void requireUTF8(std::string_view optionName, const std::string& value) {
  requireUTF8(optionName, std::string_view(value));
}

void requireUTF8(std::string_view optionName, const std::optional<std::string>& value) {
  if (value) requireUTF8(optionName, std::string_view(*value));
}

}  // namespace tarn::cli
