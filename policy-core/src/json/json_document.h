#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace tarn::policy::json {

// One JSON value with where it ends in the text, so that a reader can point at the value it
// refuses. Object members keep their text order and their repeats: refusing a repeated key is
// the reader's business, with its own wording.
struct Node {
  enum class Kind : std::uint8_t { Null, Bool, Signed, Unsigned, Float, String, Array, Object };
  struct Member;

  Kind kind = Kind::Null;
  std::size_t end = 0;  // offset just past the value's last character
  bool boolean = false;
  std::int64_t signed_number = 0;
  std::uint64_t unsigned_number = 0;
  double real = 0;
  std::string text;
  std::vector<Node> items;
  std::vector<Member> members;
};

struct Node::Member {
  std::string key;
  std::size_t key_end = 0;  // offset just past the key's closing quote
  Node value;
};

// A line and a column, both counted from 1, of the character just before `end`.
struct Position {
  std::size_t line = 1;
  std::size_t column = 1;
};
Position position_before(std::string_view text, std::size_t end);

struct SyntaxError {
  std::string message;
  std::size_t end = 0;
};

// Parses text that holds exactly one JSON value (white space around it allowed). Invalid UTF-8,
// comments and nesting deeper than 128 levels are refused.
tl::expected<Node, SyntaxError> parse_json_document(std::string_view text);

}  // namespace tarn::policy::json
