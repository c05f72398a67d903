// The compact form of a parsed request body, and one reading interface over
// it and over JsonValue trees.
//
// JsonDocument holds a whole JSON text as one flat run of 8-byte nodes in
// document order: a container's node (which knows where its contents end) is
// followed by its items, an object's items alternating key and value; numbers
// that do not fit beside the node's kind take the next node. Every text is
// decoded once into shared text chunks. That is about 8 bytes a value plus
// the texts, whatever the shape, where a JsonValue tree takes about 40 bytes
// a value, the arrays' spare room and an allocation per text. Nodes and texts
// grow in fixed chunks, so building never copies what is already built.
//
// JsonView reads a node of a document, or a JsonValue, through the same
// interface, so that the record layer has one reader for both. A view is a
// small handle: it stays valid as long as the document or the value it reads.
// Documents are immutable once parsed and safe to read from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "corvanthel/http/json.hpp"

namespace corvanthel::http {

class JsonDocument;
struct JsonViewMember;

class JsonView {
 public:
  using Kind = JsonValue::Kind;

  // A view of a tree value (implicit: whatever reads views reads trees).
  JsonView(const JsonValue& value) : value_(&value) {}  // NOLINT(google-explicit-constructor)

  Kind kind() const;
  bool is_null() const { return kind() == Kind::Null; }
  bool is_boolean() const { return kind() == Kind::Boolean; }
  bool is_integer() const { return kind() == Kind::Integer; }
  bool is_number() const { return kind() == Kind::Number; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Accessors; calling the wrong one is a programming error (std::logic_error
  // or std::bad_variant_access).
  bool as_boolean() const;
  std::int64_t as_integer() const;
  double as_number() const;
  std::string_view as_string() const;

  class ItemIterator;
  class MemberIterator;
  template <class Iterator>
  struct Range {
    Iterator first;
    Iterator last;
    Iterator begin() const { return first; }
    Iterator end() const { return last; }
  };
  // The items of an array, the members of an object, in the order given.
  Range<ItemIterator> items() const;
  Range<MemberIterator> members() const;
  // The number of items or members, counted by walking them.
  std::size_t size() const;

  // The member of an object with that key (the last one when a key repeats),
  // or nothing; nothing on a non-object.
  std::optional<JsonView> find(std::string_view key) const;

  // The value as a tree of its own.
  JsonValue to_value() const;

  // The node of a document this view reads, or nullptr for a tree value.
  const JsonDocument* document() const { return document_; }
  // Which node of that document.
  std::size_t node() const { return node_; }

 private:
  friend class JsonDocument;
  JsonView(const JsonDocument* document, std::size_t node) : document_(document), node_(node) {}

  const JsonValue* value_ = nullptr;
  const JsonDocument* document_ = nullptr;
  std::size_t node_ = 0;
};

struct JsonViewMember {
  std::string_view key;
  JsonView value;
};

class JsonView::ItemIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = JsonView;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = JsonView;

  ItemIterator() = default;
  JsonView operator*() const;
  ItemIterator& operator++();
  ItemIterator operator++(int) {
    ItemIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const ItemIterator& other) const { return tree_ == other.tree_ && node_ == other.node_; }

 private:
  friend class JsonView;
  const JsonValue* tree_ = nullptr;
  const JsonDocument* document_ = nullptr;
  std::size_t node_ = 0;
};

class JsonView::MemberIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = JsonViewMember;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = JsonViewMember;

  MemberIterator() = default;
  JsonViewMember operator*() const;
  MemberIterator& operator++();
  MemberIterator operator++(int) {
    MemberIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const MemberIterator& other) const { return tree_ == other.tree_ && node_ == other.node_; }

 private:
  friend class JsonView;
  const JsonMember* tree_ = nullptr;
  const JsonDocument* document_ = nullptr;
  std::size_t node_ = 0;
};

class JsonDocument : public std::enable_shared_from_this<JsonDocument> {
 public:
  JsonDocument() = default;
  JsonDocument(const JsonDocument&) = delete;
  JsonDocument& operator=(const JsonDocument&) = delete;

  JsonView root() const { return JsonView(this, 0); }
  // The memory the document holds (its chunks), for measures.
  std::size_t memory_bytes() const;

 private:
  friend class JsonView;
  friend class DocumentBuilder;

  static constexpr unsigned NODE_CHUNK_BITS = 16;
  static constexpr std::size_t NODE_CHUNK = std::size_t{1} << NODE_CHUNK_BITS;
  static constexpr std::size_t TEXT_CHUNK = std::size_t{1} << 20;

  std::uint64_t node(std::size_t index) const {
    return node_chunks_[index >> NODE_CHUNK_BITS][index & (NODE_CHUNK - 1)];
  }
  void set_node(std::size_t index, std::uint64_t value) {
    node_chunks_[index >> NODE_CHUNK_BITS][index & (NODE_CHUNK - 1)] = value;
  }
  // The node after the value at `index` and everything it holds.
  std::size_t next(std::size_t index) const;
  std::size_t push_node(std::uint64_t value);
  // Stores a text and returns the reference kept in its node.
  std::uint64_t store_text(std::string_view text);
  std::string_view text(std::uint64_t reference) const;

  std::vector<std::unique_ptr<std::uint64_t[]>> node_chunks_;
  std::size_t node_count_ = 0;
  struct TextChunk {
    std::unique_ptr<char[]> bytes;
    std::size_t capacity = 0;
    std::size_t used = 0;
  };
  std::vector<TextChunk> text_chunks_;
};

// The compact document of a JSON text, or nullptr with the reason in *error:
// exactly what parse_json accepts and refuses, at the same positions.
// std::bad_alloc passes: running out of memory is no fault of the text.
std::shared_ptr<const JsonDocument> parse_json_document(std::string_view text, JsonParseError* error = nullptr);

// Writes the value as JsonWriter::value writes the same value as a tree.
void write_json_value(JsonWriter& writer, JsonView value);

}  // namespace corvanthel::http
