/*
 * Builds the texts shown to the user for blocked operations. Title and body depend on the kind of
 * denial, and the body shortens long targets through truncatePath, while the summary only counts
 * denials by kind. Nothing is kept between calls.
 */
#include "TarnShared/NotificationFormatter.h"

#include <array>

#include <fmt/format.h>

#include "TarnShared/UnicodeText.h"

namespace tarn::NotificationFormatter {
namespace {

constexpr std::int64_t kBodyTargetLength = 40;

}  // namespace

std::string formatTitle(const Denial& denial) {
  switch (denial.denialCase()) {
    case Denial::Case::file:
      return "Tarn: File Access Blocked";
    case Denial::Case::network:
      return "Tarn: Network Access Blocked";
    case Denial::Case::exec:
      return "Tarn: Execution Blocked";
    case Denial::Case::signal:
      return "Tarn: Signal Blocked";
    case Denial::Case::ioDevice:
      return "Tarn: IOKit Device Blocked";
  }
  // Reached only if the case value matches none of the enumerators above.
  return "Tarn: File Access Blocked";
}

std::string formatBody(const Denial& denial) {
  const std::string name = denial.processName().value_or("process");
  const std::string target = truncatePath(denial.target(), kBodyTargetLength);
  struct Visitor {
    const std::string& name;
    const std::string& target;
    std::string operator()(const FileDenial& d) const {
      return name + " tried to " + d.operation + " " + target;
    }
    std::string operator()(const NetworkDenial& d) const {
      // A name the flow was judged by says not which address was used: both are shown.
      return name + " tried to connect to " + target + (d.address ? " at " + *d.address : "");
    }
    std::string operator()(const ExecDenial&) const { return name + " tried to execute " + target; }
    std::string operator()(const SignalDenial& d) const {
      return fmt::format("{} tried to send {} to pid {}", name, d.signalName(), d.targetPid);
    }
    std::string operator()(const IoDeviceDenial&) const {
      return name + " tried to open " + target;
    }
  };
  return std::visit(Visitor{name, target}, denial.payload());
}

std::string formatSummaryBody(const std::vector<Denial>& denials) {
  static constexpr std::array<std::string_view, 5> kNouns = {
      " file operation", " network connection", " execution", " signal", " IOKit device"};
  // Indexed by the numeric value of Denial::Case, so kNouns must follow that order and grow with
  // it. Two file denials and one exec denial give "Blocked: 2 file operations, 1 execution".
  std::array<std::size_t, 5> counts{};
  for (const auto& d : denials) ++counts[static_cast<std::size_t>(d.denialCase())];
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (counts[i] == 0) continue;
    parts.push_back(fmt::format("{}{}{}", counts[i], kNouns[i], counts[i] == 1 ? "" : "s"));
  }
  return fmt::format("Blocked: {}", fmt::join(parts, ", "));
}

std::string truncatePath(std::string_view text, std::int64_t maxLength) {
  // Lengths below 4 would also make the unsigned subtractions at the end wrap around.
  if (maxLength < 4) maxLength = 4;  // the shortest length the halves below make sense for
  const auto max = static_cast<std::size_t>(maxLength);
  if (characterCount(text) <= max) return std::string(text);

  std::string_view last;
  // Finds the last non-empty component: "/a/b/" yields "b". When no slash remains, end becomes the
  // text size and the next start ends the loop.
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    if (end > start) last = text.substr(start, end - start);
    start = end + 1;
  }
  // For a maximum of 40, a last component of up to 36 characters fits behind the four of ".../". A
  // longer one falls through to 18 leading characters, three dots and 19 trailing ones, again 40.
  if (!last.empty() && characterCount(last) < max - 3) return ".../" + std::string(last);
  return firstCharacters(text, max / 2 - 2) + "..." + lastCharacters(text, max / 2 - 1);
}

}  // namespace tarn::NotificationFormatter
