/*
 * Numbers the persons of a tree densely and answers kinship questions over those numbers.
 * Identifier text goes through an open-addressed hash table, and each link or union is stored once
 * and indexed under both of its persons by its position in the store. Queries by identifier look
 * the number up, work on numbers and turn back to text at the end; the walks keep their visited
 * sets local, so they share no working state. The indexes point into the graph that owns them, so
 * each construction, copy or move must end with bind().
 */
#include "corvanthel/domain/graph.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace corvanthel::domain::graph {

namespace {

std::uint32_t hash_of(std::string_view text) {
  // Eight bytes at a time (identifiers are 32 bytes long), each word mixed in
  // by a multiplication; the final mix makes the low bits (the slot) depend on
  // every byte.
  std::uint64_t hash = 0x9E3779B97F4A7C15ull ^ text.size();
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    hash = (hash ^ word) * 0xBF58476D1CE4E5B9ull;
    hash ^= hash >> 31;
  }
  // The last 0 to 7 bytes are padded with zeros; the length mixed into the seed keeps a text apart
  // from the same text followed by zero bytes.
  std::uint64_t tail = 0;
  if (i < text.size()) std::memcpy(&tail, text.data() + i, text.size() - i);
  hash = (hash ^ tail) * 0x94D049BB133111EBull;
  hash ^= hash >> 29;
  hash *= 0xBF58476D1CE4E5B9ull;
  hash ^= hash >> 32;
  return static_cast<std::uint32_t>(hash);
}

// A set of dense numbers for one walk: open addressing, grown as it fills, so
// that a short walk in a large graph costs only what it visits.
class NumberSet {
 public:
  // The slot count stays a power of two, as the mask in position() needs. NO_PERSON marks a free
  // slot, so it must not be passed in: contains() would answer true for it.
  NumberSet() : slots_(16, NO_PERSON) {}
  // Adds a number; true when it was not there yet.
  bool insert(PersonNumber number) {
    // Growing comes before the slot is looked up, since it moves the entries. At most half the
    // slots are used (16 slots hold 8 numbers, the ninth makes them 32), so a free slot always
    // ends the probe.
    if ((count_ + 1) * 2 > slots_.size()) grow();
    std::size_t slot = position(number);
    if (slots_[slot] == number) return false;
    slots_[slot] = number;
    ++count_;
    return true;
  }
  bool contains(PersonNumber number) const { return slots_[position(number)] == number; }
  std::size_t size() const { return count_; }

 private:
  // Gives the slot that holds the number or, when it is absent, the free slot where it belongs.
  // The multiplication spreads out neighbouring numbers, which are common in a walk.
  std::size_t position(PersonNumber number) const {
    std::size_t mask = slots_.size() - 1;
    std::size_t slot = (static_cast<std::size_t>(number) * 0x9E3779B1u) & mask;
    while (slots_[slot] != NO_PERSON && slots_[slot] != number) slot = (slot + 1) & mask;
    return slot;
  }
  void grow() {
    std::vector<PersonNumber> old(slots_.size() * 2, NO_PERSON);
    // After the swap, `old` holds the previous entries and slots_ is the doubled, empty table;
    // count_ stays as it was because the same numbers go back in.
    old.swap(slots_);
    for (PersonNumber number : old) {
      if (number != NO_PERSON) slots_[position(number)] = number;
    }
  }

  std::vector<PersonNumber> slots_;
  std::size_t count_ = 0;
};

bool is_biological(const ParentLink& link) { return link.kind() == models::ParentLinkKind::BIOLOGICAL; }

}  // namespace

// ---------------------------------------------------------------------------
// IdentifierTable

std::size_t IdentifierTable::slot_of(std::string_view identifier, std::size_t hash) const {
  // Needs a non-empty table with at least one free slot, or the probe would not end. An entry
  // holds the 32-bit hash in its high half and the person number plus one in its low half; zero
  // means free.
  std::size_t mask = slots_.size() - 1;
  std::size_t slot = hash & mask;
  const std::uint64_t wanted = static_cast<std::uint64_t>(static_cast<std::uint32_t>(hash)) << 32;
  while (true) {
    std::uint64_t entry = slots_[slot];
    if (entry == 0) return slot;
    // The stored hash is compared first, so the text is read only when all 32 bits agree. The text
    // still decides, because two identifiers may share a hash.
    if ((entry & 0xFFFFFFFF00000000ull) == wanted &&
        name(static_cast<PersonNumber>((entry & 0xFFFFFFFFu) - 1)) == identifier) {
      return slot;
    }
    slot = (slot + 1) & mask;
  }
}

PersonNumber IdentifierTable::find(std::string_view identifier) const {
  // A table that has never grown has no slots, and the mask in slot_of would wrap around to a huge
  // value.
  if (slots_.empty()) return NO_PERSON;
  std::uint64_t entry = slots_[slot_of(identifier, hash_of(identifier))];
  return entry == 0 ? NO_PERSON : static_cast<PersonNumber>((entry & 0xFFFFFFFFu) - 1);
}

PersonNumber IdentifierTable::intern(std::string_view identifier) {
  // Must precede slot_of, whose result a rehash would make stale. It also creates the first 64
  // slots; they hold 32 identifiers, and the 33rd doubles them.
  if ((size() + 1) * 2 > slots_.size()) grow();
  std::uint32_t hash = hash_of(identifier);
  std::size_t slot = slot_of(identifier, hash);
  if (slots_[slot] != 0) return static_cast<PersonNumber>((slots_[slot] & 0xFFFFFFFFu) - 1);
  // The number is the count before the appends below, so identifiers are numbered 0, 1, 2 in the
  // order first met. Text, offset and hash are then added together to stay in step with it.
  auto number = static_cast<PersonNumber>(size());
  text_.append(identifier);
  offsets_.push_back(text_.size());
  hashes_.push_back(hash);
  // The number is stored plus one so that person 0 with a zero hash cannot look like a free slot.
  slots_[slot] = (static_cast<std::uint64_t>(hash) << 32) | (static_cast<std::uint64_t>(number) + 1);
  return number;
}

void IdentifierTable::prefetch(std::string_view identifier) const {
  if (slots_.empty()) return;
  // Only a hint to the processor: it fetches the first slot of the probe and changes no result.
  __builtin_prefetch(&slots_[hash_of(identifier) & (slots_.size() - 1)]);
}

void IdentifierTable::grow() {
  std::size_t capacity = slots_.empty() ? 64 : slots_.size() * 2;
  rehash(capacity);
}

void IdentifierTable::rehash(std::size_t capacity) {
  // Rebuilds the slots from the hashes kept per number, without reading any text. Identifiers in
  // the table are distinct, so finding a free slot is enough. The capacity must be a power of two
  // larger than size().
  slots_.assign(capacity, 0);
  std::size_t mask = capacity - 1;
  for (PersonNumber number = 0; number < size(); ++number) {
    std::size_t slot = hashes_[number] & mask;
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    slots_[slot] = (static_cast<std::uint64_t>(hashes_[number]) << 32) | (static_cast<std::uint64_t>(number) + 1);
  }
}

void IdentifierTable::reserve(std::size_t count, std::size_t text_bytes) {
  text_.reserve(text_bytes);
  offsets_.reserve(count + 1);
  hashes_.reserve(count);
  // Picks the smallest power of two, from 64 up, that lets `count` identifiers in without growing:
  // 100 identifiers need 202, so 256 slots. A table already as large is left alone.
  std::size_t capacity = 64;
  while (capacity < count * 2 + 2) capacity *= 2;
  if (capacity > slots_.size()) rehash(capacity);
}

// ---------------------------------------------------------------------------
// GenderIndex

void GenderIndex::set(std::string_view identifier, Gender gender) {
  PersonNumber number = table_->intern(identifier);
  // The table is shared with the links and unions, so the number may lie well past the end here.
  // The gap is filled as not present, which keeps a person without an entry apart from one stored
  // as UNKNOWN.
  if (number >= present_.size()) {
    present_.resize(static_cast<std::size_t>(number) + 1, false);
    values_.resize(static_cast<std::size_t>(number) + 1, Gender::UNKNOWN);
  }
  // Only the first setting adds a key, so a later change of gender keeps the person's place in the
  // order.
  if (!present_[number]) {
    present_[number] = true;
    keys_.push_back(number);
  }
  values_[number] = gender;
}

// ---------------------------------------------------------------------------
// FamilyGraph: construction

namespace {

std::uint64_t new_lineage() {
  static std::atomic<std::uint64_t> next{1};
  // Relaxed order is enough: the values need only differ from each other, and no other data is
  // published through the counter.
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

FamilyGraph::FamilyGraph() : lineage_(new_lineage()) { bind(); }

FamilyGraph::FamilyGraph(const FamilyGraph& other)
    : genders_(other.genders_),
      parent_links_(other.parent_links_),
      child_links_(other.child_links_),
      care_links_(other.care_links_),
      caregiver_links_(other.caregiver_links_),
      unions_(other.unions_),
      table_(other.table_),
      link_store_(other.link_store_),
      union_store_(other.union_store_),
      lineage_(other.lineage_) {
  // The copied indexes still point at the table and stores of `other` until this call.
  bind();
}

FamilyGraph::FamilyGraph(FamilyGraph&& other) noexcept
    : genders_(std::move(other.genders_)),
      parent_links_(std::move(other.parent_links_)),
      child_links_(std::move(other.child_links_)),
      care_links_(std::move(other.care_links_)),
      caregiver_links_(std::move(other.caregiver_links_)),
      unions_(std::move(other.unions_)),
      table_(std::move(other.table_)),
      link_store_(std::move(other.link_store_)),
      union_store_(std::move(other.union_store_)),
      lineage_(other.lineage_) {
  bind();
  // Moved-from members are left in no particular state, so `other` is reset to a usable empty
  // graph.
  other.clear_after_move();
}

FamilyGraph& FamilyGraph::operator=(const FamilyGraph& other) {
  if (this != &other) {
    // The copy is made in full before anything here changes, so if it throws this graph keeps its
    // content.
    FamilyGraph copy(other);
    *this = std::move(copy);
  }
  return *this;
}

FamilyGraph& FamilyGraph::operator=(FamilyGraph&& other) noexcept {
  if (this != &other) {
    genders_ = std::move(other.genders_);
    parent_links_ = std::move(other.parent_links_);
    child_links_ = std::move(other.child_links_);
    care_links_ = std::move(other.care_links_);
    caregiver_links_ = std::move(other.caregiver_links_);
    unions_ = std::move(other.unions_);
    table_ = std::move(other.table_);
    link_store_ = std::move(other.link_store_);
    union_store_ = std::move(other.union_store_);
    lineage_ = other.lineage_;
    bind();
    other.clear_after_move();
  }
  return *this;
}

void FamilyGraph::clear_after_move() {
  genders_ = GenderIndex();
  parent_links_ = ListIndex<ParentLink>();
  child_links_ = ListIndex<ParentLink>();
  care_links_ = ListIndex<ParentLink>();
  caregiver_links_ = ListIndex<ParentLink>();
  unions_ = ListIndex<Union>();
  table_ = IdentifierTable();
  link_store_.clear();
  union_store_.clear();
  // The emptied graph will number persons from 0 again, so keeping the old lineage would wrongly
  // match its numbers with those of the graph that took the content.
  lineage_ = new_lineage();
  bind();
}

// Every index reads identifiers through the graph's own table and items from
// its own stores; a copied or moved graph points its indexes at its own.
void FamilyGraph::bind() {
  genders_.table_ = &table_;
  for (ListIndex<ParentLink>* index : {&parent_links_, &child_links_, &care_links_, &caregiver_links_}) {
    index->table_ = &table_;
    // The pointer is to the vector itself, not to its elements, so it stays good when the store
    // grows.
    index->store_ = &link_store_;
  }
  unions_.table_ = &table_;
  unions_.store_ = &union_store_;
}

void FamilyGraph::reserve(std::size_t given_persons, std::size_t given_links, std::size_t given_unions) {
  // Room beyond the counts given, so that the first additions to a graph
  // just built move none of its entries.
  const auto with_room = [](std::size_t count) { return count + count / 32 + 64; };
  // For example, 3200 persons given make room for 3200 + 100 + 64 = 3364.
  const std::size_t persons = with_room(given_persons);
  const std::size_t links = with_room(given_links);
  const std::size_t union_count = with_room(given_unions);
  table_.reserve(persons, persons * 32);
  link_store_.reserve(links);
  union_store_.reserve(union_count);
  genders_.values_.reserve(persons);
  genders_.present_.reserve(persons);
  genders_.keys_.reserve(persons);
  // Most links are filiation links; care links are few.
  parent_links_.reserve(persons, links);
  child_links_.reserve(persons, links);
  // Twice the unions, since each one is entered under both partners.
  unions_.reserve(persons, union_count * 2);
}

void FamilyGraph::add_link(ParentLink link) {
  PersonNumber parent = table_.intern(link.parent_identifier());
  PersonNumber child = table_.intern(link.child_identifier());
  // Identifiers and kind are read before the link is moved into the store below; afterwards `link`
  // no longer holds them reliably.
  bool filiation = models::is_filiation(link.kind());
  bool biological = is_biological(link);
  // The position the link is about to take in the store; both index entries refer to it, so the
  // store must only be appended to.
  auto item = static_cast<std::uint32_t>(link_store_.size());
  link_store_.push_back(std::move(link));
  if (filiation) {
    // Each entry also carries the person at the other end and whether the link is biological, so
    // walks need not open the stored link.
    parent_links_.append(child, item, parent, biological);
    child_links_.append(parent, item, child, biological);
  } else {
    care_links_.append(child, item, parent);
    caregiver_links_.append(parent, item, child);
  }
}

void FamilyGraph::add_union(Union union_record) {
  // Both partners are interned before the record is moved away.
  PersonNumber first = table_.intern(union_record.first_partner_identifier());
  PersonNumber second = table_.intern(union_record.second_partner_identifier());
  auto item = static_cast<std::uint32_t>(union_store_.size());
  union_store_.push_back(std::move(union_record));
  unions_.append(first, item, second);
  unions_.append(second, item, first);
}

// ---------------------------------------------------------------------------
// FamilyGraph: queries in dense numbers

void FamilyGraph::parent_numbers(PersonNumber number, bool include_adoptive,
                                 std::vector<PersonNumber>& out) const {
  out.clear();
  ListView<ParentLink> links = parent_links_.list(number);
  // Biological parents first, then adoptive ones, each kind in list order:
  // the stable sort on "is not biological".
  for (auto it = links.begin(); it != links.end(); ++it) {
    if (it.biological()) out.push_back(it.other());
  }
  if (!include_adoptive) return;
  for (auto it = links.begin(); it != links.end(); ++it) {
    if (!it.biological()) out.push_back(it.other());
  }
}

void FamilyGraph::child_numbers(PersonNumber number, std::vector<PersonNumber>& out) const {
  out.clear();
  ListView<ParentLink> links = child_links_.list(number);
  for (auto it = links.begin(); it != links.end(); ++it) out.push_back(it.other());
}

void FamilyGraph::partner_numbers(PersonNumber number, std::vector<PersonNumber>& out) const {
  out.clear();
  ListView<Union> list = unions_.list(number);
  for (auto it = list.begin(); it != list.end(); ++it) out.push_back(it.other());
}

std::vector<PersonNumber> FamilyGraph::ancestor_numbers(PersonNumber number, bool include_adoptive) const {
  // The number must be one of this graph's; ancestors_of deals with unknown identifiers
  // beforehand.
  std::vector<PersonNumber> found{number};
  NumberSet seen;
  seen.insert(number);
  std::vector<PersonNumber> parents;
  // `found` doubles as the first-in first-out queue of the walk.
  for (std::size_t front = 0; front < found.size(); ++front) {
    parent_numbers(found[front], include_adoptive, parents);
    for (PersonNumber parent : parents) {
      // A person reached by several lines is kept once, which also ends the walk if the stored
      // links form a cycle.
      if (seen.insert(parent)) found.push_back(parent);
    }
  }
  return found;
}

bool FamilyGraph::is_ancestor(PersonNumber ancestor, PersonNumber person) const {
  if (ancestor == NO_PERSON || person == NO_PERSON) return false;
  if (ancestor == person) return true;
  // Upwards from the person through filiation parents, downwards from the
  // ancestor through filiation children; expand the smaller frontier one
  // level at a time and stop as soon as the two walks meet.
  NumberSet up_seen;
  NumberSet down_seen;
  up_seen.insert(person);
  down_seen.insert(ancestor);
  std::vector<PersonNumber> up{person};
  std::vector<PersonNumber> down{ancestor};
  std::vector<PersonNumber> next;
  while (!up.empty() && !down.empty()) {
    // With grandparent G, parent P and child C, both frontiers start with one person and a tie
    // goes down: G reaches P, then P reaches C, which the upward walk has already seen.
    bool go_down = down.size() <= up.size();
    std::vector<PersonNumber>& frontier = go_down ? down : up;
    NumberSet& own = go_down ? down_seen : up_seen;
    const NumberSet& theirs = go_down ? up_seen : down_seen;
    const ListIndex<ParentLink>& index = go_down ? child_links_ : parent_links_;
    next.clear();
    for (PersonNumber current : frontier) {
      ListView<ParentLink> links = index.list(current);
      for (auto it = links.begin(); it != links.end(); ++it) {
        PersonNumber reached = it.other();
        // Tested against the other side's whole visited set, not just its frontier, so a meeting
        // is not missed when the two walks advance unevenly.
        if (theirs.contains(reached)) return true;
        if (own.insert(reached)) next.push_back(reached);
      }
    }
    frontier.swap(next);
  }
  // One side ran out of new persons without meeting the other, so everything reachable from it has
  // been seen and no path exists.
  return false;
}

bool FamilyGraph::has_filiation_cycle() const {
  std::size_t count = table_.size();
  // Counts, for each person, the parent links not yet cleared. Persons without any start the
  // queue, and taking one out clears a link of each child.
  std::vector<std::uint32_t> remaining(count, 0);
  for (PersonNumber number = 0; number < count; ++number) {
    remaining[number] = static_cast<std::uint32_t>(parent_links_.list(number).size());
  }
  std::vector<PersonNumber> queue;
  queue.reserve(count);
  for (PersonNumber number = 0; number < count; ++number) {
    if (remaining[number] == 0) queue.push_back(number);
  }
  for (std::size_t front = 0; front < queue.size(); ++front) {
    ListView<ParentLink> links = child_links_.list(queue[front]);
    for (auto it = links.begin(); it != links.end(); ++it) {
      // Both indexes have one entry per filiation link, so a repeated link is counted twice and
      // cleared twice, and a person is queued just once, when the count reaches zero.
      if (--remaining[it.other()] == 0) queue.push_back(it.other());
    }
  }
  // Persons on a cycle, and their descendants, never get down to zero. If A and B are each other's
  // parent and C is a child of A, none of the three is queued and 0 differs from 3.
  return queue.size() != count;
}

// ---------------------------------------------------------------------------
// FamilyGraph: queries by identifier

Gender FamilyGraph::gender_of(std::string_view identifier) const {
  return genders_.get(identifier).value_or(Gender::UNKNOWN);
}

std::vector<std::string> FamilyGraph::parents_of(std::string_view identifier, bool include_adoptive) const {
  std::vector<std::string> result;
  PersonNumber number = table_.find(identifier);
  if (number == NO_PERSON) return result;
  std::vector<PersonNumber> parents;
  parent_numbers(number, include_adoptive, parents);
  result.reserve(parents.size());
  for (PersonNumber parent : parents) result.emplace_back(table_.name(parent));
  return result;
}

std::vector<std::string> FamilyGraph::children_of(std::string_view identifier) const {
  std::vector<std::string> result;
  ListView<ParentLink> links = child_links_.list(identifier);
  result.reserve(links.size());
  for (auto it = links.begin(); it != links.end(); ++it) result.emplace_back(table_.name(it.other()));
  return result;
}

std::vector<Union> FamilyGraph::unions_of(std::string_view identifier) const {
  return unions_.list(identifier).to_vector();
}

std::vector<std::string> FamilyGraph::siblings_of(std::string_view identifier) const {
  std::vector<std::string> result;
  PersonNumber number = table_.find(identifier);
  if (number == NO_PERSON) return result;
  std::vector<PersonNumber> parents;
  std::vector<PersonNumber> children;
  NumberSet seen;
  parent_numbers(number, true, parents);
  for (PersonNumber parent : parents) {
    child_numbers(parent, children);
    for (PersonNumber child : children) {
      // Full siblings turn up under both parents, and `seen` keeps the first finding only.
      // Adoptive parents count here as well.
      if (child != number && seen.insert(child)) result.emplace_back(table_.name(child));
    }
  }
  return result;
}

IdentifierSet FamilyGraph::ancestors_of(std::string_view identifier, bool include_adoptive) const {
  IdentifierSet result;
  PersonNumber number = table_.find(identifier);
  if (number == NO_PERSON) {
    // An identifier unknown to the graph still counts as its own ancestor, as a known one does.
    result.emplace(identifier);
    return result;
  }
  std::vector<PersonNumber> found = ancestor_numbers(number, include_adoptive);
  result.reserve(found.size());
  for (PersonNumber ancestor : found) result.emplace(table_.name(ancestor));
  return result;
}

void FamilyGraph::check_new_parent_link(const ParentLink& link) const {
  // Looks up without interning, so a refused link leaves no trace; a person not met yet gives
  // NO_PERSON.
  PersonNumber parent = table_.find(link.parent_identifier());
  PersonNumber child = table_.find(link.child_identifier());
  // Rule 1: one link at most, of any kind, between a parent and a child.
  if (parent != NO_PERSON && child != NO_PERSON) {
    for (const ListIndex<ParentLink>* index : {&parent_links_, &care_links_}) {
      ListView<ParentLink> links = index->list(child);
      for (auto it = links.begin(); it != links.end(); ++it) {
        if (it.other() == parent) throw models::DomainError("Un lien existe déjà entre ces deux personnes.",
                                     models::DomainErrorCode::LINK_EXISTS);
      }
    }
  }
  // Care links are bound by the first rule only.
  if (!models::is_filiation(link.kind())) return;
  // Rule 2: the child may not already be an ancestor of the parent (the
  // parent counting as their own ancestor).
  bool cycle = link.parent_identifier() == link.child_identifier() || is_ancestor(child, parent);
  // The identifiers are compared as text because a person new to the graph has no number, and
  // is_ancestor answers false for NO_PERSON; a link from such a person to themselves would
  // otherwise pass.
  if (cycle) throw models::DomainError("Ce lien créerait un cycle : une personne serait son propre ancêtre.");
  if (link.kind() != models::ParentLinkKind::BIOLOGICAL) return;
  // Rule 3: at most two biological parents.
  int biological = 0;
  ListView<ParentLink> existing = parent_links_.list(child);
  for (auto it = existing.begin(); it != existing.end(); ++it) biological += it.biological();
  // The new link is not in the count, so two existing ones already refuse it. Adoptive parents are
  // not counted.
  if (biological >= MAXIMUM_BIOLOGICAL_PARENTS) {
    throw models::DomainError("Une personne a au plus deux parents biologiques.");
  }
}

}  // namespace corvanthel::domain::graph
