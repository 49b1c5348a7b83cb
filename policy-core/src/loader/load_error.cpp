/*
 * Turns a load failure into message text. LoadError::to_string visits the variant with a Text
 * object, which has one call operator for each alternative; a new alternative without its own
 * operator does not compile. All the operators must return the same type, as std::visit requires.
 */
#include "loader/load_error.h"

#include <fmt/format.h>

namespace tarn::policy {
namespace {

struct Text {
  std::string operator()(const LoadError::Parse& e) const {
    return fmt::format("Parse error in {}: {}", e.path.string(), e.error.to_string());
  }
  std::string operator()(const LoadError::CircularDependency& e) const {
    return fmt::format("Circular dependency detected: {}", e.path.string());
  }
  std::string operator()(const LoadError::FileNotFound& e) const {
    return fmt::format("File not found: {}", e.path.string());
  }
  std::string operator()(const LoadError::Unreadable& e) const {
    return fmt::format("Cannot read {}: {}", e.path.string(), e.reason);
  }
  std::string operator()(const LoadError::RegistryDependencies& e) const {
    return fmt::format("Registry dependencies: {}", e.message);
  }
  std::string operator()(const LoadError::TooCostly& e) const {
    return fmt::format("Policy too large: {}", e.message);
  }
  // All the validation errors are joined into the one message, not just the first.
  std::string operator()(const LoadError::InvalidDependency& e) const {
    return fmt::format("Invalid dependency {}: {}", e.name, join_errors(e.errors));
  }
  std::string operator()(const LoadError::DownloadFailed& e) const {
    return fmt::format("Failed to download {}@{}: {}", e.name, e.version, e.message);
  }
  std::string operator()(const LoadError::SignatureValidationFailed& e) const {
    return fmt::format("Signature validation failed for {}@{}: {}", e.name, e.version, e.message);
  }
  // The merge error's text stands alone, with no prefix and no path from the loader.
  std::string operator()(const LoadError::Merge& e) const { return e.error.to_string(); }
};

}  // namespace

std::string LoadError::to_string() const { return std::visit(Text{}, value); }

}  // namespace tarn::policy
