/*
 * Turns prompt records into JSON text and back. Encoding builds an ordered object, so keys keep
 * the order in which they are set, and one helper writes it out. Decoding parses the text into a
 * document, then reads the fields one after another, and the first failure comes back as an error
 * value. The single-item and list forms share the same per-item functions, so both keep one
 * format. No state is kept between calls.
 */
#include "TarnShared/PromptRecords.h"

#include <fmt/format.h>

namespace tarn {
namespace {

// Writes without indentation and leaves non-ASCII text unescaped. The replace handler puts U+FFFD
// where a string holds invalid UTF-8; with the default strict handler dump would throw there.
std::string dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

nlohmann::ordered_json toJSON(const SerializablePromptItem& item) {
  nlohmann::ordered_json j;
  j["id"] = item.id;
  j["sessionId"] = item.sessionId;
  j["policyPath"] = item.policyPath;
  j["denial"] = toJSON(item.denial);
  j["timestamp"] = item.timestamp.timeIntervalSinceReferenceDate;
  j["sessionEnded"] = item.sessionEnded;
  return j;
}

std::string encodePromptItem(const SerializablePromptItem& item) { return dump(toJSON(item)); }

std::string encodePromptItems(const std::vector<SerializablePromptItem>& items) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& item : items) j.push_back(toJSON(item));
  return dump(j);
}

// Fields are read in a fixed order and the first bad one ends the read, so later faults are not
// reported. The path says where the value sits in its document and is empty for a lone item.
Decoded<SerializablePromptItem> readPromptItem(const nlohmann::json& value,
                                               std::vector<std::string> path) {
  auto r = JSONObjectReader::of(value, std::move(path));
  if (!r) return tl::unexpected(r.error());
  auto id = r->string("id");
  if (!id) return tl::unexpected(id.error());
  auto sessionId = r->string("sessionId");
  if (!sessionId) return tl::unexpected(sessionId.error());
  auto policyPath = r->string("policyPath");
  if (!policyPath) return tl::unexpected(policyPath.error());
  auto denialValue = r->required("denial", "Denial");
  if (!denialValue) return tl::unexpected(denialValue.error());
  // The extended path lets an error inside the denial be located from the document's root.
  auto denial = readDenial(**denialValue, r->pathTo("denial"));
  if (!denial) return tl::unexpected(denial.error());
  auto timestamp = r->number("timestamp");
  if (!timestamp) return tl::unexpected(timestamp.error());
  auto sessionEnded = r->boolean("sessionEnded");
  if (!sessionEnded) return tl::unexpected(sessionEnded.error());
  return SerializablePromptItem{std::move(*id),     std::move(*sessionId), std::move(*policyPath),
                                std::move(*denial), Date{*timestamp},      *sessionEnded};
}

Decoded<SerializablePromptItem> decodePromptItem(std::string_view json) {
  auto document = parseJSONDocument(json);
  if (!document) return tl::unexpected(document.error());
  return readPromptItem(*document);
}

Decoded<std::vector<SerializablePromptItem>> decodePromptItems(std::string_view json) {
  auto document = parseJSONDocument(json);
  if (!document) return tl::unexpected(document.error());
  if (!document->is_array()) {
    return tl::unexpected(DecodingError{
        DecodingError::Kind::typeMismatch,
        {},
        "Expected to decode Array<Any> but found " + jsonTypeDescription(*document) + " instead."});
  }
  std::vector<SerializablePromptItem> items;
  items.reserve(document->size());
  for (std::size_t i = 0; i < document->size(); ++i) {
    // One bad item fails the whole list, and the items read before it are dropped. Its position
    // leads the path: a fault in the third item is reported under "Index 2".
    auto item = readPromptItem((*document)[i], {"Index " + std::to_string(i)});
    if (!item) return tl::unexpected(item.error());
    items.push_back(std::move(*item));
  }
  return items;
}

std::string_view rawValue(TestPromptDetails::Kind kind) noexcept {
  switch (kind) {
    case TestPromptDetails::Kind::file:
      return "file";
    case TestPromptDetails::Kind::network:
      return "network";
    case TestPromptDetails::Kind::exec:
      return "exec";
    case TestPromptDetails::Kind::environment:
      return "environment";
    case TestPromptDetails::Kind::ioDevice:
      return "ioDevice";
  }
  // Reached only for a value outside the enumerators, such as one made by a cast.
  return "file";
}

std::optional<TestPromptDetails::Kind> testPromptKindFromRawValue(std::string_view text) noexcept {
  // Comparing against rawValue keeps each text spelled in one place. A new kind must be added to
  // this list too, or its text would encode but not decode.
  for (auto kind : {TestPromptDetails::Kind::file, TestPromptDetails::Kind::network,
                    TestPromptDetails::Kind::exec, TestPromptDetails::Kind::environment,
                    TestPromptDetails::Kind::ioDevice}) {
    if (rawValue(kind) == text) return kind;
  }
  return std::nullopt;
}

std::string encodeTestPromptDetails(const TestPromptDetails& details) {
  nlohmann::ordered_json j;
  j["kind"] = rawValue(details.kind);
  j["summary"] = details.summary;
  if (details.processName) j["processName"] = *details.processName;
  return dump(j);
}

Decoded<TestPromptDetails> decodeTestPromptDetails(std::string_view json) {
  auto document = parseJSONDocument(json);
  if (!document) return tl::unexpected(document.error());
  auto r = JSONObjectReader::of(*document);
  if (!r) return tl::unexpected(r.error());
  auto kindText = r->string("kind");
  if (!kindText) return tl::unexpected(kindText.error());
  auto kind = testPromptKindFromRawValue(*kindText);
  if (!kind) {
    return tl::unexpected(
        r->error(DecodingError::Kind::dataCorrupted, "kind",
                 fmt::format("Cannot initialize Kind from invalid String value {}", *kindText)));
  }
  auto summary = r->string("summary");
  if (!summary) return tl::unexpected(summary.error());
  auto processName = r->optionalString("processName");
  // This checks for a failed read only; the inner optional may be empty and is moved into the
  // result as it is.
  if (!processName) return tl::unexpected(processName.error());
  return TestPromptDetails{*kind, std::move(*summary), std::move(*processName)};
}

}  // namespace tarn
