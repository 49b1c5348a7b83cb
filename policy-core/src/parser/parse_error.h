#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include "schema/reader_error.h"

namespace tarn::policy {

// The failure of reading one policy file.
struct ParseError {
  enum class Kind : std::uint8_t { Io, Yaml };

  Kind kind = Kind::Yaml;
  std::error_code io;  // Io: the operating system's error
  ReaderError yaml;    // Yaml: the reader's error

  static ParseError from_io(std::error_code error) { return {Kind::Io, error, {}}; }
  static ParseError from_yaml(ReaderError error) { return {Kind::Yaml, {}, std::move(error)}; }

  // Io: the system's own text. Yaml: the reader's text, with a quoting hint when the reader
  // took an unquoted leading '*' for an alias.
  std::string to_string() const;
};

}  // namespace tarn::policy
