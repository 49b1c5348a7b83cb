#pragma once

// Pending questions that cross processes as JSON: a prompt the agent holds for one denial
// (SerializablePromptItem), and the question a prompting test puts to the user's terminal
// (TestPromptDetails).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "TarnShared/Date.h"
#include "TarnShared/Denial.h"
#include "TarnShared/JSONDecoding.h"

namespace tarn {

struct SerializablePromptItem {
  std::string id;  // the prompt's UUID, upper case
  std::string sessionId;
  std::string policyPath;
  Denial denial;
  Date timestamp;
  bool sessionEnded = false;
};

nlohmann::ordered_json toJSON(const SerializablePromptItem& item);
std::string encodePromptItem(const SerializablePromptItem& item);
std::string encodePromptItems(const std::vector<SerializablePromptItem>& items);
Decoded<SerializablePromptItem> readPromptItem(const nlohmann::json& value,
                                               std::vector<std::string> path = {});
Decoded<SerializablePromptItem> decodePromptItem(std::string_view json);
Decoded<std::vector<SerializablePromptItem>> decodePromptItems(std::string_view json);

struct TestPromptDetails {
  enum class Kind { file, network, exec, environment, ioDevice };

  Kind kind = Kind::file;
  std::string summary;
  std::optional<std::string> processName;
};

// "file", "network", "exec", "environment", "ioDevice".
std::string_view rawValue(TestPromptDetails::Kind kind) noexcept;
// Exact, case-sensitive match of one of the five texts.
std::optional<TestPromptDetails::Kind> testPromptKindFromRawValue(std::string_view text) noexcept;

std::string encodeTestPromptDetails(const TestPromptDetails& details);
Decoded<TestPromptDetails> decodeTestPromptDetails(std::string_view json);

}  // namespace tarn
