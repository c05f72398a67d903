/*
 * Keeps a tree of GEDCOM lines in little memory: each node packs its tag, xref and value into
 * sixteen bytes or one heap block, and owns its sub-lines through a list over raw malloc memory.
 * Setters go through assign and store, which rebuild the whole text, while append_value first
 * tries to extend it in place. The accessors decode the marker bytes that store and append_value
 * write, so a layout change must reach all of them together. Copying, comparing and destroying a
 * tree use an explicit stack, so that a deeply nested file cannot exhaust the call stack.
 */
#include "corvanthel/importers/gedcom.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

namespace corvanthel::importers::gedcom {

namespace models = corvanthel::domain::models;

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

// Sixteen bytes less the three marker bytes 13 to 15; longer text would run over the markers.
constexpr std::size_t INLINE_CAPACITY = 13;
constexpr std::size_t HEADER_BYTES = 8;
// An inline value length is at most 13, so this mark in byte 15 cannot be mistaken for one.
constexpr unsigned char HEAP_MARK = 0xFF;
// An inline stored tag has at most 13 bytes, so this bit tells an index from a length. It also
// makes the code of index 0 non-zero, which leaves 0 free to mean "not a standard tag".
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
// The index shares one byte with KNOWN, which leaves it seven bits.
static_assert(std::size(STANDARD_TAGS) <= 127);

// A tag of at most eight bytes as one big-endian number padded with zeros:
// the numbers sort as the texts do, so the packed table stays sorted.
constexpr std::uint64_t packed_tag(std::string_view tag) {
  // "CHR" gives 0x4348520000000000 and "CHRA" gives 0x4348524100000000: the zero padding puts the
  // shorter tag first, as in the text order. Bytes after the eighth are ignored.
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < 8; ++i)
    key = (key << 8) | (i < tag.size() ? static_cast<unsigned char>(tag[i]) : 0u);
  return key;
}

struct PackedTags {
  std::uint64_t keys[std::size(STANDARD_TAGS)];
  constexpr PackedTags() : keys() {
    for (std::size_t i = 0; i < std::size(STANDARD_TAGS); ++i) keys[i] = packed_tag(STANDARD_TAGS[i]);
  }
};
constexpr PackedTags PACKED_TAGS;

constexpr bool strictly_increasing(const PackedTags& tags) {
  for (std::size_t i = 1; i < std::size(tags.keys); ++i)
    if (tags.keys[i - 1] >= tags.keys[i]) return false;
  return true;
}
// The binary search in standard_tag_code needs this order, and the strict comparison also refuses
// a tag listed twice.
static_assert(strictly_increasing(PACKED_TAGS), "STANDARD_TAGS must stay sorted");

// Finds the tag by binary search over the packed keys and returns KNOWN joined to its index, or 0
// when it is not listed. "ABBR" (index 0) gives 0x80 and "AGE" (index 5) gives 0x85. The match is
// exact, so a lower-case tag is stored as text.
unsigned char standard_tag_code(std::string_view tag) {
  // The listed tags have three to five bytes, so other lengths skip the search. A tag of another
  // length added to the table would not be found until these bounds move too.
  if (tag.size() < 3 || tag.size() > 5) return 0;
  const std::uint64_t key = packed_tag(tag);
  const auto* found = std::lower_bound(std::begin(PACKED_TAGS.keys), std::end(PACKED_TAGS.keys), key);
  if (found == std::end(PACKED_TAGS.keys) || *found != key) return 0;
  return static_cast<unsigned char>(KNOWN | (found - std::begin(PACKED_TAGS.keys)));
}

// Copying the bytes keeps the read valid whatever the alignment or declared type of the memory; a
// cast pointer would not.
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

// Lengths are stored in 32 bits; a larger one throws here instead of wrapping to a small number.
std::uint32_t checked_length(std::size_t length) {
  if (length > UINT32_MAX) throw std::length_error("GEDCOM text too long");
  return static_cast<std::uint32_t>(length);
}

char* allocate_text(std::size_t bytes) {
  // malloc(0) may return null, which the next line would take for a lack of memory.
  void* memory = std::malloc(bytes == 0 ? 1 : bytes);
  if (memory == nullptr) throw std::bad_alloc();
  return static_cast<char*>(memory);
}

}  // namespace

// All zeros is a valid inline state: an empty stored tag, no xref and an empty value. Released and
// moved-from texts return to it.
GedcomNode::PackedText::PackedText() noexcept { std::memset(bytes_, 0, sizeof bytes_); }

// The delegated constructor must run first, because store ends by releasing the old state and
// would otherwise free a pointer read from uninitialised bytes. The copy is built at its exact
// size, without the spare room the source may have.
GedcomNode::PackedText::PackedText(const PackedText& other) : PackedText() {
  store(other.known_tag(), other.stored_tag(), other.xref(), other.value(), {}, 0);
}

GedcomNode::PackedText::PackedText(PackedText&& other) noexcept {
  std::memcpy(bytes_, other.bytes_, sizeof bytes_);
  // Both texts now name the same heap block, if there is one; clearing the source leaves a single
  // owner to free it.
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

bool GedcomNode::PackedText::on_heap() const noexcept { return bytes_[15] == HEAP_MARK; }

void GedcomNode::PackedText::release() noexcept {
  if (on_heap()) std::free(load<char*>(bytes_));
  // Clearing the heap mark makes a second release harmless.
  std::memset(bytes_, 0, sizeof bytes_);
}

// The mark sits in a different byte in each layout. It is returned with its 0x80 bit, so that it
// can be handed to store unchanged; tag() masks the bit off.
unsigned char GedcomNode::PackedText::known_tag() const noexcept {
  const unsigned char mark = on_heap() ? bytes_[12] : bytes_[13];
  return (mark & KNOWN) ? mark : 0;
}

// Empty for a standard tag. The accessors and append_value rely on that when they add this size to
// find where the xref and the value begin.
std::string_view GedcomNode::PackedText::stored_tag() const noexcept {
  if (on_heap()) {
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
  // INDI with xref "@I1@" needs 4 bytes and stays inline, with 0x84 in byte 14. NOTE with a value
  // of 14 bytes and no xref goes to a block of exactly 14 bytes without header.
  if (total <= INLINE_CAPACITY && capacity == 0) {
    data = fresh;
    fresh[13] = known ? known : static_cast<unsigned char>(stored.size());
    // Presence has its own bit, so an empty xref stays distinct from none.
    fresh[14] = static_cast<unsigned char>(xref_length | (xref ? 0x80 : 0));
    fresh[15] = static_cast<unsigned char>(value_length);
  } else {
    const bool header = !stored.empty() || xref.has_value();
    const std::size_t used = (header ? HEADER_BYTES : 0) + total;
    // Checked before the allocation: the parts are no longer than this sum, so the length checks
    // below cannot throw and leak the block.
    checked_length(used);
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
    // A capacity that is asked for must be a power of two no smaller than `used`, or the exponent
    // would misstate the block's size: 64 is recorded as 6.
    fresh[14] = capacity == 0 ? 0 : static_cast<unsigned char>(std::countr_zero(size));
    fresh[15] = HEAP_MARK;
  }
  std::size_t at = 0;
  // Empty parts are skipped because an empty view may hold a null pointer, which memcpy must not
  // be given even for zero bytes.
  if (!stored.empty()) std::memcpy(data + at, stored.data(), stored.size());
  at += stored.size();
  if (xref_length) std::memcpy(data + at, xref->data(), xref_length);
  at += xref_length;
  if (!value.empty()) std::memcpy(data + at, value.data(), value.size());
  at += value.size();
  if (!more.empty()) std::memcpy(data + at, more.data(), more.size());
  // Everything that can throw lies above, so a failed allocation leaves the old text whole.
  release();
  std::memcpy(bytes_, fresh, sizeof bytes_);
}

void GedcomNode::PackedText::assign(std::string_view tag, std::optional<std::string_view> xref,
                                    std::string_view value) {
  // A standard tag is reduced to its code and its text is not stored. The capacity of 0 below
  // gives an exact size, so any setter drops the room that append_value had reserved.
  const unsigned char known = standard_tag_code(tag);
  store(known, known ? std::string_view() : tag, xref, value, {}, 0);
}

// Adds to the end of the value, in place while there is room. A standard tag without xref and with
// a value of 20 bytes has a block of 20; adding 10 needs 30, so store moves it to a block of 64,
// and later appends stay in place until the value passes 64 bytes.
void GedcomNode::PackedText::append_value(std::string_view more) {
  if (more.empty()) return;
  const std::string_view stored = stored_tag();
  const std::optional<std::string_view> old_xref = xref();
  const std::string_view old_value = value();
  const std::size_t used = stored.size() + (old_xref ? old_xref->size() : 0) + old_value.size();
  const std::size_t total = used + more.size();
  if (!on_heap()) {
    if (total <= INLINE_CAPACITY) {
      // The value is the last part in both layouts, so growing it moves neither the tag nor the
      // xref.
      std::memmove(bytes_ + used, more.data(), more.size());
      bytes_[15] = static_cast<unsigned char>(bytes_[15] + more.size());
      return;
    }
  } else {
    const std::size_t header = (bytes_[13] & 2) ? HEADER_BYTES : 0;
    const unsigned log2 = bytes_[14];
    // A block of exact size has no spare room, so its first append reallocates.
    const std::size_t capacity = log2 == 0 ? header + used : (std::size_t{1} << log2);
    if (header + total <= capacity) {
      char* block = load<char*>(bytes_);
      std::memmove(block + header + used, more.data(), more.size());
      put(bytes_ + 8, checked_length(old_value.size() + more.size()));
      return;
    }
  }
  checked_length(total + HEADER_BYTES);
  // The header is counted even when there is none, which keeps the capacity at or above what store
  // needs. Rounding up to a power of two makes a growing value reallocate only at each doubling.
  store(known_tag(), stored, old_xref, old_value, more,
        std::bit_ceil(std::max<std::size_t>(total + HEADER_BYTES, 32)));
}

// For a standard tag the view points into the static table and outlives the node; for a stored one
// it points into the node's own text.
std::string_view GedcomNode::PackedText::tag() const noexcept {
  if (const unsigned char known = known_tag()) return STANDARD_TAGS[known & 0x7F];
  return stored_tag();
}

// In both layouts the xref starts right after the stored tag, whose length gives its offset.
std::optional<std::string_view> GedcomNode::PackedText::xref() const noexcept {
  if (on_heap()) {
    if ((bytes_[13] & 1) == 0) return std::nullopt;
    const char* block = load<char*>(bytes_);
    const auto* header = reinterpret_cast<const unsigned char*>(block);
    return std::string_view(block + HEADER_BYTES + load<std::uint32_t>(header),
                            load<std::uint32_t>(header + 4));
  }
  if ((bytes_[14] & 0x80) == 0) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes_) + stored_tag().size(),
                          bytes_[14] & 0x7F);
}

// The view ends with the next change of the text. Inline text lies inside the node itself, so
// moving the node, as a growing list does, also leaves the view stale.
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
  const std::size_t offset = stored_tag().size() + (bytes_[14] & 0x7F);
  return {reinterpret_cast<const char*>(bytes_) + offset, bytes_[15]};
}

// ---------------------------------------------------------------------------
// GedcomNodeList

// Three million lines of a 50 MiB file: every byte of a node counts.
static_assert(sizeof(GedcomNode) == 32);

namespace {

GedcomNode* allocate_nodes(std::size_t count) {
  // The list keeps its size and capacity in 32 bits. The callers pass a count above zero, so a
  // null from malloc means a lack of memory.
  if (count > UINT32_MAX) throw std::length_error("too many GEDCOM sub-lines");
  void* memory = std::malloc(count * sizeof(GedcomNode));
  if (memory == nullptr) throw std::bad_alloc();
  return static_cast<GedcomNode*>(memory);
}

}  // namespace

GedcomNodeList::GedcomNodeList(std::initializer_list<GedcomNode> nodes) {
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
    // The copy is finished before the old nodes go, so a failure leaves this list as it was.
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

// Moves the nodes one by one into a block of exactly `capacity` and never shrinks. The move
// constructor cannot throw, so no list is left half moved. Pointers, references and iterators into
// the old block become invalid.
void GedcomNodeList::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  GedcomNode* fresh = allocate_nodes(capacity);
  for (std::uint32_t i = 0; i < size_; ++i) {
    new (fresh + i) GedcomNode(std::move(data_[i]));
    data_[i].~GedcomNode();
  }
  std::free(data_);
  data_ = fresh;
  capacity_ = static_cast<std::uint32_t>(capacity);
}

void GedcomNodeList::grow_for(std::size_t size) {
  if (size <= capacity_) return;
  // Doubling from at least 4 (4, 8, 16...) keeps the cost of repeated push_back linear.
  reserve(std::max<std::size_t>({size, std::size_t{capacity_} * 2, 4}));
}

void GedcomNodeList::push_back(const GedcomNode& node) {
  // The copy is made before the list changes, so `node` may be one of its own elements and a
  // failed copy alters nothing.
  GedcomNode copy(node);
  push_back(std::move(copy));
}

void GedcomNodeList::push_back(GedcomNode&& node) {
  if (size_ == capacity_) {
    GedcomNode taken(std::move(node));  // `node` may live in this very list
    grow_for(std::size_t{size_} + 1);
    new (data_ + size_) GedcomNode(std::move(taken));
  } else {
    // Nothing is reallocated on this path, so `node` stays valid even when it lives in this list.
    new (data_ + size_) GedcomNode(std::move(node));
  }
  ++size_;
}

// The list must not be empty: size_ is unsigned and would wrap.
void GedcomNodeList::pop_back() noexcept {
  data_[size_ - 1].~GedcomNode();
  --size_;
}

GedcomNodeList::iterator GedcomNodeList::insert(const_iterator position, GedcomNode node) {
  // Taken as an index first, because push_back may reallocate and leave `position` dangling.
  const std::size_t index = static_cast<std::size_t>(position - data_);
  push_back(std::move(node));
  // The new node was added at the end and is turned into place: inserting X at 1 in A B C gives A
  // B C X, then A X B C.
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
  // Erasing [1, 3) from five nodes moves nodes 3 and 4 onto 1 and 2; the emptied places 3 and 4
  // are then destroyed and the size becomes 3.
  std::move(data_ + to, data_ + size_, data_ + from);
  const std::size_t removed = to - from;
  for (std::size_t i = size_ - removed; i < size_; ++i) data_[i].~GedcomNode();
  size_ = static_cast<std::uint32_t>(size_ - removed);
  return data_ + from;
}

// Destroys the nodes but keeps the block, which later additions reuse.
void GedcomNodeList::clear() noexcept {
  for (std::uint32_t i = 0; i < size_; ++i) data_[i].~GedcomNode();
  size_ = 0;
}

// Replaces the content with the nodes of the vector in a block of exactly their number, so a later
// push_back reallocates. The vector ends empty but keeps its own memory, which lets parse_gedcom
// refill it for the next node of the same depth. If the allocation fails, this list is empty and
// the vector untouched.
void GedcomNodeList::adopt_exactly(std::vector<GedcomNode>& nodes) {
  clear();
  std::free(data_);
  data_ = nullptr;
  capacity_ = 0;
  if (nodes.empty()) return;
  data_ = allocate_nodes(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) new (data_ + i) GedcomNode(std::move(nodes[i]));
  size_ = capacity_ = static_cast<std::uint32_t>(nodes.size());
  nodes.clear();
}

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

// Copies the text alone and leaves the sub-lines out, so that copy_children_from can add them
// level by level without recursion.
GedcomNode::GedcomNode(ShallowCopy, const GedcomNode& other) : text_(other.text_) {}

GedcomNode::GedcomNode(const GedcomNode& other) : text_(other.text_) { copy_children_from(other); }

GedcomNode::GedcomNode(GedcomNode&& other) noexcept
    : text_(std::move(other.text_)), children_(std::move(other.children_)) {}

GedcomNode& GedcomNode::operator=(const GedcomNode& other) {
  if (this != &other) {
    GedcomNode copy(other);
    *this = std::move(copy);
  }
  return *this;
}

GedcomNode& GedcomNode::operator=(GedcomNode&& other) noexcept {
  // Both parts are taken because release_children may destroy `other` itself.
  if (this != &other) {
    // `other` may be a descendant of this node: detach it before letting go.
    PackedText text = std::move(other.text_);
    GedcomNodeList children = std::move(other.children_);
    release_children();
    text_ = std::move(text);
    children_ = std::move(children);
  }
  return *this;
}

// This must empty children_ before its own destructor runs, which would otherwise call itself once
// per level of the tree.
GedcomNode::~GedcomNode() { release_children(); }

void GedcomNode::release_children() noexcept {
  // A leaf returns here and spares the vector's allocation.
  if (children_.empty()) return;
  // Each list is destroyed only once its nodes have given their own children
  // away, so no destructor ever recurses.
  std::vector<GedcomNodeList> pending;
  pending.push_back(std::move(children_));
  while (!pending.empty()) {
    // The list is moved out first, because the push_back below may reallocate `pending` while its
    // nodes are being walked.
    GedcomNodeList list = std::move(pending.back());
    pending.pop_back();
    for (GedcomNode& node : list)
      if (!node.children_.empty()) pending.push_back(std::move(node.children_));
  }
}

// Copies the tree with a stack of pairs, each a source node and its copy whose sub-lines are still
// to be filled. One pass fills a whole list, so the order of siblings is kept whatever order the
// pairs are taken in.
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
      // The address of the copy is kept for a later round; it stays valid because its list is full
      // and gets no more nodes.
      if (!child.children_.empty()) steps.push_back({&child, &to.back()});
    }
  }
}

std::string_view GedcomNode::tag() const noexcept { return text_.tag(); }
// The old xref and value are passed as views of the text being replaced, which store allows by
// releasing it last.
void GedcomNode::set_tag(std::string_view tag) { text_.assign(tag, text_.xref(), text_.value()); }
std::string_view GedcomNode::value() const noexcept { return text_.value(); }
void GedcomNode::set_value(std::string_view value) {
  text_.assign(text_.tag(), text_.xref(), value);
}
void GedcomNode::append_value(std::string_view more) { text_.append_value(more); }
std::optional<std::string_view> GedcomNode::xref() const noexcept { return text_.xref(); }
void GedcomNode::set_xref(std::optional<std::string_view> xref) {
  text_.assign(text_.tag(), xref, text_.value());
}

// Looks at the direct sub-lines only, in file order, with an exact comparison of tags. The pointer
// holds until the list reallocates or its nodes are shifted.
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

std::vector<const GedcomNode*> GedcomNode::all(std::string_view tag) const {
  std::vector<const GedcomNode*> found;
  for (const GedcomNode& child : children_)
    if (child.tag() == tag) found.push_back(&child);
  return found;
}

// The pointers lead into children_, so adding or erasing sub-lines while using them may leave them
// dangling.
std::vector<GedcomNode*> GedcomNode::all(std::string_view tag) {
  std::vector<GedcomNode*> found;
  for (GedcomNode& child : children_)
    if (child.tag() == tag) found.push_back(&child);
  return found;
}

// None means that there is no such sub-line; a sub-line without text gives an empty view. Of
// several, the first one answers.
std::optional<std::string_view> GedcomNode::value_of(std::string_view tag) const noexcept {
  const GedcomNode* child = first(tag);
  if (child == nullptr) return std::nullopt;
  return child->value();
}

// Compares text and shape pair by pair. Sub-lines must agree in order too, and an absent xref
// differs from an empty one.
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

}  // namespace corvanthel::importers::gedcom
