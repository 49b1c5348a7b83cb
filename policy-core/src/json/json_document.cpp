#include "json/json_document.h"

#include <algorithm>
#include <iterator>

#include <nlohmann/json.hpp>

namespace tarn::policy::json {
namespace {

constexpr std::size_t kMaxDepth = 128;

// Walks the text for the JSON parser and counts the characters that it has taken, so that each
// SAX event knows where its value ends.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* at, std::size_t* taken) : at_(at), taken_(taken) {}

  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    ++*taken_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_ = nullptr;
  std::size_t* taken_ = nullptr;
};

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// "[json.exception.parse_error.101] parse error at line 1, column 2: <reason>; last read:
// '<text>'; expected <what>": keeps the reason and what was expected. The position is reported
// in the reader's own form, and the text read last is dropped: it may hold any bytes of the
// input, invalid UTF-8 included.
std::string reason_of(std::string_view what) {
  // "[json.exception.out_of_range.406] number overflow parsing '1e400'": the tag is the
  // library's, not part of the reason.
  if (what.starts_with("[json.exception.")) {
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  if (what.starts_with("parse error")) {
    if (auto colon = what.find(": "); colon != std::string_view::npos) {
      what.remove_prefix(colon + 2);
    }
  }
  std::string reason(what);
  constexpr std::string_view kLastRead = "; last read: '";
  if (auto start = reason.find(kLastRead); start != std::string::npos) {
    constexpr std::string_view kExpected = "'; expected ";
    if (auto end = reason.rfind(kExpected); end != std::string::npos && end >= start) {
      reason.erase(start, end + 1 - start);
    } else {
      reason.erase(start);
    }
  }
  return reason;
}

class TreeBuilder : public nlohmann::json::json_sax_t {
 public:
  TreeBuilder(std::string_view text, const std::size_t& taken) : text_(text), taken_(taken) {}

  bool null() override { return scalar(Node{}); }
  bool boolean(bool value) override {
    Node n;
    n.kind = Node::Kind::Bool;
    n.boolean = value;
    return scalar(std::move(n));
  }
  bool number_integer(number_integer_t value) override {
    Node n;
    n.kind = Node::Kind::Signed;
    n.signed_number = value;
    return number(std::move(n));
  }
  bool number_unsigned(number_unsigned_t value) override {
    Node n;
    n.kind = Node::Kind::Unsigned;
    n.unsigned_number = value;
    return number(std::move(n));
  }
  bool number_float(number_float_t value, const string_t&) override {
    Node n;
    n.kind = Node::Kind::Float;
    n.real = value;
    return number(std::move(n));
  }
  bool string(string_t& value) override {
    Node n;
    n.kind = Node::Kind::String;
    n.text = std::move(value);
    return scalar(std::move(n));
  }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(Node::Kind::Object); }
  bool key(string_t& value) override {
    Node& object = *stack_.back();
    object.members.push_back(Node::Member{std::move(value), taken_, Node{}});
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Node::Kind::Array); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::json::exception& e) override {
    error_ = SyntaxError{reason_of(e.what()), position};
    return false;
  }

  tl::expected<Node, SyntaxError> result(bool parsed) {
    if (!parsed || !done_) {
      if (error_.message.empty()) error_ = SyntaxError{"invalid JSON document", taken_};
      return tl::unexpected(std::move(error_));
    }
    return std::move(root_);
  }

 private:
  bool fail(std::string message) {
    error_ = SyntaxError{std::move(message), taken_};
    return false;
  }

  // Numbers end when the parser reads the character after them; that one is not theirs.
  bool number(Node n) {
    std::size_t end = taken_;
    if (end > 0 && end <= text_.size() && !is_number_char(text_[end - 1])) --end;
    n.end = end;
    return place(std::move(n));
  }

  bool scalar(Node n) {
    n.end = taken_;
    return place(std::move(n));
  }

  // Puts a finished value into its array or object, or makes it the document.
  bool place(Node n) {
    if (stack_.empty()) {
      root_ = std::move(n);
      done_ = true;
      return true;
    }
    Node& parent = *stack_.back();
    if (parent.kind == Node::Kind::Array) {
      parent.items.push_back(std::move(n));
    } else {
      parent.members.back().value = std::move(n);
    }
    return true;
  }

  bool open(Node::Kind kind) {
    if (stack_.size() >= kMaxDepth) return fail("recursion limit exceeded");
    Node n;
    n.kind = kind;
    if (stack_.empty()) {
      root_ = std::move(n);
      stack_.push_back(&root_);
      return true;
    }
    Node& parent = *stack_.back();
    Node* child = nullptr;
    if (parent.kind == Node::Kind::Array) {
      parent.items.push_back(std::move(n));
      child = &parent.items.back();
    } else {
      parent.members.back().value = std::move(n);
      child = &parent.members.back().value;
    }
    stack_.push_back(child);
    return true;
  }

  bool close() {
    stack_.back()->end = taken_;
    stack_.pop_back();
    if (stack_.empty()) done_ = true;
    return true;
  }

  std::string_view text_;
  const std::size_t& taken_;
  Node root_;
  bool done_ = false;
  // The open arrays and objects; each lives in its parent, which does not grow while it is open.
  std::vector<Node*> stack_;
  SyntaxError error_;
};

}  // namespace

Position position_before(std::string_view text, std::size_t end) {
  Position p;
  if (end == 0) return p;
  const std::size_t at = std::min(end - 1, text.size());
  for (std::size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++p.line;
      p.column = 1;
    } else {
      ++p.column;
    }
  }
  return p;
}

tl::expected<Node, SyntaxError> parse_json_document(std::string_view text) {
  std::size_t taken = 0;
  TreeBuilder builder(text, taken);
  CountingIterator first(text.data(), &taken);
  CountingIterator last(text.data() + text.size(), &taken);
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                       /*strict=*/true, /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& e) {
    return tl::unexpected(SyntaxError{reason_of(e.what()), taken});
  }
  return builder.result(parsed);
}

}  // namespace tarn::policy::json
