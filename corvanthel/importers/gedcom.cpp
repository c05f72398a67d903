/*
 * Reads GEDCOM text into trees of nodes, writes such trees back as lines, and turns date, age,
 * name and place values into domain values. decode_gedcom yields UTF-8, parse_gedcom builds the
 * records from it, and serialize_nodes walks records back into numbered lines, splitting values
 * over CONT and CONC. A node keeps its tag, xref and value packed together in a PackedText and its
 * sub-lines in a GedcomNodeList. Nesting can be deep, so copying, comparing, destroying and
 * writing trees use explicit stacks instead of recursion. The date parsers report what they had to
 * give up as a warning beside the result.
 */
#include "corvanthel/importers/gedcom.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "corvanthel/support/code_points.hpp"

namespace corvanthel::importers::gedcom {

namespace models = corvanthel::domain::models;
using support::decode_at;
using support::is_space;

// ---------------------------------------------------------------------------
// PackedText
//
// The tags of the GEDCOM standard (and a common extension) are not stored but
// named by their index in STANDARD_TAGS, so that the inline bytes go to the
// xref and the value.
// Inline layout (the common case, bytes_[15] < 0x80):
//   bytes_[0..12]  stored tag (none for a standard one), xref and value
//   bytes_[13]     0x80 | index of a standard tag, or the stored tag's length
//   bytes_[14]     xref length, with 0x80 set when there is an xref
//   bytes_[15]     value length (0..13)
// Heap layout (bytes_[15] == 0xFF):
//   bytes_[0..7]   pointer to the block
//   bytes_[8..11]  value length
//   bytes_[12]     0x80 | index of a standard tag, or 0
//   bytes_[13]     bit 0: there is an xref; bit 1: the block has a header
//   bytes_[14]     log2 of the block's capacity, or 0 when it is the exact size
// The block holds the value alone for a standard tag without xref (nearly
// every long line); otherwise a header of two 32-bit lengths (stored tag,
// xref) and then the stored tag, the xref and the value. The exact size is
// used when a node is built, a power of two once a value grows, so that a
// note of a million CONC lines is appended in linear time.

namespace {

constexpr std::size_t INLINE_CAPACITY = 13;
constexpr std::size_t HEADER_BYTES = 8;
constexpr unsigned char HEAP_MARK = 0xFF;
// Serves as flag and mask. Since it is set in every standard tag's code, even index 0 gives 0x80,
// and a plain 0 is free to mean "not a standard tag".
constexpr unsigned char KNOWN = 0x80;

// Sorted, at most 127 entries.
constexpr std::string_view STANDARD_TAGS[] = {
    "ABBR", "ADDR", "ADOP", "ADR1", "ADR2", "AGE", "AGNC", "ALIA", "ANUL", "ASSO", "AUTH",
    "BAPM", "BARM", "BASM", "BIRT", "BLES", "BURI", "CALN", "CAST", "CAUS", "CENS", "CHAN",
    "CHAR", "CHIL", "CHR", "CHRA", "CITY", "CONF", "COPR", "CORP", "CREM", "CTRY", "DATA",
    "DATE", "DEAT", "DEST", "DIV", "DIVF", "DSCR", "EDUC", "EMAIL", "EMIG", "ENGA", "EVEN",
    "FACT", "FAM", "FAMC", "FAMF", "FAMS", "FAX", "FILE", "FORM", "GEDC", "GIVN", "GRAD",
    "HEAD", "HUSB", "IDNO", "IMMI", "INDI", "LANG", "LATI", "LONG", "MAP", "MARB", "MARC",
    "MARL", "MARR", "MARS", "MEDI", "NAME", "NATI", "NATU", "NCHI", "NICK", "NOTE", "NPFX",
    "NSFX", "OBJE", "OCCU", "ORDN", "PAGE", "PEDI", "PHON", "PLAC", "POST", "PROB", "PROP",
    "PUBL", "QUAY", "REFN", "RELA", "RELI", "REPO", "RESI", "RESN", "RETI", "RIN", "ROLE",
    "SEX", "SOUR", "SPFX", "SSN", "STAE", "STAT", "SUBM", "SUBN", "SURN", "TEXT", "TIME",
    "TITL", "TRLR", "TYPE", "VERS", "WIFE", "WILL", "WWW", "_UID"
};
// The index shares its byte with the KNOWN bit, so it has to fit in the seven bits below.
static_assert(std::size(STANDARD_TAGS) <= 127);

// A tag of at most eight bytes as one big-endian number padded with zeros:
// the numbers sort as the texts do, so the packed table stays sorted.
constexpr std::uint64_t packed_tag(std::string_view tag) {
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < 8; ++i)
    key = (key << 8) | (i < tag.size() ? static_cast<unsigned char>(tag[i]) : 0u);
  return key;
}

struct PackedTags {
  std::uint64_t keys[std::size(STANDARD_TAGS)];
  // Being constexpr, the table is filled at compile time, which lets the static_assert below check
  // its order.
  constexpr PackedTags() : keys() {
    for (std::size_t i = 0; i < std::size(STANDARD_TAGS); ++i) keys[i] = packed_tag(STANDARD_TAGS[i]);
  }
};
constexpr PackedTags PACKED_TAGS;

// Equal neighbours fail too, so a tag entered twice is caught at build time.
constexpr bool strictly_increasing(const PackedTags& tags) {
  for (std::size_t i = 1; i < std::size(tags.keys); ++i)
    if (tags.keys[i - 1] >= tags.keys[i]) return false;
  return true;
}
static_assert(strictly_increasing(PACKED_TAGS), "STANDARD_TAGS must stay sorted");

unsigned char standard_tag_code(std::string_view tag) {
  // The tags of the table have three to five letters, so other lengths are settled without a
  // search. A shorter or longer tag added to the table would not be found until these bounds
  // change.
  if (tag.size() < 3 || tag.size() > 5) return 0;
  const std::uint64_t key = packed_tag(tag);
  const auto* found = std::lower_bound(std::begin(PACKED_TAGS.keys), std::end(PACKED_TAGS.keys), key);
  // lower_bound gives the first key that is not smaller, which for an unknown tag is merely its
  // neighbour, hence the test for equality.
  if (found == std::end(PACKED_TAGS.keys) || *found != key) return 0;
  // "ABBR", at index 0, gives 0x80 and "ADDR", at index 1, gives 0x81.
  return static_cast<unsigned char>(KNOWN | (found - std::begin(PACKED_TAGS.keys)));
}

// Copies bytes instead of casting the pointer, because the byte buffer need not be aligned for T,
// nor hold a T object. put is its counterpart.
template <typename T>
T load(const unsigned char* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

template <typename T>
void put(unsigned char* at, T value) {
  std::memcpy(at, &value, sizeof value);
}

// Lengths are kept in 32 bits. Throwing here stops a longer text from being recorded with a
// truncated length.
std::uint32_t checked_length(std::size_t length) {
  if (length > UINT32_MAX) throw std::length_error("GEDCOM text too long");
  return static_cast<std::uint32_t>(length);
}

char* allocate_text(std::size_t bytes) {
  // malloc(0) may return null, which would look like a lack of memory, so at least one byte is
  // requested. The block must be given back with std::free, as release does.
  void* memory = std::malloc(bytes == 0 ? 1 : bytes);
  if (memory == nullptr) throw std::bad_alloc();
  return static_cast<char*>(memory);
}

}  // namespace

// Sixteen zeros are a valid inline state: an empty stored tag, no xref and an empty value.
GedcomNode::PackedText::PackedText() noexcept { std::memset(bytes_, 0, sizeof bytes_); }

// The default constructor runs first because store ends by releasing the old state, which must be
// readable. Capacity 0 means that the copy takes no slack with it, and a heap text that has become
// short enough goes back inline.
GedcomNode::PackedText::PackedText(const PackedText& other) : PackedText() {
  store(other.known_tag(), other.stored_tag(), other.xref(), other.value(), {}, 0);
}

GedcomNode::PackedText::PackedText(PackedText&& other) noexcept {
  std::memcpy(bytes_, other.bytes_, sizeof bytes_);
  // The bytes may hold an owned pointer. Zeroing the source leaves it empty and keeps its
  // destructor from freeing the block a second time.
  std::memset(other.bytes_, 0, sizeof other.bytes_);
}

GedcomNode::PackedText& GedcomNode::PackedText::operator=(const PackedText& other) {
  if (this != &other) store(other.known_tag(), other.stored_tag(), other.xref(), other.value(), {}, 0);
  return *this;
}

GedcomNode::PackedText& GedcomNode::PackedText::operator=(PackedText&& other) noexcept {
  if (this != &other) {
    release();
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    std::memset(other.bytes_, 0, sizeof other.bytes_);
  }
  return *this;
}

GedcomNode::PackedText::~PackedText() { release(); }

// An inline value has at most 13 bytes, so its length can never be mistaken for the mark 0xFF.
bool GedcomNode::PackedText::on_heap() const noexcept { return bytes_[15] == HEAP_MARK; }

// Leaves the empty inline state behind, so a second call frees nothing.
void GedcomNode::PackedText::release() noexcept {
  if (on_heap()) std::free(load<char*>(bytes_));
  std::memset(bytes_, 0, sizeof bytes_);
}

// Returns the code with its high bit still set, in the form that store expects. An inline stored
// tag's length is at most 13, so it cannot be read as a code.
unsigned char GedcomNode::PackedText::known_tag() const noexcept {
  const unsigned char mark = on_heap() ? bytes_[12] : bytes_[13];
  return (mark & KNOWN) ? mark : 0;
}

std::string_view GedcomNode::PackedText::stored_tag() const noexcept {
  if (on_heap()) {
    // A block without a header has the value at its very start, so there is no tag length to read.
    if ((bytes_[13] & 2) == 0) return {};
    const char* block = load<char*>(bytes_);
    return {block + HEADER_BYTES, load<std::uint32_t>(reinterpret_cast<const unsigned char*>(block))};
  }
  if (bytes_[13] & KNOWN) return {};
  return {reinterpret_cast<const char*>(bytes_), bytes_[13]};
}

// Writes the whole state afresh: stored tag, xref, value followed by `more`,
// on the heap with at least `capacity` bytes when it does not fit inline (or
// when a capacity is asked for). The views may point into this very buffer,
// so the old state is released last.
void GedcomNode::PackedText::store(unsigned char known, std::string_view stored,
                                   std::optional<std::string_view> xref, std::string_view value,
                                   std::string_view more, std::size_t capacity) {
  const std::size_t xref_length = xref ? xref->size() : 0;
  const std::size_t value_length = value.size() + more.size();
  const std::size_t total = stored.size() + xref_length + value_length;
  unsigned char fresh[sizeof bytes_];
  std::memset(fresh, 0, sizeof fresh);
  unsigned char* data;
  // Asking for a capacity forces the heap, even for a text that would fit inline.
  if (total <= INLINE_CAPACITY && capacity == 0) {
    data = fresh;
    fresh[13] = known ? known : static_cast<unsigned char>(stored.size());
    // The flag is separate from the length so that an empty xref (0x80) differs from none (0).
    fresh[14] = static_cast<unsigned char>(xref_length | (xref ? 0x80 : 0));
    fresh[15] = static_cast<unsigned char>(value_length);
  } else {
    const bool header = !stored.empty() || xref.has_value();
    const std::size_t used = (header ? HEADER_BYTES : 0) + total;
    // Checked before allocating, so a text that is too long throws with the old state intact and
    // no block to leak. The single lengths stored below are no larger than this sum.
    checked_length(used);
    // A non-zero capacity must be a power of two that covers the used bytes, since only its
    // logarithm is kept: 32 is recorded as 5. append_value asks for such sizes.
    const std::size_t size = std::max(used, capacity);
    char* block = allocate_text(size);
    data = reinterpret_cast<unsigned char*>(block);
    if (header) {
      put(data, checked_length(stored.size()));
      put(data + 4, checked_length(xref_length));
      data += HEADER_BYTES;
    }
    put(fresh, block);
    put(fresh + 8, checked_length(value_length));
    fresh[12] = known;
    fresh[13] = static_cast<unsigned char>((xref ? 1 : 0) | (header ? 2 : 0));
    fresh[14] = capacity == 0 ? 0 : static_cast<unsigned char>(std::countr_zero(size));
    fresh[15] = HEAP_MARK;
  }
  std::size_t at = 0;
  // Empty parts are skipped because an empty view may hold a null pointer, which memcpy must not
  // be given.
  if (!stored.empty()) std::memcpy(data + at, stored.data(), stored.size());
  at += stored.size();
  if (xref_length) std::memcpy(data + at, xref->data(), xref_length);
  at += xref_length;
  if (!value.empty()) std::memcpy(data + at, value.data(), value.size());
  at += value.size();
  if (!more.empty()) std::memcpy(data + at, more.data(), more.size());
  release();
  std::memcpy(bytes_, fresh, sizeof bytes_);
}

void GedcomNode::PackedText::assign(std::string_view tag, std::optional<std::string_view> xref,
                                    std::string_view value) {
  // The lookup is exact, so "name" in small letters is stored as text while "NAME" becomes a code
  // that takes no room among the inline bytes.
  const unsigned char known = standard_tag_code(tag);
  store(known, known ? std::string_view() : tag, xref, value, {}, 0);
}

// The value is the last part in both layouts, so new text goes directly behind the used bytes and
// nothing has to shift. Only when the room runs out is the whole state written again by store.
void GedcomNode::PackedText::append_value(std::string_view more) {
  if (more.empty()) return;
  const std::string_view stored = stored_tag();
  const std::optional<std::string_view> old_xref = xref();
  const std::string_view old_value = value();
  const std::size_t used = stored.size() + (old_xref ? old_xref->size() : 0) + old_value.size();
  const std::size_t total = used + more.size();
  if (!on_heap()) {
    if (total <= INLINE_CAPACITY) {
      // memmove, because the added text may be a view into this same buffer.
      std::memmove(bytes_ + used, more.data(), more.size());
      bytes_[15] = static_cast<unsigned char>(bytes_[15] + more.size());
      return;
    }
  } else {
    const std::size_t header = (bytes_[13] & 2) ? HEADER_BYTES : 0;
    const unsigned log2 = bytes_[14];
    // A block of exact size has no slack, so the first append to it finds no room and moves the
    // text to a block with a power-of-two capacity.
    const std::size_t capacity = log2 == 0 ? header + used : (std::size_t{1} << log2);
    if (header + total <= capacity) {
      char* block = load<char*>(bytes_);
      std::memmove(block + header + used, more.data(), more.size());
      put(bytes_ + 8, checked_length(old_value.size() + more.size()));
      return;
    }
  }
  checked_length(total + HEADER_BYTES);
  // Header bytes are counted even when no header is needed: a total of 20 asks for 32 bytes and a
  // total of 30 asks for 64. Outgrowing a power-of-two block at least doubles it, which keeps the
  // copying linear over many appends.
  store(known_tag(), stored, old_xref, old_value, more,
        std::bit_ceil(std::max<std::size_t>(total + HEADER_BYTES, 32)));
}

// For a standard tag the view points into the static table; otherwise it points into this object
// or its block. Such a view, like those of xref and value, must not be used after the text changes
// or the node moves.
std::string_view GedcomNode::PackedText::tag() const noexcept {
  if (const unsigned char known = known_tag()) return STANDARD_TAGS[known & 0x7F];
  return stored_tag();
}

std::optional<std::string_view> GedcomNode::PackedText::xref() const noexcept {
  if (on_heap()) {
    if ((bytes_[13] & 1) == 0) return std::nullopt;
    const char* block = load<char*>(bytes_);
    const auto* header = reinterpret_cast<const unsigned char*>(block);
    // The xref follows the stored tag, so its offset is the 8 header bytes plus the tag's length;
    // its own length is the second number of the header.
    return std::string_view(block + HEADER_BYTES + load<std::uint32_t>(header),
                            load<std::uint32_t>(header + 4));
  }
  if ((bytes_[14] & 0x80) == 0) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes_) + stored_tag().size(),
                          bytes_[14] & 0x7F);
}

std::string_view GedcomNode::PackedText::value() const noexcept {
  if (on_heap()) {
    const char* block = load<char*>(bytes_);
    std::size_t offset = 0;
    if (bytes_[13] & 2) {
      const auto* header = reinterpret_cast<const unsigned char*>(block);
      offset = HEADER_BYTES + load<std::uint32_t>(header) + load<std::uint32_t>(header + 4);
    }
    return {block + offset, load<std::uint32_t>(bytes_ + 8)};
  }
  // The low seven bits are the xref's length. They are 0 when there is none, so the sum holds in
  // both cases.
  const std::size_t offset = stored_tag().size() + (bytes_[14] & 0x7F);
  return {reinterpret_cast<const char*>(bytes_) + offset, bytes_[15]};
}

// ---------------------------------------------------------------------------
// GedcomNodeList

// Three million lines of a 50 MiB file: every byte of a node counts.
static_assert(sizeof(GedcomNode) == 32);

namespace {

GedcomNode* allocate_nodes(std::size_t count) {
  // A list keeps its size and capacity in 32 bits. The memory returned is raw: nodes have to be
  // constructed in it with placement new before use.
  if (count > UINT32_MAX) throw std::length_error("too many GEDCOM sub-lines");
  void* memory = std::malloc(count * sizeof(GedcomNode));
  if (memory == nullptr) throw std::bad_alloc();
  return static_cast<GedcomNode*>(memory);
}

}  // namespace

GedcomNodeList::GedcomNodeList(std::initializer_list<GedcomNode> nodes) {
  // Reserving first means that the copies below cause no reallocation.
  reserve(nodes.size());
  for (const GedcomNode& node : nodes) push_back(node);
}

GedcomNodeList::GedcomNodeList(std::vector<GedcomNode>&& nodes) { adopt_exactly(nodes); }

GedcomNodeList::GedcomNodeList(const GedcomNodeList& other) {
  reserve(other.size_);
  for (const GedcomNode& node : other) push_back(node);
}

GedcomNodeList::GedcomNodeList(GedcomNodeList&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

GedcomNodeList& GedcomNodeList::operator=(const GedcomNodeList& other) {
  if (this != &other) {
    // The copy is complete before this list changes, so a failed allocation leaves it as it was,
    // and a list that hangs below one of our own nodes can be assigned too.
    GedcomNodeList copy(other);
    *this = std::move(copy);
  }
  return *this;
}

GedcomNodeList& GedcomNodeList::operator=(GedcomNodeList&& other) noexcept {
  if (this != &other) {
    // `other` may belong to one of our own nodes: take it before letting go.
    GedcomNodeList taken;
    taken.data_ = std::exchange(other.data_, nullptr);
    taken.size_ = std::exchange(other.size_, 0);
    taken.capacity_ = std::exchange(other.capacity_, 0);
    // clear ends the nodes but keeps their memory, which is freed separately.
    clear();
    std::free(data_);
    data_ = std::exchange(taken.data_, nullptr);
    size_ = std::exchange(taken.size_, 0);
    capacity_ = std::exchange(taken.capacity_, 0);
  }
  return *this;
}

GedcomNodeList::~GedcomNodeList() {
  clear();
  std::free(data_);
}

// Never shrinks. When it grows, the nodes move to new memory, so pointers to them, iterators and
// views of their inline text become invalid.
void GedcomNodeList::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  GedcomNode* fresh = allocate_nodes(capacity);
  for (std::uint32_t i = 0; i < size_; ++i) {
    // The memory comes from malloc, so each node is constructed at its new place and destroyed by
    // hand at the old one. Moving a node cannot throw, so the transfer is not left half done.
    new (fresh + i) GedcomNode(std::move(data_[i]));
    data_[i].~GedcomNode();
  }
  std::free(data_);
  data_ = fresh;
  capacity_ = static_cast<std::uint32_t>(capacity);
}

void GedcomNodeList::grow_for(std::size_t size) {
  if (size <= capacity_) return;
  // Doubles from a minimum of 4 (4, 8, 16 and so on), which keeps repeated push_back linear
  // overall.
  reserve(std::max<std::size_t>({size, std::size_t{capacity_} * 2, 4}));
}

void GedcomNodeList::push_back(const GedcomNode& node) {
  // Copied before anything moves, so the argument may be a node of this very list.
  GedcomNode copy(node);
  push_back(std::move(copy));
}

void GedcomNodeList::push_back(GedcomNode&& node) {
  if (size_ == capacity_) {
    GedcomNode taken(std::move(node));  // `node` may live in this very list
    grow_for(std::size_t{size_} + 1);
    new (data_ + size_) GedcomNode(std::move(taken));
  } else {
    new (data_ + size_) GedcomNode(std::move(node));
  }
  // Counted only after construction, so the list does not claim a slot that holds no node.
  ++size_;
}

// The list must not be empty: the index is computed without a check.
void GedcomNodeList::pop_back() noexcept {
  data_[size_ - 1].~GedcomNode();
  --size_;
}

GedcomNodeList::iterator GedcomNodeList::insert(const_iterator position, GedcomNode node) {
  // Kept as an index because push_back may reallocate and leave the iterator dangling.
  const std::size_t index = static_cast<std::size_t>(position - data_);
  push_back(std::move(node));
  // The new node is turned from the end into its place: inserting x at 1 in a, b, c goes through
  // a, b, c, x to a, x, b, c.
  std::rotate(data_ + index, data_ + size_ - 1, data_ + size_);
  return data_ + index;
}

GedcomNodeList::iterator GedcomNodeList::erase(const_iterator position) {
  return erase(position, position + 1);
}

GedcomNodeList::iterator GedcomNodeList::erase(const_iterator first, const_iterator last) {
  const std::size_t from = static_cast<std::size_t>(first - data_);
  const std::size_t to = static_cast<std::size_t>(last - data_);
  if (from == to) return data_ + from;
  // Later nodes are moved down over the erased ones and the leftover tail is destroyed. Erasing
  // positions 1 and 2 of five moves nodes 3 and 4 to 1 and 2, then destroys slots 3 and 4.
  std::move(data_ + to, data_ + size_, data_ + from);
  const std::size_t removed = to - from;
  for (std::size_t i = size_ - removed; i < size_; ++i) data_[i].~GedcomNode();
  size_ = static_cast<std::uint32_t>(size_ - removed);
  return data_ + from;
}

void GedcomNodeList::clear() noexcept {
  for (std::uint32_t i = 0; i < size_; ++i) data_[i].~GedcomNode();
  size_ = 0;
}

// Takes over the nodes in an allocation of exactly their number, so size and capacity end up
// equal. The vector comes back empty but keeps its own buffer, which parse_gedcom fills again for
// later nodes.
void GedcomNodeList::adopt_exactly(std::vector<GedcomNode>& nodes) {
  clear();
  std::free(data_);
  // Reset before the allocation below, which may throw: the list is then empty and valid instead
  // of pointing to freed memory.
  data_ = nullptr;
  capacity_ = 0;
  if (nodes.empty()) return;
  data_ = allocate_nodes(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) new (data_ + i) GedcomNode(std::move(nodes[i]));
  size_ = capacity_ = static_cast<std::uint32_t>(nodes.size());
  nodes.clear();
}

// The order of the nodes counts. Comparing two nodes walks their sub-trees without recursion.
bool operator==(const GedcomNodeList& left, const GedcomNodeList& right) {
  if (left.size() != right.size()) return false;
  for (std::size_t i = 0; i < left.size(); ++i)
    if (!(left[i] == right[i])) return false;
  return true;
}

// ---------------------------------------------------------------------------
// GedcomNode

GedcomNode::GedcomNode() noexcept = default;

GedcomNode::GedcomNode(std::string_view tag, std::string_view value,
                       std::optional<std::string_view> xref, GedcomNodeList children)
    : children_(std::move(children)) {
  text_.assign(tag, xref, value);
}

// Copies the text without the children, so that copy_children_from can add them level by level
// with no recursion through the copy constructor.
GedcomNode::GedcomNode(ShallowCopy, const GedcomNode& other) : text_(other.text_) {}

GedcomNode::GedcomNode(const GedcomNode& other) : text_(other.text_) { copy_children_from(other); }

GedcomNode::GedcomNode(GedcomNode&& other) noexcept
    : text_(std::move(other.text_)), children_(std::move(other.children_)) {}

GedcomNode& GedcomNode::operator=(const GedcomNode& other) {
  if (this != &other) {
    // As with lists, the full copy comes first: if it throws, this node is unchanged.
    GedcomNode copy(other);
    *this = std::move(copy);
  }
  return *this;
}

GedcomNode& GedcomNode::operator=(GedcomNode&& other) noexcept {
  if (this != &other) {
    // `other` may be a descendant of this node: detach it before letting go.
    PackedText text = std::move(other.text_);
    GedcomNodeList children = std::move(other.children_);
    // Both parts of the other node are held in locals by now, so destroying the old sub-tree
    // cannot take them with it.
    release_children();
    text_ = std::move(text);
    children_ = std::move(children);
  }
  return *this;
}

GedcomNode::~GedcomNode() { release_children(); }

void GedcomNode::release_children() noexcept {
  if (children_.empty()) return;
  // Each list is destroyed only once its nodes have given their own children
  // away, so no destructor ever recurses.
  std::vector<GedcomNodeList> pending;
  pending.push_back(std::move(children_));
  while (!pending.empty()) {
    // Taken out before pop_back because the pushes below may reallocate the vector. At the end of
    // each round the list dies with nodes that are childless by then, so their destructors return
    // at once.
    GedcomNodeList list = std::move(pending.back());
    pending.pop_back();
    for (GedcomNode& node : list)
      if (!node.children_.empty()) pending.push_back(std::move(node.children_));
  }
}

// Copies the tree below a node with a stack of source and target pairs. Each step fills one list
// with shallow copies and queues the children that have sub-lines of their own.
void GedcomNode::copy_children_from(const GedcomNode& other) {
  struct Step {
    const GedcomNode* source;
    GedcomNode* target;
  };
  std::vector<Step> steps{{&other, this}};
  while (!steps.empty()) {
    const Step step = steps.back();
    steps.pop_back();
    const GedcomNodeList& from = step.source->children_;
    GedcomNodeList& to = step.target->children_;
    to.reserve(from.size());  // no reallocation below: the targets stay put
    for (const GedcomNode& child : from) {
      to.push_back(GedcomNode(ShallowCopy{}, child));
      if (!child.children_.empty()) steps.push_back({&child, &to.back()});
    }
  }
}

std::string_view GedcomNode::tag() const noexcept { return text_.tag(); }
// The xref and value passed here are views into the text being replaced. That works because store
// copies them before it releases the old state; set_value and set_xref rely on the same order.
void GedcomNode::set_tag(std::string_view tag) { text_.assign(tag, text_.xref(), text_.value()); }
std::string_view GedcomNode::value() const noexcept { return text_.value(); }
void GedcomNode::set_value(std::string_view value) {
  text_.assign(text_.tag(), text_.xref(), value);
}
void GedcomNode::append_value(std::string_view more) { text_.append_value(more); }
std::optional<std::string_view> GedcomNode::xref() const noexcept { return text_.xref(); }
// Passing nullopt removes the xref, while an empty view keeps one that is empty.
void GedcomNode::set_xref(std::optional<std::string_view> xref) {
  text_.assign(text_.tag(), xref, text_.value());
}

// Looks at direct sub-lines only, in file order, and compares tags exactly, so the caller gives
// them in capitals as parse_gedcom stores them.
const GedcomNode* GedcomNode::first(std::string_view tag) const noexcept {
  for (const GedcomNode& child : children_)
    if (child.tag() == tag) return &child;
  return nullptr;
}

GedcomNode* GedcomNode::first(std::string_view tag) noexcept {
  for (GedcomNode& child : children_)
    if (child.tag() == tag) return &child;
  return nullptr;
}

// The pointers lead into the list of children and hold only until that list is changed or the node
// is destroyed.
std::vector<const GedcomNode*> GedcomNode::all(std::string_view tag) const {
  std::vector<const GedcomNode*> found;
  for (const GedcomNode& child : children_)
    if (child.tag() == tag) found.push_back(&child);
  return found;
}

std::vector<GedcomNode*> GedcomNode::all(std::string_view tag) {
  std::vector<GedcomNode*> found;
  for (GedcomNode& child : children_)
    if (child.tag() == tag) found.push_back(&child);
  return found;
}

// Tells a missing sub-line (nullopt) from one that is there without a value (an empty view).
std::optional<std::string_view> GedcomNode::value_of(std::string_view tag) const noexcept {
  const GedcomNode* child = first(tag);
  if (child == nullptr) return std::nullopt;
  return child->value();
}

bool operator==(const GedcomNode& left, const GedcomNode& right) {
  std::vector<std::pair<const GedcomNode*, const GedcomNode*>> pending{{&left, &right}};
  while (!pending.empty()) {
    const auto [a, b] = pending.back();
    pending.pop_back();
    if (a->tag() != b->tag() || a->value() != b->value() || a->xref() != b->xref() ||
        a->children_.size() != b->children_.size())
      return false;
    // The sizes were found equal above, so one index serves both lists.
    for (std::size_t i = 0; i < a->children_.size(); ++i)
      pending.emplace_back(&a->children_[i], &b->children_[i]);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Decoding

namespace {

constexpr std::string_view LATIN_1_WARNING =
    "Fichier non UTF-8 : lu en Latin-1, des accents peuvent être altérés.";

// Strict UTF-8: no stray continuation byte, no truncation, no overlong form,
// no encoded surrogate, nothing above U+10FFFF.
bool is_strict_utf8(std::string_view content) {
  const auto* p = reinterpret_cast<const unsigned char*>(content.data());
  const auto* end = p + content.size();
  while (p < end) {
    // Most GEDCOM text is ASCII, so eight bytes are tested at once: a word with none of its top
    // bits set holds no multi-byte character. Otherwise one character is checked below and the
    // fast test is tried again.
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    std::size_t length;
    // Bounds for the second byte, narrowed after four leads: E0 needs at least A0 and F0 at least
    // 90 to exclude overlong forms, ED stops at 9F to exclude surrogates, and F4 stops at 8F to
    // stay within U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < length) return false;
    if (p[1] < low || p[1] > high) return false;
    // From the third byte on the plain continuation range applies; a two-byte sequence skips this
    // loop.
    for (std::size_t i = 2; i < length; ++i)
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    p += length;
  }
  return true;
}

std::string latin_1_to_utf8(std::string_view content) {
  // Every byte from 0x80 up becomes two, so counting them first gives the exact size of the
  // result.
  std::size_t high = 0;
  for (char c : content) high += static_cast<unsigned char>(c) >= 0x80;
  std::string text;
  text.reserve(content.size() + high);
  for (char c : content) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      text.push_back(c);
    } else {
      // Latin-1 bytes are their own code points, so E9 becomes C3 A9 and no input can fail.
      text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return text;
}

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

}  // namespace

DecodedGedcom decode_gedcom(std::string_view content) {
  if (is_strict_utf8(content)) {
    // The mark is dropped so that it does not stand before the level of the first line, where
    // match_line would refuse it.
    if (content.starts_with(BYTE_ORDER_MARK)) content.remove_prefix(BYTE_ORDER_MARK.size());
    return {std::string(content), {}};
  }
  return {latin_1_to_utf8(content), {std::string(LATIN_1_WARNING)}};
}

// Reuses the caller's buffer when the text is already UTF-8, so that a large file is not held
// twice.
DecodedGedcom decode_gedcom(std::string&& content) {
  if (is_strict_utf8(content)) {
    if (std::string_view(content).starts_with(BYTE_ORDER_MARK))
      content.erase(0, BYTE_ORDER_MARK.size());
    return {std::move(content), {}};
  }
  std::string text = latin_1_to_utf8(content);
  // The swap really gives the old text's memory back, which clear() need not do.
  std::string().swap(content);
  return {std::move(text), {std::string(LATIN_1_WARNING)}};
}

// ---------------------------------------------------------------------------
// Reading

namespace {

// Bytes that may start a line boundary: LF, VT, FF, CR, U+001C-U+001E, and the
// lead bytes of U+0085 (C2 85) and U+2028/U+2029 (E2 80 A8/A9).
constexpr bool is_boundary_lead(unsigned char byte) {
  return (byte >= 0x0A && byte <= 0x0D) || (byte >= 0x1C && byte <= 0x1E) || byte == 0xC2 ||
         byte == 0xE2;
}

struct BoundaryTable {
  bool lead[256];
  constexpr BoundaryTable() : lead() {
    for (int b = 0; b < 256; ++b) lead[b] = is_boundary_lead(static_cast<unsigned char>(b));
  }
};
constexpr BoundaryTable BOUNDARIES;

// Length of the line boundary at `at`, or 0 when there is none.
std::size_t boundary_length(std::string_view text, std::size_t at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  // CR LF counts as one boundary; taken as two it would add an empty line and upset the line
  // numbers in messages.
  if (byte == 0x0D) return at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
  if (byte == 0xC2)
    return at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x85 ? 2 : 0;
  if (byte == 0xE2) {
    if (at + 2 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x80) {
      const auto third = static_cast<unsigned char>(text[at + 2]);
      if (third == 0xA8 || third == 0xA9) return 3;
    }
    return 0;
  }
  return 1;
}

// Decimal value of a Unicode decimal digit (category Nd), or -1.
int digit_value(char32_t code_point) {
  if (code_point >= '0' && code_point <= '9') return static_cast<int>(code_point - '0');
  if (code_point < 0x80) return -1;
  // The category test comes first: the Arabic-Indic digit U+0663 passes and gives 3, while the
  // superscript two U+00B2 is not in Nd and gives -1.
  if (u_charType(static_cast<UChar32>(code_point)) != U_DECIMAL_DIGIT_NUMBER) return -1;
  return u_charDigitValue(static_cast<UChar32>(code_point));
}

bool is_tag_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The xref, tag and value are views into the text being read, so they live no longer than it does.
// One object is reused from line to line, which spares allocations for the level.
struct ParsedLine {
  std::string level;      // ASCII decimal, no leading zeros
  bool level_huge = false;  // more than 19 significant digits
  std::uint64_t level_value = 0;
  std::optional<std::string_view> xref;
  std::string_view tag;
  std::string_view value;
};

// Returns the position unchanged when there is no white space there. Callers compare the two
// positions to demand at least one blank.
std::size_t skip_white_space(std::string_view line, std::size_t at) {
  while (at < line.size()) {
    const auto byte = static_cast<unsigned char>(line[at]);
    if (byte < 0x80) {
      if (byte != ' ' && !(byte >= 0x09 && byte <= 0x0D) && !(byte >= 0x1C && byte <= 0x1F)) break;
      ++at;
      continue;
    }
    char32_t code_point;
    const std::size_t length = decode_at(line, at, code_point);
    if (!is_space(code_point)) break;
    at += length;
  }
  return at;
}

// The hand-written equivalent of the line pattern
//   ^\s*(?P<level>\d+)\s+(?:(?P<xref>@[^@]+@)\s+)?(?P<tag>[A-Za-z0-9_]+)(?:\s(?P<value>.*))?$
// No backtracking is ever needed: digits, white space, "@" and tag characters
// are disjoint where the pattern puts them side by side, so every greedy run
// either leads to the match or proves there is none.
bool match_line(std::string_view line, ParsedLine& parsed) {
  std::size_t at = skip_white_space(line, 0);
  std::size_t digits = 0;
  parsed.level.clear();
  parsed.level_value = 0;
  parsed.level_huge = false;
  while (at < line.size()) {
    char32_t code_point;
    const std::size_t length = decode_at(line, at, code_point);
    const int digit = digit_value(code_point);
    if (digit < 0) break;
    // Digits are counted apart from the text of the level, because leading zeros are read but not
    // kept: "007" has three digits and level "7".
    ++digits;
    at += length;
    if (digit == 0 && parsed.level.empty()) continue;
    parsed.level.push_back(static_cast<char>('0' + digit));
  }
  if (digits == 0) return false;
  // Twenty digits could overflow; any such level is deeper than a path can be.
  parsed.level_huge = parsed.level.size() > 19;
  if (!parsed.level_huge)
    for (char c : parsed.level) parsed.level_value = parsed.level_value * 10 + (c - '0');
  // A level made of zeros alone has left no text, so it gets the "0" that an error message would
  // show.
  if (parsed.level.empty()) parsed.level.push_back('0');
  const std::size_t after_level = skip_white_space(line, at);
  if (after_level == at) return false;
  at = after_level;
  parsed.xref.reset();
  if (at < line.size() && line[at] == '@') {
    const std::size_t close = line.find('@', at + 1);
    // Refuses an xref that is not closed, and "@@", which has nothing between its signs.
    if (close == std::string_view::npos || close == at + 1) return false;
    const std::size_t after_xref = skip_white_space(line, close + 1);
    if (after_xref == close + 1) return false;
    // The xref keeps both of its "@" signs.
    parsed.xref = line.substr(at, close + 1 - at);
    at = after_xref;
  }
  const std::size_t tag_start = at;
  while (at < line.size() && is_tag_character(line[at])) ++at;
  if (at == tag_start) return false;
  parsed.tag = line.substr(tag_start, at - tag_start);
  parsed.value = {};
  if (at == line.size()) return true;
  char32_t separator;
  const std::size_t length = decode_at(line, at, separator);
  // Exactly one white-space character separates tag and value, and further ones belong to the
  // value: "1 NOTE" followed by two blanks and "a" has the value " a". Anything else directly
  // after the tag makes the line unreadable.
  if (!is_space(separator)) return false;
  parsed.value = line.substr(at + length);
  return true;
}

bool is_blank_line(std::string_view line) { return skip_white_space(line, 0) == line.size(); }

[[noreturn]] void refuse_unreadable(std::size_t number) {
  throw models::DomainError("Ligne GEDCOM " + std::to_string(number) + " illisible.");
}

[[noreturn]] void refuse_level(std::size_t number, const std::string& level) {
  throw models::DomainError("Ligne GEDCOM " + std::to_string(number) + " : niveau " + level +
                            " inattendu.");
}

}  // namespace

// Keeps the chain of open nodes in path, where path[k] is the open node of level k. A new line
// first closes the nodes at its own level and deeper, then either extends the value of the last
// open node or becomes a new node. Blank lines are skipped; an unreadable line or a level that
// skips a step throws a DomainError.
std::vector<GedcomNode> parse_gedcom(std::string_view text) {
  std::vector<GedcomNode> records;
  std::vector<GedcomNode*> path;
  // staging[k]: the sub-lines read so far of the open node path[k]. They move
  // into an allocation of exactly their number when that node closes, which
  // spares the slack of growing lists across millions of nodes.
  std::vector<std::vector<GedcomNode>> staging;
  auto close_deeper_than = [&](std::size_t depth) {
    // Closes the deepest node first, so a node has received all its sub-lines before it is itself
    // moved into its parent's list.
    while (path.size() > depth) {
      const std::size_t k = path.size() - 1;
      if (!staging[k].empty()) path[k]->children_.adopt_exactly(staging[k]);
      path.pop_back();
    }
  };
  ParsedLine parsed;
  std::string upper_tag;
  std::size_t number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = start;
    std::size_t boundary = 0;
    // Stops at the first confirmed boundary. The last line may have none: boundary is then 0,
    // start becomes the size of the text and the outer loop ends.
    while (end < text.size()) {
      if (BOUNDARIES.lead[static_cast<unsigned char>(text[end])] &&
          (boundary = boundary_length(text, end)) != 0)
        break;
      ++end;
    }
    // Counted before blank lines are skipped, so the number in a message is the line's place in
    // the file, from 1.
    ++number;
    const std::string_view line = text.substr(start, end - start);
    start = end + boundary;
    if (line.empty() || is_blank_line(line)) continue;
    if (!match_line(line, parsed)) refuse_unreadable(number);
    const std::size_t depth = path.size();
    // A line may lie at most one level below the last open node. After a level 1 line the path
    // holds two nodes, so level 2 is accepted and level 3 refused; the first line has to be level
    // 0.
    if (parsed.level_huge || parsed.level_value > depth) refuse_level(number, parsed.level);
    const auto level = static_cast<std::size_t>(parsed.level_value);
    // Must come before the new node is added: the vector of siblings may reallocate, and by now
    // path no longer points to any node in it.
    close_deeper_than(level);
    std::string_view tag = parsed.tag;
    if (std::any_of(tag.begin(), tag.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
      upper_tag.assign(tag);
      for (char& c : upper_tag)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      // The view now points into upper_tag, which the next such line overwrites; the node copies
      // the text, so this does no harm.
      tag = upper_tag;
    }
    // A continuation opens no node. It extends the parent, which is the last open node after the
    // closing above, and a line one level below the continuation is therefore refused. At level 0
    // there is no parent, so the tag is kept as an ordinary record.
    if (level > 0 && tag.size() == 4 && tag.starts_with("CON") && (tag[3] == 'C' || tag[3] == 'T')) {
      GedcomNode* owner = path.back();
      // CONT starts a new text line and CONC goes on with the same one: "a" continued by "b" gives
      // "a", a line feed and "b", or just "ab".
      if (tag[3] == 'T') owner->append_value("\n");
      owner->append_value(parsed.value);
      continue;
    }
    std::vector<GedcomNode>& siblings = level == 0 ? records : staging[level - 1];
    siblings.emplace_back(tag, parsed.value, parsed.xref);
    path.push_back(&siblings.back());
    // Each open node needs a staging vector of its own. Growing the outer vector moves the inner
    // ones but not their buffers, so the pointers in path stay good.
    if (staging.size() < path.size()) staging.emplace_back();
  }
  // The end of the text closes what is still open; without this the last record would lose its
  // sub-lines.
  close_deeper_than(0);
  return records;
}

// ---------------------------------------------------------------------------
// Writing

namespace {

// Splits a value at every line boundary that the reader knows (CR LF counts
// once), so that no separator is ever written inside a line.
std::vector<std::string_view> text_lines(std::string_view value) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < value.size()) {
    std::size_t boundary = 0;
    if (BOUNDARIES.lead[static_cast<unsigned char>(value[at])] &&
        (boundary = boundary_length(value, at)) != 0) {
      lines.push_back(value.substr(start, at - start));
      at += boundary;
      start = at;
    } else {
      ++at;
    }
  }
  lines.push_back(value.substr(start));
  return lines;
}

// Where the next chunk of `line` ends (a byte offset), at most
// MAXIMUM_SERIALIZED_VALUE code points on. The cut goes back to the last place
// where neither neighbour is white space: a CONC line that ended or began with
// a blank would lose it to editors and other programs that trim lines.
std::size_t chunk_end(std::string_view line) {
  std::size_t offsets[MAXIMUM_SERIALIZED_VALUE + 2];
  bool space[MAXIMUM_SERIALIZED_VALUE + 2];
  std::size_t count = 0;
  std::size_t at = 0;
  // Reads one code point past the limit, since the test of a cut at the limit needs the character
  // on each side of it. The arrays have room for this.
  while (at < line.size() && count <= MAXIMUM_SERIALIZED_VALUE) {
    char32_t code_point;
    const std::size_t length = decode_at(line, at, code_point);
    offsets[count] = at;
    space[count] = is_space(code_point);
    ++count;
    at += length;
  }
  if (count <= MAXIMUM_SERIALIZED_VALUE) return line.size();  // the rest fits
  // A cut keeps that many code points, so cut - 1 is the last one kept and cut the first one
  // carried over. With a limit of 3, "ab cd" is cut after "a": cuts at 3 and 2 would each touch
  // the blank.
  for (std::size_t cut = MAXIMUM_SERIALIZED_VALUE; cut >= 1; --cut)
    if (!space[cut - 1] && !space[cut]) return offsets[cut];
  // Without a better place the cut falls at the limit, blank or not, so the caller's loop still
  // moves forward.
  return offsets[MAXIMUM_SERIALIZED_VALUE];
}

std::string_view without_trailing_white_space(std::string_view line) {
  std::size_t at = 0;
  std::size_t last_kept = 0;
  while (at < line.size()) {
    char32_t code_point;
    at += decode_at(line, at, code_point);
    // Remembers the end of the last character that is not white space, so a line of blanks alone
    // becomes empty.
    if (!is_space(code_point)) last_kept = at;
  }
  return line.substr(0, last_kept);
}

bool longer_than_one_line(std::string_view line) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < line.size(); ++count) {
    // Returns at the first character over the limit, so a very long line is not decoded to its end
    // just to be counted.
    if (count == MAXIMUM_SERIALIZED_VALUE) return true;
    char32_t code_point;
    at += decode_at(line, at, code_point);
  }
  return false;
}

// Writes one node without its children. A level 1 NOTE whose value is "ab", a line feed and "cd"
// gives "1 NOTE ab" and "2 CONT cd".
void write_own_lines(const GedcomNode& node, int level, std::vector<std::string>& out) {
  std::string head = std::to_string(level);
  head.push_back(' ');
  if (const auto xref = node.xref(); xref && !xref->empty()) {
    head.append(*xref);
    head.push_back(' ');
  }
  head.append(node.tag());
  // Widened before adding, so that the largest int does not overflow.
  const std::string continuation_level = std::to_string(static_cast<long long>(level) + 1);
  bool first_chunk = true;
  for (std::string_view line : text_lines(node.value())) {
    // The end of a text line that goes on a continuation line is trimmed, as
    // readers of such lines expect; trimming the whole text line rather than
    // its last chunk makes a second writing give the same lines again.
    if (!first_chunk || longer_than_one_line(line)) line = without_trailing_white_space(line);
    bool first_of_line = true;
    // The body runs at least once, so an empty text line is still written, as the bare tag without
    // a blank after it.
    do {
      const std::size_t cut = chunk_end(line);
      const std::string_view chunk = line.substr(0, cut);
      line.remove_prefix(cut);
      if (first_chunk) {
        std::string written = head;
        if (!chunk.empty()) {
          written.push_back(' ');
          written.append(chunk);
        }
        out.push_back(std::move(written));
      } else {
        std::string written = continuation_level;
        // The first piece of a later text line is a CONT, further pieces of any line are CONC.
        // Only the very first piece of the value stands on the node's own line.
        written.append(first_of_line ? " CONT" : " CONC");
        if (!chunk.empty()) {
          written.push_back(' ');
          written.append(chunk);
        }
        out.push_back(std::move(written));
      }
      first_chunk = false;
      first_of_line = false;
    } while (!line.empty());
  }
}

// Writes each node before its sub-lines, in order, with a stack of lists that are partly done. Get
// hides whether the caller holds nodes or pointers to them.
template <typename Get>
std::vector<std::string> serialize_all(std::size_t count, Get get, int level) {
  std::vector<std::string> out;
  struct Frame {
    const GedcomNodeList* list;
    std::size_t next;
    int level;
  };
  std::vector<Frame> stack;
  for (std::size_t i = 0; i < count; ++i) {
    const GedcomNode& node = get(i);
    write_own_lines(node, level, out);
    if (!node.children().empty()) stack.push_back({&node.children(), 0, level + 1});
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.next == frame.list->size()) {
        stack.pop_back();
        continue;
      }
      const GedcomNode& child = (*frame.list)[frame.next++];
      // Copied because the push_back below may move the stack's frames and leave the reference
      // dangling.
      const int child_level = frame.level;
      write_own_lines(child, child_level, out);
      if (!child.children().empty()) stack.push_back({&child.children(), 0, child_level + 1});
    }
  }
  return out;
}

}  // namespace

// The return type is spelled out so that the lambda gives a reference; a deduced one would copy
// the whole sub-tree.
std::vector<std::string> serialize_nodes(std::span<const GedcomNode> nodes, int level) {
  return serialize_all(nodes.size(), [&](std::size_t i) -> const GedcomNode& { return nodes[i]; },
                       level);
}

// The pointers are followed without a check, so none may be null.
std::vector<std::string> serialize_nodes(std::span<const GedcomNode* const> nodes, int level) {
  return serialize_all(nodes.size(), [&](std::size_t i) -> const GedcomNode& { return *nodes[i]; },
                       level);
}

// ---------------------------------------------------------------------------
// Value parsers

namespace {

using models::DateQualifier;
using models::PartialDate;

std::string collapse(std::string_view value) {
  std::string out;
  std::size_t at = 0;
  bool pending_blank = false;
  while (at < value.size()) {
    char32_t code_point;
    const std::size_t length = decode_at(value, at, code_point);
    if (is_space(code_point)) {
      // A blank is only noted here and written when another character follows. That drops blanks
      // at both ends and makes one space of each run inside.
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out.push_back(' ');
      pending_blank = false;
      out.append(value.substr(at, length));
    }
    at += length;
  }
  return out;
}

// Full Unicode upper-casing ("ß" gives "SS", "ſ" gives "S"), with a plain path
// for ASCII, which nearly every DATE and AGE value is.
std::string upper(std::string text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return support::to_upper(text);
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// The date and age parsers work on this form, so they can compare prefixes in capitals and search
// for a single space.
std::string normalised(std::string_view value) { return upper(collapse(value)); }

// The prefixes end with an open bracket, which is closed here around the stripped value.
std::string warning(std::string_view prefix, std::string_view value) {
  std::string text(prefix);
  text += support::strip(value);
  text += ')';
  return text;
}

constexpr std::string_view CALENDAR_WARNING = "date dans un calendrier non pris en charge ignorée (";
constexpr std::string_view JULIAN_WARNING = "date du calendrier julien gardée telle quelle (";
constexpr std::string_view FREE_TEXT_WARNING = "date en texte libre ignorée (";
constexpr std::string_view INTERVAL_WARNING =
    "intervalle inversé ou vide ramené à une année approximative (";
constexpr std::string_view PERIOD_WARNING = "période ramenée à sa première date (";
constexpr std::string_view UNREADABLE_WARNING = "date illisible ignorée (";
constexpr std::string_view DAY_WARNING = "jour impossible ignoré (";
constexpr std::string_view END_BEFORE_START_WARNING =
    "fin de période antérieure au début ignorée (";

// A run of Unicode decimal digits at `at`: its number of digits, its end and
// its value (meaningful for the short runs that the patterns accept).
struct DigitRun {
  std::size_t digits = 0;
  std::size_t end = 0;
  long long value = 0;
};

DigitRun digit_run(std::string_view text, std::size_t at) {
  DigitRun run;
  run.end = at;
  while (run.end < text.size()) {
    char32_t code_point;
    const std::size_t length = decode_at(text, run.end, code_point);
    const int digit = digit_value(code_point);
    if (digit < 0) break;
    // Stops adding after 18 digits, so the value cannot overflow. Counting goes on, and the
    // parsers refuse long runs by their number of digits.
    if (run.digits < 18) run.value = run.value * 10 + digit;
    ++run.digits;
    run.end += length;
  }
  return run;
}

bool is_ascii_capital(char c) { return c >= 'A' && c <= 'Z'; }

std::optional<int> month_number(std::string_view code) {
  for (const MonthCode& month : MONTHS)
    if (month.code == code) return month.number;
  return std::nullopt;
}

std::optional<DateQualifier> prefix_qualifier(std::span<const DatePrefix> table,
                                              std::string_view prefix) {
  for (const DatePrefix& entry : table)
    if (entry.prefix == prefix) return entry.qualifier;
  return std::nullopt;
}

// The day pattern "(?:^|\s)\d{1,2}\s+[A-Z]{3}\s", searched.
bool has_written_day(std::string_view text) {
  std::size_t at = 0;
  bool after_blank = true;  // the start of the text counts as one
  while (at < text.size()) {
    char32_t code_point;
    const std::size_t length = decode_at(text, at, code_point);
    if (after_blank && digit_value(code_point) >= 0) {
      const DigitRun run = digit_run(text, at);
      if (run.digits <= 2) {
        const std::size_t letters = skip_white_space(text, run.end);
        // Needs a character after the three letters, since the pattern ends with white space.
        if (letters > run.end && letters + 3 < text.size() &&
            is_ascii_capital(text[letters]) && is_ascii_capital(text[letters + 1]) &&
            is_ascii_capital(text[letters + 2])) {
          char32_t next;
          decode_at(text, letters + 3, next);
          if (is_space(next)) return true;
        }
      }
    }
    after_blank = is_space(code_point);
    at += length;
  }
  return false;
}

// Tries the date as given, then without its day when PartialDate throws a DomainError, so one
// impossible day does not cost the month and year. When the second attempt fails as well there is
// no date.
std::optional<PartialDate> build_date(long long year, std::optional<int> month,
                                      std::optional<int> day, DateQualifier qualifier) {
  try {
    return PartialDate(year, month, day, qualifier);
  } catch (const models::DomainError&) {
  }
  try {
    return PartialDate(year, month, std::nullopt, qualifier);
  } catch (const models::DomainError&) {
  }
  return std::nullopt;
}

PartialDate with_second(const PartialDate& first, DateQualifier qualifier,
                        const PartialDate& second) {
  return PartialDate(first.year(), first.month(), first.day(), qualifier, second);
}

// Strictly later: equal dates do not make an interval.
bool later(const PartialDate& second, const PartialDate& first) {
  return second.sort_key() > first.sort_key();
}

// The phrase pattern "\s*\(.*\)\s*$" removed from a collapsed text: from the
// blank before the first "(" to the end, when the text ends with ")" after it.
std::string_view without_final_phrase(std::string_view text) {
  const std::size_t open = text.find('(');
  // A bracket that opens as the last character, or a text that does not end with ")", is no phrase
  // and the text stays whole. "1850 (ABOUT)" becomes "1850".
  if (open == std::string_view::npos || text.size() < open + 2 || text.back() != ')') return text;
  std::size_t start = open;
  while (start > 0 && text[start - 1] == ' ') --start;
  return text.substr(0, start);
}

// OR_PHRASE_PATTERN searched in a collapsed text: the two texts of the final
// "(first OU second)". Only the first "(" can start a match, since any later
// one leaves fewer places for the " OU ".
std::optional<std::pair<std::string_view, std::string_view>> or_phrase(std::string_view text) {
  if (text.empty() || text.back() != ')') return std::nullopt;
  const std::size_t open = text.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  // The search starts two places on, so that at least one character stands before the joint; the
  // next test asks for one after it. "INT 1850 (1850 OU 1851)" gives "1850" and "1851".
  const std::size_t joint = text.find(" OU ", open + 2);
  if (joint == std::string_view::npos || joint + 4 >= text.size() - 1) return std::nullopt;
  return std::pair{text.substr(open + 1, joint - open - 1),
                   text.substr(joint + 4, text.size() - 1 - (joint + 4))};
}

}  // namespace

namespace detail {

// Reads an optional day, an optional month code and a year, and accepts nothing after them but a
// dual-year ending. "12 JAN 1750/51" gives 12 January 1750: the ending is checked for its form and
// then left out.
std::optional<PartialDate> simple_date(std::string_view text, DateQualifier qualifier) {
  const std::string trimmed = support::strip(text);
  const std::string_view s = trimmed;
  std::size_t at = 0;
  std::optional<long long> day;
  std::optional<std::string_view> month_code;
  // An optional day: one or two digits, then white space. Digits followed by
  // white space can be nothing else, so there is no other way to match.
  DigitRun run = digit_run(s, at);
  if (run.digits > 0 && run.end < s.size()) {
    const std::size_t after = skip_white_space(s, run.end);
    // Digits without white space after them are not a day; they are read again below as the year.
    if (after > run.end) {
      if (run.digits > 2) return std::nullopt;
      day = run.value;
      at = after;
    }
  }
  // An optional month code: three capitals, then white space.
  if (s.size() - at > 3 && is_ascii_capital(s[at]) && is_ascii_capital(s[at + 1]) &&
      is_ascii_capital(s[at + 2])) {
    const std::size_t after = skip_white_space(s, at + 3);
    if (after > at + 3) {
      month_code = s.substr(at, 3);
      at = after;
    }
  }
  // The year, one to four digits, maybe with the "/51" of a dual year.
  run = digit_run(s, at);
  if (run.digits < 1 || run.digits > 4) return std::nullopt;
  const long long year = run.value;
  at = run.end;
  if (at < s.size()) {
    if (s[at] != '/') return std::nullopt;
    const DigitRun ending = digit_run(s, at + 1);
    if (ending.digits < 1 || ending.digits > 2 || ending.end != s.size()) return std::nullopt;
  }
  std::optional<int> month;
  if (month_code) {
    // A month code that MONTHS does not hold refuses the whole date instead of leaving the year
    // alone.
    month = month_number(*month_code);
    if (!month) return std::nullopt;
  }
  std::optional<int> kept_day;
  // A day without a month is dropped, so "12 1850" keeps just the year.
  if (month && day) kept_day = static_cast<int>(*day);
  return build_date(year, month, kept_day, qualifier);
}

}  // namespace detail

// Peels the value from the outside in: calendar escape, interpreted phrase, final phrase, then the
// first word, which selects how the rest is read. The views point into the normalised copy, while
// warnings quote the value as it was given. An empty value gives neither date nor warning.
DateReading parse_date(std::string_view value) {
  const std::string normal = normalised(value);
  std::string_view text = normal;
  if (text.empty()) return {};
  std::optional<std::string> warned;

  // A calendar escape "@#D...@" at the very start.
  if (text.starts_with("@#D")) {
    const std::size_t close = text.find('@', 3);
    if (close != std::string_view::npos && close > 3) {
      const std::string_view escape = text.substr(0, close + 1);
      // A calendar outside the supported ones ends the reading, since its day and month would be
      // misread.
      if (std::find(std::begin(SUPPORTED_CALENDARS), std::end(SUPPORTED_CALENDARS), escape) ==
          std::end(SUPPORTED_CALENDARS))
        return {std::nullopt, warning(CALENDAR_WARNING, value)};
      // Only noted, because reading goes on; later steps keep this warning unless no date comes
      // out.
      if (escape == "@#DJULIAN@") warned = warning(JULIAN_WARNING, value);
      text = text.substr(skip_white_space(text, close + 1));
    }
  }

  // An interpreted date whose phrase holds two dates: the date before the
  // phrase is only what the writing program made of it.
  if (text.starts_with("INT ")) {
    if (const auto phrase = or_phrase(text)) {
      const auto first = detail::simple_date(support::strip(phrase->first), DateQualifier::EXACT);
      const auto second = detail::simple_date(support::strip(phrase->second), DateQualifier::EXACT);
      // If either date is unreadable or the second is not later, the value falls through and is
      // read without its phrase.
      if (first && second && later(*second, *first))
        return {with_second(*first, DateQualifier::OR, *second), warned};
    }
  }

  text = without_final_phrase(text);
  if (text.starts_with("INT ")) text.remove_prefix(4);
  // A value that was a phrase alone, such as "(UNKNOWN)", has nothing left to read as a date.
  if (text.empty()) return {std::nullopt, warning(FREE_TEXT_WARNING, value)};

  // A single word such as "1850" has no rest, so it reaches the last branch and is read as a plain
  // date.
  const std::size_t blank = text.find(' ');
  const std::string_view prefix = text.substr(0, blank);
  const std::optional<std::string_view> rest =
      blank == std::string_view::npos ? std::nullopt
                                      : std::optional<std::string_view>(text.substr(blank + 1));

  std::optional<PartialDate> date;
  if (const auto approximate = prefix_qualifier(APPROXIMATE_PREFIXES, prefix); approximate && rest) {
    date = detail::simple_date(*rest, *approximate);
  } else if (const auto range = prefix_qualifier(RANGE_PREFIXES, prefix); range && rest) {
    date = detail::simple_date(*rest, *range);
  } else if (prefix == "BET" && text.find(" AND ") != std::string_view::npos) {
    const std::string_view inside = text.substr(4);
    const std::size_t joint = inside.find(" AND ");
    // Looked for again after "BET ", because in "BET AND 1900" the blank before AND is the one
    // that ended the prefix.
    if (joint != std::string_view::npos) {
      const auto first = detail::simple_date(inside.substr(0, joint), DateQualifier::EXACT);
      const auto second = detail::simple_date(inside.substr(joint + 5), DateQualifier::EXACT);
      if (first && second) {
        if (later(*second, *first)) {
          date = with_second(*first, DateQualifier::BETWEEN, *second);
        } else {
          // Reversed or equal bounds fall back to the smaller year: "BET 1900 AND 1890" becomes
          // about 1890.
          date = PartialDate(std::min(first->year(), second->year()), std::nullopt, std::nullopt,
                             DateQualifier::ABOUT);
          if (!warned) warned = warning(INTERVAL_WARNING, value);
        }
      }
    }
  } else if ((prefix == "FROM" || prefix == "TO") && rest) {
    // "FROM 1900 TO 1910" keeps 1900, and "TO 1910" alone keeps 1910, both as approximate dates.
    const std::string_view first = rest->substr(0, rest->find(" TO "));
    date = detail::simple_date(first, DateQualifier::ABOUT);
    if (!warned) warned = warning(PERIOD_WARNING, value);
  } else {
    date = detail::simple_date(text, DateQualifier::EXACT);
  }

  // Without a date this warning replaces any earlier one.
  if (!date) return {std::nullopt, warning(UNREADABLE_WARNING, value)};
  // The date has no day although one was written, so build_date had to drop it. BET is excluded
  // because the day found may belong to the second date: "BET JAN 1900 AND 5 FEB 1900".
  if (!warned && !date->day() && prefix != "BET" && has_written_day(text))
    warned = warning(DAY_WARNING, value);
  return {std::move(date), std::move(warned)};
}

// Splits "FROM a TO b" and has parse_date read each half; any other value is a single date without
// an end.
PeriodReading parse_period(std::string_view value) {
  const std::string text = normalised(value);
  const std::string_view s = text;
  if (!s.starts_with("FROM ") || s.size() == 5) {
    DateReading reading = parse_date(value);
    return {std::move(reading.date), std::nullopt, std::move(reading.warning)};
  }
  std::string_view start_text = s.substr(5);
  std::optional<std::string_view> end_text;
  // The start is as short as possible: it stops at the first " TO " after its
  // first character that leaves something to the end.
  if (const std::size_t joint = s.find(" TO ", 6);
      joint != std::string_view::npos && joint + 4 < s.size()) {
    // In "FROM 1900 TO 1910" the joint is at 9, so the start is the four characters from 5 and the
    // end begins at 13.
    start_text = s.substr(5, joint - 5);
    end_text = s.substr(joint + 4);
  }
  DateReading start = parse_date(start_text);
  DateReading end;
  if (end_text) end = parse_date(*end_text);
  // An end before the start is dropped and the start kept; equal dates stay a period.
  if (start.date && end.date && end.date->sort_key() < start.date->sort_key())
    return {std::move(start.date), std::nullopt, warning(END_BEFORE_START_WARNING, value)};
  // One warning can be returned, and the start's comes first.
  std::optional<std::string> warned = start.warning ? std::move(start.warning) : std::move(end.warning);
  return {std::move(start.date), std::move(end.date), std::move(warned)};
}

// Gives whole years: "34", "< 34Y" and "34y 6m" all give 34, while "6M" gives nothing because no
// year is written.
std::optional<int> parse_age(std::string_view value) {
  const std::string text = normalised(value);
  const std::string_view s = text;
  std::size_t at = 0;
  if (at < s.size() && (s[at] == '<' || s[at] == '>')) ++at;
  at = skip_white_space(s, at);
  const DigitRun run = digit_run(s, at);
  if (run.digits < 1 || run.digits > 3) return std::nullopt;
  at = skip_white_space(s, run.end);
  if (at == s.size()) return static_cast<int>(run.value);
  if (s[at] != 'Y') return std::nullopt;
  if (at + 1 < s.size()) {
    char32_t next;
    decode_at(s, at + 1, next);
    if (support::is_word_character(next)) return std::nullopt;  // "34 YEARS", "34Y6M"
  }
  return static_cast<int>(run.value);
}

// Text before the slashes is the given name, text between them the surname, and what follows joins
// the given name: "A /B/ C" gives "A C" and "B".
NameParts parse_name(std::string_view value) {
  const std::string trimmed = support::strip(value);
  const std::string_view s = trimmed;
  std::string given;
  std::string surname;
  std::string suffix;
  const std::size_t first_slash = s.find('/');
  if (first_slash == std::string_view::npos) {
    given = collapse(s);
  } else {
    // Without a second slash everything after the first is the surname and there is no suffix.
    const std::size_t second_slash = s.find('/', first_slash + 1);
    const std::string_view after =
        second_slash == std::string_view::npos ? std::string_view() : s.substr(second_slash + 1);
    if (after.find('\n') != std::string_view::npos) {
      // The suffix cannot run over a line break: the value is not a name in
      // slashes, only first names.
      given = collapse(s);
    } else {
      given = collapse(s.substr(0, first_slash));
      surname = collapse(s.substr(first_slash + 1, second_slash == std::string_view::npos
                                                       ? std::string_view::npos
                                                       : second_slash - first_slash - 1));
      suffix = collapse(after);
    }
  }
  if (!suffix.empty()) given = support::strip(given + " " + suffix);
  // Both parts come back filled: an empty one is replaced by the domain's marker for an unknown
  // name.
  if (given.empty()) given = models::UNKNOWN_NAME;
  if (surname.empty()) surname = models::UNKNOWN_NAME;
  return {std::move(given), std::move(surname)};
}

std::optional<std::string> clean_place(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string trimmed = support::strip(*value);
  // A blank place counts as a missing one, so callers have one case to handle.
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Finds the first SOUR that is plain text: not blank, not a pointer beginning with "@", and
// without sub-lines. The result points into the given node and lives no longer than its children.
const GedcomNode* simple_source(const GedcomNode& node) {
  for (const GedcomNode* source : node.all("SOUR")) {
    const std::string_view value = source->value();
    if (!support::is_blank(value) && !value.starts_with("@") && source->children().empty())
      return source;
  }
  return nullptr;
}

}  // namespace corvanthel::importers::gedcom
