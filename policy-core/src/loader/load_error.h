#pragma once

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "merge/merge_error.h"
#include "parser/parse_error.h"
#include "validation/validation_error.h"

namespace tarn::policy {

// The failure of loading a policy with its dependencies; the whole load ends with one.
struct LoadError {
  struct Parse {
    std::filesystem::path path;
    ParseError error;
  };
  struct CircularDependency {
    std::filesystem::path path;  // canonical path of the file that closes the cycle
  };
  struct FileNotFound {
    std::filesystem::path path;
  };
  struct Unreadable {  // there may be a file, but it cannot be reached or read
    std::filesystem::path path;
    std::string reason;
  };
  struct RegistryDependencies {
    std::string message;
  };
  struct TooCostly {  // past a limit of what one load may read or hold
    std::string message;
  };
  struct InvalidDependency {
    std::string name;  // canonical path of a local file, or "name@version"
    std::vector<ValidationError> errors;
  };
  struct DownloadFailed {
    std::string name;
    std::string version;
    std::string message;
  };
  struct SignatureValidationFailed {
    std::string name;
    std::string version;
    std::string message;
  };
  struct Merge {
    MergeError error;
  };

  std::variant<Parse, CircularDependency, FileNotFound, Unreadable, RegistryDependencies, TooCostly,
               InvalidDependency, DownloadFailed, SignatureValidationFailed, Merge>
      value;

  template <typename T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }

  std::string to_string() const;
};

}  // namespace tarn::policy
