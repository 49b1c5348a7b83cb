#pragma once

// The bundle information of an executable: what the original platform keeps in a bundle's
// information property list. Here a JSON object in "<executable>.info.json" beside the
// executable, written by the build.

#include <string>

#include <nlohmann/json.hpp>

namespace tarn::platform::ne {

struct BundleInfo {
  std::string bundlePath;                                // the directory of the executable
  nlohmann::json dictionary = nlohmann::json::object();  // empty when there is no readable file
};

// The running executable's.
BundleInfo mainBundle();
// Of the information file at `infoPath` (tests, and executables that are not installed).
BundleInfo bundleAt(const std::string& infoPath);

}  // namespace tarn::platform::ne
