#pragma once

// The wording of denial notifications: titles and bodies for one denial, and the summary of a
// batch. Pure functions.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "TarnShared/Denial.h"

namespace tarn::NotificationFormatter {

std::string formatTitle(const Denial& denial);
std::string formatBody(const Denial& denial);
std::string formatSummaryBody(const std::vector<Denial>& denials);
// Shortens `text` to at most `maxLength` user-perceived characters (maxLength >= 4).
std::string truncatePath(std::string_view text, std::int64_t maxLength);

}  // namespace tarn::NotificationFormatter
