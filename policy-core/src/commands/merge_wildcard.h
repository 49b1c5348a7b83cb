#pragma once

#include <cstddef>
#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "types/policy.h"

namespace tarn::policy::commands {

// Shows a proposed wildcard merge on `out` and reads the answer from `in`: true only for "y" or
// "Y" (surrounding white space ignored); end of input or a read error is no.
bool confirm_wildcard_merge(const std::vector<std::string>& items, std::string_view pattern,
                            std::string_view label, std::istream& in, std::ostream& out);

// Saves the policy after an accepted proposal; may sort and normalise it in place.
using SavePolicy = std::function<tl::expected<void, std::string>(Policy&)>;

// The wildcard stage of `merge`: for files, then network, then exec rules, proposes the best
// family of at least five similar rules for one wildcard rule, asks (unless `yes`), replaces
// the family, saves, and starts over until nothing is left to propose. A declined proposal is
// not asked again. A rule that the wildcard could outrank a rule of the other action for takes
// no part. Returns the number of rules merged away, or the first failed save's message.
tl::expected<std::size_t, std::string> run_wildcard_stage(Policy& policy, bool yes,
                                                          std::istream& in, std::ostream& out,
                                                          const SavePolicy& save);

}  // namespace tarn::policy::commands
