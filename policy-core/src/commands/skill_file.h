#pragma once

#include <string_view>

namespace tarn::policy::commands {

// The SKILL.md that `init` writes beside a new policy: tells an agent inside a session how to
// read its policy and test an action before attempting it. The same text on every run.
std::string_view skill_file_text();

}  // namespace tarn::policy::commands
