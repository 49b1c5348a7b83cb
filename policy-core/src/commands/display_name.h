#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarn::policy::commands {

// The last component of a path as the user typed it: trailing "/" and "." pieces are skipped,
// and a path that ends in ".." or names only the root or the working directory has none.
std::optional<std::string> last_component(std::string_view typed);

// The name under which the file commands report a policy file: its last component, else the
// path as typed. Nothing is resolved, so "~/p/.tarn/policy.yml" is shown as "policy.yml".
std::string display_name(std::string_view typed);

// As above, but a last component that is not valid UTF-8 also shows the whole path.
std::string display_name_utf8(std::string_view typed);

}  // namespace tarn::policy::commands
