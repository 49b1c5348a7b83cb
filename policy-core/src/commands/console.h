#pragma once

#include <iostream>

namespace tarn::policy::commands {

// The streams a registry command reads its answers from and writes its report and messages to:
// the process's own unless a caller gives others.
struct Console {
  std::istream* in = &std::cin;
  std::ostream* out = &std::cout;
  std::ostream* err = &std::cerr;
};

}  // namespace tarn::policy::commands
