#pragma once

// Where the installation this program belongs to keeps its files.

#include <string>

namespace tarn::cli {

// The parent of the directory that holds this program (bin/), "/opt/tarn" when unknown.
std::string installRoot();

// The base policy installed with tarn, that `tarn init` makes a new policy depend on.
std::string basePolicyPath();

}  // namespace tarn::cli
