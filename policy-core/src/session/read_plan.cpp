#include "session/read_plan.h"

#include <algorithm>

#include "engine/segment.h"
#include "text/lower_case.h"

namespace tarn::policy {
namespace {

// The directory that the pattern's leading literal segments name ("/" for none).
std::string literal_prefix(const PathPattern& pattern, std::size_t* literals) {
  std::string path;
  std::size_t n = 0;
  for (const Segment& segment : pattern.segments) {
    const std::string* text = segment.literal();
    if (text == nullptr) break;
    path += "/" + *text;
    ++n;
  }
  if (literals != nullptr) *literals = n;
  return path.empty() ? "/" : path;
}

}  // namespace

ReadPlan plan_reads(const Policy& policy) {
  ReadPlan plan;
  if (!policy.files) return plan;
  for (const FilesystemRule& rule : policy.files->rules) {
    if (!rule.operations.contains(FileOperations::of(FileOperation::Read))) continue;
    const PathPattern pattern = parse_path_pattern(rule.path);
    if (rule.action != Action::Allow) {
      if (!pattern.anchored) return ReadPlan{};
      // The lower-cased view may be the text itself: the prefix outlives it.
      const std::string prefix = literal_prefix(pattern, nullptr);
      const unicode::LowerCased lower(prefix);
      plan.narrowed.emplace_back(lower.view());
      continue;
    }
    // Only "<literal directory>/**" allows a whole tree.
    std::size_t literals = 0;
    std::string prefix = literal_prefix(pattern, &literals);
    bool plain = true;
    for (std::size_t i = 0; i < literals; ++i) {
      const std::string& text = *pattern.segments[i].literal();
      plain = plain && text != "." && text != ".." && !text.empty();
    }
    if (plain && pattern.anchored && literals + 1 == pattern.segments.size() &&
        pattern.segments.back().is_globstar()) {
      plan.allowed.push_back(std::move(prefix));
    }
  }
  // A session must be able to start every program that a rule or an answer to a prompt allows
  // (an agent installed in the user's home first of all), and the kernel refuses to start one
  // that lies outside the floor: only beneath the whole root is there no such program.
  if (std::find(plan.allowed.begin(), plan.allowed.end(), "/") == plan.allowed.end()) {
    plan.allowed.clear();
  }
  return plan;
}

}  // namespace tarn::policy
