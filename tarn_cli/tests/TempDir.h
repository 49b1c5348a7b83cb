/*
 * Gives a test a uniquely named directory and deletes it with its contents when the object goes
 * out of scope.
 */
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace tarn::cli::testing {

class TempDir {
 public:
  TempDir() : TempDir("/tmp") {}
  // A directory of its own under `base`.
  explicit TempDir(const std::string& base) {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a modifiable
    // string.
    std::string pattern = base + "/tarn-cli-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  std::filesystem::path write(const std::string& name, const std::string& text) const {
    const auto file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the path is returned.
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace tarn::cli::testing
