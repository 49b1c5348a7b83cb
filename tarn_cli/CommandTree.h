#pragma once

#include <memory>

#include <CLI/CLI.hpp>

namespace tarn::cli {

// The root command `tarn` with every sub-command, in the order of its help listing.
std::unique_ptr<CLI::App> makeCommandTree();

}  // namespace tarn::cli
