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
#include <type_traits>
#include <vector>

#include "corvanthel/http/json.hpp"

namespace corvanthel::http {

class JsonDocument;
struct JsonViewMember;

class JsonView : public JsonKindTests<JsonView> {
 public:
  using Kind = JsonKind;

  // A view of a tree value (implicit: whatever reads views reads trees).
  JsonView(const JsonValue& value) : value_(&value) {}  // NOLINT(google-explicit-constructor)

  Kind kind() const;

  // Accessors; calling the wrong one is a programming error (std::logic_error
  // or std::bad_variant_access).
  bool as_boolean() const;
  std::int64_t as_integer() const;
  double as_number() const;
  std::string_view as_string() const;

  // Over the items of an array (Element: JsonValue, giving views) or the
  // members of an object (Element: JsonMember, giving JsonViewMember).
  template <class Element>
  class Iterator;
  using ItemIterator = Iterator<JsonValue>;
  using MemberIterator = Iterator<JsonMember>;
  template <class It>
  struct Range {
    It first;
    It last;
    It begin() const { return first; }
    It end() const { return last; }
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

  // The document this view reads, or nullptr for a tree value, and which node of it.
  const JsonDocument* document() const { return document_; }
  std::size_t node() const { return node_; }

 private:
  friend class JsonDocument;
  JsonView(const JsonDocument* document, std::size_t node) : document_(document), node_(node) {}
  template <class Element>
  Range<Iterator<Element>> range() const;

  const JsonValue* value_ = nullptr;
  const JsonDocument* document_ = nullptr;
  std::size_t node_ = 0;
};

struct JsonViewMember {
  std::string_view key;
  JsonView value;
};

template <class Element>
class JsonView::Iterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = std::conditional_t<std::is_same_v<Element, JsonValue>, JsonView, JsonViewMember>;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = value_type;

  Iterator() = default;
  value_type operator*() const;
  Iterator& operator++();
  Iterator operator++(int) {
    Iterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const Iterator& other) const { return tree_ == other.tree_ && node_ == other.node_; }

 private:
  friend class JsonView;
  const Element* tree_ = nullptr;
  const JsonDocument* document_ = nullptr;
  std::size_t node_ = 0;
};

class JsonDocument : public std::enable_shared_from_this<JsonDocument> {
 public:
  // Chunks sized for a text of that many bytes: a small text takes a small document.
  explicit JsonDocument(std::size_t text_bytes);
  JsonDocument(const JsonDocument&) = delete;
  JsonDocument& operator=(const JsonDocument&) = delete;

  JsonView root() const { return JsonView(this, 0); }
  // The memory the document holds (its chunks), for measures.
  std::size_t memory_bytes() const;

 private:
  friend class JsonView;
  friend class DocumentBuilder;

  std::uint64_t node(std::size_t index) const {
    return node_chunks_[index >> node_chunk_bits_][index & node_mask_];
  }
  void set_node(std::size_t index, std::uint64_t value) {
    node_chunks_[index >> node_chunk_bits_][index & node_mask_] = value;
  }
  // The node after the value at `index` and everything it holds.
  std::size_t next(std::size_t index) const;
  std::size_t push_node(std::uint64_t value);
  // Stores a text and returns the reference kept in its node.
  std::uint64_t store_text(std::string_view text);
  std::string_view text(std::uint64_t reference) const;

  // Every node chunk holds 2^node_chunk_bits_ nodes.
  unsigned node_chunk_bits_;
  std::size_t node_mask_;
  std::size_t text_chunk_bytes_;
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
std::shared_ptr<const JsonDocument> parse_json_document(std::string_view text,
                                                        JsonParseError* error = nullptr);

// Writes the value as JsonWriter::value writes the same value as a tree.
void write_json_value(JsonWriter& writer, JsonView value);

}  // namespace corvanthel::http
