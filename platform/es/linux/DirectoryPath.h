#pragma once

// The path of a directory deeper than the kernel names through /proc (its path is longer than
// PATH_MAX), rebuilt by walking up from it as getcwd does in user space.

#include <string>

namespace tarn::platform {

// The path of the directory `fd` (any descriptor of it, O_PATH too), from the caller's root;
// empty when it cannot be known (a directory removed meanwhile, one the calling thread may not
// list, or a walk that never reaches a path the kernel names).
std::string rebuiltDirectoryPath(int fd);

}  // namespace tarn::platform
