/*
 * Turns a JSON text into one flat run of tagged 64-bit nodes and reads it back by node index.
 * Parser events reach DocumentBuilder, which appends nodes and copies texts into chunks owned by
 * the JsonDocument. A JsonView then decodes those nodes on demand, or forwards to a JsonValue when
 * it was made from a tree. A container's node goes in before its contents and gets its length only
 * when the container closes, so a document can be walked only after a complete parse.
 */
#include "corvanthel/http/json_document.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>

#include "corvanthel/http/json_sax.hpp"

namespace corvanthel::http {
namespace {

// A node: its tag in the top 4 bits, 60 bits of payload below.
enum Tag : std::uint64_t {
  NULL_TAG = 0,
  FALSE_TAG,
  TRUE_TAG,
  SMALL_INTEGER_TAG,  // payload: the integer, 60-bit two's complement
  // The node that follows is raw bits without a tag, here and for NUMBER_TAG. Code that walks
  // nodes must step over it with next() and not pass it to tag_of.
  INTEGER_TAG,        // the next node: the integer
  NUMBER_TAG,         // the next node: the double's bits
  STRING_TAG,         // payload: the text's reference
  ARRAY_TAG,          // payload: the number of nodes of the array, itself included
  OBJECT_TAG,         // payload: the number of nodes of the object, itself included
};

constexpr unsigned PAYLOAD_BITS = 60;
constexpr std::uint64_t PAYLOAD_MASK = (std::uint64_t{1} << PAYLOAD_BITS) - 1;
// 2^59: payloads hold integers from -2^59 to 2^59 - 1, the others take two nodes.
constexpr std::int64_t SMALL_INTEGER_LIMIT = std::int64_t{1} << (PAYLOAD_BITS - 1);

// The mask keeps the sign bits of a negative integer out of the tag: -1 becomes sixty one-bits
// below the tag.
constexpr std::uint64_t make_node(Tag tag, std::uint64_t payload) {
  return (static_cast<std::uint64_t>(tag) << PAYLOAD_BITS) | (payload & PAYLOAD_MASK);
}
constexpr Tag tag_of(std::uint64_t node) { return static_cast<Tag>(node >> PAYLOAD_BITS); }
constexpr std::uint64_t payload_of(std::uint64_t node) { return node & PAYLOAD_MASK; }

[[noreturn]] void wrong_kind(const char* wanted) {
  throw std::logic_error(std::string("a JSON value read as ") + wanted + " is not one");
}

}  // namespace

// ---- the document -------------------------------------------------------------

// A value takes at least about two bytes of text (itself and a separator): a
// text of n bytes holds about n / 2 nodes at most. Chunks grow no larger than
// 2^16 nodes (512 KiB) and 1 MiB of texts.
JsonDocument::JsonDocument(std::size_t text_bytes)
    : node_chunk_bits_(std::clamp(static_cast<unsigned>(std::bit_width(text_bytes / 2 + 1)), 4u, 16u)),
      node_mask_((std::size_t{1} << node_chunk_bits_) - 1),
      text_chunk_bytes_(std::clamp<std::size_t>(text_bytes + 16, 64, std::size_t{1} << 20)) {}

// The index must be that of a tagged node. A container is skipped in one step, whatever it holds;
// an empty one counts only itself, so its payload of 1 leads to index + 1.
std::size_t JsonDocument::next(std::size_t index) const {
  const std::uint64_t value = node(index);
  switch (tag_of(value)) {
    case INTEGER_TAG:
    case NUMBER_TAG:
      return index + 2;
    case ARRAY_TAG:
    case OBJECT_TAG:
      return index + payload_of(value);
    default:
      return index + 1;
  }
}

std::size_t JsonDocument::push_node(std::uint64_t value) {
  // True when the last chunk is full, or none exists yet. With 16 nodes a chunk (4 bits), node 16
  // gives 16 >> 4 = 1, equal to the one chunk held, so a second is added before set_node writes
  // there.
  if ((node_count_ >> node_chunk_bits_) == node_chunks_.size()) {
    node_chunks_.push_back(std::make_unique_for_overwrite<std::uint64_t[]>(node_mask_ + 1));
  }
  set_node(node_count_, value);
  return node_count_++;
}

// A text reference: the chunk's number above 32 bits, the offset of the text's
// 4-byte length in the chunk below. A text longer than a chunk gets one of its own.
std::uint64_t JsonDocument::store_text(std::string_view text) {
  // The length is stored in 4 bytes, so a longer text could not be read back.
  if (text.size() > UINT32_MAX) throw std::length_error("a JSON text over 4 GiB");
  const std::size_t needed = sizeof(std::uint32_t) + text.size();
  // Only the last chunk is tried; room left in earlier ones stays unused. Growing the vector moves
  // the chunk owners but not their bytes, so views of texts already stored stay valid.
  if (text_chunks_.empty() || text_chunks_.back().capacity - text_chunks_.back().used < needed) {
    const std::size_t capacity = std::max(text_chunk_bytes_, needed);
    text_chunks_.push_back(TextChunk{std::make_unique_for_overwrite<char[]>(capacity), capacity, 0});
  }
  TextChunk& chunk = text_chunks_.back();
  // The offset fits in 32 bits: a chunk above the usual size is made to measure for one text,
  // which starts at 0. A text at offset 20 of the second chunk gets (1 << 32) | 20.
  const std::uint64_t reference = (static_cast<std::uint64_t>(text_chunks_.size() - 1) << 32) | chunk.used;
  const auto length = static_cast<std::uint32_t>(text.size());
  // Copied bytewise because texts are packed without padding: after "abc" (4 + 3 bytes) the next
  // length starts at offset 7, unaligned for a 32-bit read.
  std::memcpy(chunk.bytes.get() + chunk.used, &length, sizeof length);
  // An empty view may have a null data(), which memcpy must not be given even for zero bytes.
  if (!text.empty()) std::memcpy(chunk.bytes.get() + chunk.used + sizeof length, text.data(), text.size());
  chunk.used += needed;
  return reference;
}

// The result points into the chunk, so it lives as long as the document.
std::string_view JsonDocument::text(std::uint64_t reference) const {
  const TextChunk& chunk = text_chunks_[reference >> 32];
  const char* at = chunk.bytes.get() + (reference & UINT32_MAX);
  std::uint32_t length = 0;
  std::memcpy(&length, at, sizeof length);
  return {at + sizeof length, length};
}

// Counts the chunks at full capacity, used or not, and leaves out the vectors that hold them.
std::size_t JsonDocument::memory_bytes() const {
  std::size_t bytes = node_chunks_.size() * (node_mask_ + 1) * sizeof(std::uint64_t);
  for (const TextChunk& chunk : text_chunks_) bytes += chunk.capacity;
  return bytes;
}

// Fills a document from the parser's events.
class DocumentBuilder : public detail::JsonEvents<DocumentBuilder> {
 public:
  explicit DocumentBuilder(JsonDocument& document) : document_(document) {}

  bool scalar(std::nullptr_t) { return push(make_node(NULL_TAG, 0)); }
  bool scalar(bool value) { return push(make_node(value ? TRUE_TAG : FALSE_TAG, 0)); }
  bool scalar(std::int64_t value) {
    if (value >= -SMALL_INTEGER_LIMIT && value < SMALL_INTEGER_LIMIT) {
      return push(make_node(SMALL_INTEGER_TAG, static_cast<std::uint64_t>(value)));
    }
    // The pair must be pushed back to back, since as_integer reads the node at node_ + 1. The two
    // may fall in different chunks, which is why reads go through node().
    push(make_node(INTEGER_TAG, 0));
    return push(static_cast<std::uint64_t>(value));
  }
  bool scalar(double value) {
    push(make_node(NUMBER_TAG, 0));
    return push(std::bit_cast<std::uint64_t>(value));
  }
  bool text(std::string& value) { return push(make_node(STRING_TAG, document_.store_text(value))); }
  // Keys are stored as ordinary string nodes, so the member iterator can read them with as_string.
  bool member_key(std::string& name) { return text(name); }
  bool begin_container(bool is_object) {
    // The payload stays 0 until end_container; open_ remembers which node to patch, innermost
    // container last.
    open_.push_back(document_.push_node(make_node(is_object ? OBJECT_TAG : ARRAY_TAG, 0)));
    return true;
  }
  bool end_container() {
    const std::size_t start = open_.back();
    open_.pop_back();
    const Tag tag = tag_of(document_.node(start));
    // For {"a":[]} the object is node 0, the key node 1 and the array node 2. The array closes
    // with 3 - 2 = 1, then the object with 3 - 0 = 3.
    document_.set_node(start, make_node(tag, document_.node_count_ - start));
    return true;
  }
  // JsonEvents asks this before opening a container, so 512 may be open at once and the next one
  // is refused.
  std::size_t depth() const { return open_.size(); }

 private:
  bool push(std::uint64_t value) {
    document_.push_node(value);
    return true;
  }
  JsonDocument& document_;
  std::vector<std::size_t> open_;
};

std::shared_ptr<const JsonDocument> parse_json_document(std::string_view text, JsonParseError* error) {
  auto document = std::make_shared<JsonDocument>(text.size());
  DocumentBuilder builder(*document);
  // A refused text may leave containers with payload 0, on which next() would not advance, so the
  // partial document is dropped here.
  if (!detail::run_json_events(text, builder, error)) return nullptr;
  return document;
}

// ---- views --------------------------------------------------------------------

JsonView::Kind JsonView::kind() const {
  // A non-null value_ marks a view of a tree; document_ is then null and must not be touched. The
  // accessors below branch the same way.
  if (value_ != nullptr) return value_->kind();
  switch (tag_of(document_->node(node_))) {
    case NULL_TAG:
      return Kind::Null;
    case FALSE_TAG:
    case TRUE_TAG:
      return Kind::Boolean;
    case SMALL_INTEGER_TAG:
    case INTEGER_TAG:
      return Kind::Integer;
    case NUMBER_TAG:
      return Kind::Number;
    case STRING_TAG:
      return Kind::String;
    case ARRAY_TAG:
      return Kind::Array;
    case OBJECT_TAG:
      return Kind::Object;
  }
  return Kind::Null;
}

bool JsonView::as_boolean() const {
  if (value_ != nullptr) return value_->as_boolean();
  const Tag tag = tag_of(document_->node(node_));
  if (tag != TRUE_TAG && tag != FALSE_TAG) wrong_kind("a boolean");
  return tag == TRUE_TAG;
}

std::int64_t JsonView::as_integer() const {
  if (value_ != nullptr) return value_->as_integer();
  const std::uint64_t value = document_->node(node_);
  // Shifting left by 4 drops the tag and puts payload bit 59 in the sign position; the signed
  // shift back copies it down. The sixty one-bits of -1 thus read as -1 again.
  if (tag_of(value) == SMALL_INTEGER_TAG) {
    // Sign extension of the 60-bit payload.
    return static_cast<std::int64_t>(value << (64 - PAYLOAD_BITS)) >> (64 - PAYLOAD_BITS);
  }
  if (tag_of(value) != INTEGER_TAG) wrong_kind("an integer");
  return static_cast<std::int64_t>(document_->node(node_ + 1));
}

double JsonView::as_number() const {
  if (value_ != nullptr) return value_->as_number();
  // Integers are not converted: a document's 1 throws here, while 1.0 is read.
  if (tag_of(document_->node(node_)) != NUMBER_TAG) wrong_kind("a number");
  return std::bit_cast<double>(document_->node(node_ + 1));
}

std::string_view JsonView::as_string() const {
  if (value_ != nullptr) return value_->as_string();
  const std::uint64_t value = document_->node(node_);
  if (tag_of(value) != STRING_TAG) wrong_kind("a text");
  return document_->text(payload_of(value));
}

template <class Element>
JsonView::Range<JsonView::Iterator<Element>> JsonView::range() const {
  constexpr bool is_object = std::is_same_v<Element, JsonMember>;
  Iterator<Element> first;
  Iterator<Element> last;
  if (value_ != nullptr) {
    // The return type is spelled out as a reference: a copied vector would die at the end of this
    // statement and leave the iterators dangling.
    const std::vector<Element>& elements = [this]() -> const std::vector<Element>& {
      if constexpr (is_object) {
        return value_->as_object();
      } else {
        return value_->as_array();
      }
    }();
    first.tree_ = elements.data();
    last.tree_ = elements.data() + elements.size();
  } else {
    const std::uint64_t value = document_->node(node_);
    if (tag_of(value) != (is_object ? OBJECT_TAG : ARRAY_TAG))
      wrong_kind(is_object ? "an object" : "an array");
    first.document_ = last.document_ = document_;
    first.node_ = node_ + 1;
    // The payload counts the container's own node, so this is one past its contents. An array at
    // node 5 with payload 4 spans nodes 6 to 8, and last is 9; an empty one gives first equal to
    // last.
    last.node_ = node_ + payload_of(value);
  }
  return {first, last};
}

JsonView::Range<JsonView::ItemIterator> JsonView::items() const { return range<JsonValue>(); }
JsonView::Range<JsonView::MemberIterator> JsonView::members() const { return range<JsonMember>(); }

std::size_t JsonView::size() const {
  if (is_object()) {
    const auto range = members();
    return static_cast<std::size_t>(std::distance(range.begin(), range.end()));
  }
  // Anything but an object is taken as an array, so a scalar throws from items(). Each call walks
  // all the elements; keep the result rather than calling it in a loop.
  const auto range = items();
  return static_cast<std::size_t>(std::distance(range.begin(), range.end()));
}

std::optional<JsonView> JsonView::find(std::string_view key) const {
  if (!is_object()) return std::nullopt;
  if (value_ != nullptr) {
    const JsonValue* found = value_->find(key);
    if (found == nullptr) return std::nullopt;
    return JsonView(*found);
  }
  std::optional<JsonView> found;
  // The walk goes on after a match so that a repeated key yields its last value: {"a":1,"a":2}
  // gives 2 for "a".
  for (const JsonViewMember member : members()) {
    if (member.key == key) found = member.value;
  }
  return found;
}

JsonValue JsonView::to_value() const {
  // Copying a JsonValue copies its shared_ptr, so an array or object shares its contents with the
  // source. The document branch below builds new ones.
  if (value_ != nullptr) return *value_;
  switch (kind()) {
    case Kind::Null:
      return JsonValue();
    case Kind::Boolean:
      return JsonValue(as_boolean());
    case Kind::Integer:
      return JsonValue(as_integer());
    case Kind::Number:
      return JsonValue(as_number());
    case Kind::String:
      return JsonValue(as_string());
    case Kind::Array: {
      JsonArray items;
      // Recursion goes as deep as the value is nested, which the parser bounds for documents. The
      // local vector hides the method of the same name, hence this->.
      for (const JsonView item : this->items()) items.push_back(item.to_value());
      return JsonValue(std::move(items));
    }
    case Kind::Object: {
      JsonObject members;
      for (const JsonViewMember member : this->members()) {
        members.emplace_back(std::string(member.key), member.value.to_value());
      }
      return JsonValue(std::move(members));
    }
  }
  return JsonValue();
}

template <class Element>
auto JsonView::Iterator<Element>::operator*() const -> value_type {
  if constexpr (std::is_same_v<Element, JsonValue>) {
    if (tree_ != nullptr) return JsonView(*tree_);
    return JsonView(document_, node_);
  } else {
    if (tree_ != nullptr) return JsonViewMember{tree_->first, JsonView(tree_->second)};
    // A key takes exactly one node, so its value starts at node_ + 1. The member is built afresh
    // on each call and returned by value.
    return JsonViewMember{JsonView(document_, node_).as_string(), JsonView(document_, node_ + 1)};
  }
}

// A member is its key's node, then its value.
template <class Element>
JsonView::Iterator<Element>& JsonView::Iterator<Element>::operator++() {
  if (tree_ != nullptr) {
    ++tree_;
  } else {
    // For a member, stepping past the value at node_ + 1 lands on the next key; an item is itself
    // the value to step past.
    node_ = document_->next(std::is_same_v<Element, JsonMember> ? node_ + 1 : node_);
  }
  return *this;
}

// The iterator's operators are defined only in this source file, so both forms are instantiated
// here for the code that includes the header.
template class JsonView::Iterator<JsonValue>;
template class JsonView::Iterator<JsonMember>;

void write_json_value(JsonWriter& writer, JsonView value) {
  switch (value.kind()) {
    case JsonView::Kind::Null:
      writer.null();
      return;
    case JsonView::Kind::Boolean:
      writer.boolean(value.as_boolean());
      return;
    case JsonView::Kind::Integer:
      writer.integer(value.as_integer());
      return;
    case JsonView::Kind::Number:
      writer.number(value.as_number());
      return;
    case JsonView::Kind::String:
      writer.string(value.as_string());
      return;
    case JsonView::Kind::Array:
      writer.begin_array();
      for (const JsonView item : value.items()) write_json_value(writer, item);
      writer.end_array();
      return;
    case JsonView::Kind::Object:
      writer.begin_object();
      // Repeated keys are all written, in the order given, although find() returns only the last.
      for (const JsonViewMember member : value.members()) {
        writer.key(member.key);
        write_json_value(writer, member.value);
      }
      writer.end_object();
      return;
  }
}

}  // namespace corvanthel::http
