#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "types/policy.h"

namespace tarn::policy::commands {

// The policy file a file command works on: the path as typed, resolved, and the name it is
// reported by.
struct PolicyInput {
  std::filesystem::path resolved;
  std::string name;

  // `utf8_name`: a last component that is not valid UTF-8 shows the whole path instead.
  static PolicyInput of(std::string_view typed, bool utf8_name = false);

  // The parsed file, or nothing after "error: Failed to parse {name}:" and the reader's message
  // on `err`.
  std::optional<Policy> read(std::ostream& err) const;
};

}  // namespace tarn::policy::commands
