#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace tarn::policy::yaml {

// A position in the text, both counted from 1.
struct Mark {
  std::size_t line = 1;
  std::size_t column = 1;
  bool operator==(const Mark&) const = default;
};

struct Node;
using NodePtr = std::shared_ptr<const Node>;

// One node of a YAML document. Aliases share the node of their anchor.
struct Node {
  enum class Kind : std::uint8_t { Scalar, Sequence, Mapping };

  Kind kind = Kind::Scalar;
  Mark mark;
  std::string tag;             // explicit tag, resolved ("tag:yaml.org,2002:str"); empty when none
  std::string value;           // scalar text
  bool plain = true;           // scalar written without quotes or block indicators
  std::vector<NodePtr> items;  // sequence
  std::vector<std::pair<NodePtr, NodePtr>> entries;  // mapping, in text order, repeats kept
  std::size_t expanded_size = 1;   // nodes that the reader walks here, aliases expanded
  std::size_t expanded_bytes = 0;  // scalar bytes that the reader copies here, aliases expanded
};

// A failure of the YAML syntax layer.
struct SyntaxError {
  std::string message;
  std::optional<Mark> mark;
};

// Parses a single-document YAML text. An empty stream gives nullptr.
tl::expected<NodePtr, SyntaxError> parse_document(std::string_view text);

// The type of a scalar under the YAML 1.2 core schema.
enum class ScalarType : std::uint8_t { Null, Bool, Int, Float, String };

struct ResolvedScalar {
  ScalarType type = ScalarType::String;
  bool boolean = false;
  // Int: magnitude and sign; `overflow` when the magnitude does not fit 64 bits.
  bool negative = false;
  std::uint64_t magnitude = 0;
  bool overflow = false;
  double real = 0;
};

// Resolves a scalar node: quoted scalars and `!!str` are strings; plain ones follow the core
// schema.
ResolvedScalar resolve_scalar(const Node& node);

}  // namespace tarn::policy::yaml
