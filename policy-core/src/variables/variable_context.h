#pragma once

#include <filesystem>
#include <string>

#include <tl/expected.hpp>

namespace tarn::policy {

// A value that a session's variables need could not be determined.
struct VarError {
  std::string name;  // "CWD", "HOME" or "USER"

  // "Environment variable not set: {}"
  std::string to_string() const;
  bool operator==(const VarError&) const = default;
};

// The values that policy variables stand for in one session.
struct VariableContext {
  std::filesystem::path cwd;
  std::filesystem::path home;
  std::string user;
  std::string session_id;

  // The process's working directory, the user's home directory and $USER (else $USERNAME).
  static tl::expected<VariableContext, VarError> from_environment(std::string session_id);

  // The two paths as text; bytes that are not UTF-8 become U+FFFD.
  std::string cwd_text() const;
  std::string home_text() const;

  bool operator==(const VariableContext&) const = default;
};

}  // namespace tarn::policy
