#include "corvanthel/domain/anomalies.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <ostream>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "corvanthel/domain/anomaly_duplicates_internals.hpp"
#include "corvanthel/domain/duplicate_blocks.hpp"
#include "corvanthel/domain/matching.hpp"
#include "corvanthel/domain/matching_internals.hpp"
#include "corvanthel/support/worker_threads.hpp"
#include "corvanthel/support/errors.hpp"
#include "corvanthel/support/local_date.hpp"
#include "corvanthel/support/text.hpp"

namespace corvanthel::domain::anomalies {

namespace {

using models::DateQualifier;
using models::EventKind;
using models::Gender;
using models::is_certainly_before;
using models::ParentLink;
using models::ParentLinkKind;
using models::PartialDate;
using models::Person;
using models::PersonEvent;
using models::Union;

constexpr std::string_view FUTURE_DATE = "future_date";
constexpr std::string_view VERY_OLD = "very_old";
constexpr std::string_view LIVING_VERY_OLD = "living_very_old";
constexpr std::string_view EVENT_BEFORE_BIRTH = "event_before_birth";
constexpr std::string_view BURIAL_BEFORE_DEATH = "burial_before_death";
constexpr std::string_view EVENT_AFTER_DEATH = "event_after_death";
constexpr std::string_view CHILD_BEFORE_PARENT = "child_before_parent";
constexpr std::string_view PARENT_TOO_YOUNG = "parent_too_young";
constexpr std::string_view PARENT_TOO_OLD = "parent_too_old";
constexpr std::string_view CHILD_AFTER_PARENT_DEATH = "child_after_parent_death";
constexpr std::string_view UNION_BEFORE_BIRTH = "union_before_birth";
constexpr std::string_view UNION_TOO_YOUNG = "union_too_young";
constexpr std::string_view UNION_AFTER_DEATH = "union_after_death";
constexpr std::string_view SIBLINGS_TOO_CLOSE = "siblings_too_close";
constexpr std::string_view PROBABLE_DUPLICATE = detail::PROBABLE_DUPLICATE_CODE;

// The reasons of a duplicate that only repeat what every candidate pair
// shares; the message gives the rest of the evidence.
constexpr std::string_view SAME_LAST_NAME = "même nom";
constexpr std::string_view SAME_FIRST_NAME = "même prénom";

bool is_lower_or_underscore(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Concatenation of texts and numbers, the form of every message.
class Message {
 public:
  Message& operator<<(std::string_view text) {
    text_.append(text);
    return *this;
  }
  Message& operator<<(int number) {
    text_.append(std::to_string(number));
    return *this;
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

template <class... Parts>
std::string message(const Parts&... parts) {
  Message out;
  (out << ... << parts);
  return out.take();
}

std::string_view event_label(const PersonEvent& event) {
  switch (event.kind()) {
    case EventKind::BAPTISM: return "baptême";
    case EventKind::BURIAL: return "inhumation";
    default: break;
  }
  if (event.title() && !event.title()->empty()) return *event.title();
  return "événement";
}

void append(std::vector<Anomaly>& found, std::vector<Anomaly>&& more) {
  if (more.empty()) return;
  if (found.empty()) {
    found = std::move(more);
    return;
  }
  found.insert(found.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

int rank(Severity severity) {
  switch (severity) {
    case Severity::ERROR: return 0;
    case Severity::WARNING: return 1;
    case Severity::DUPLICATE: return 2;
  }
  return 3;
}

}  // namespace

// ---------------------------------------------------------------------------
// Severity and Anomaly

Severity parse_severity(std::string_view text) {
  for (Severity severity : {Severity::ERROR, Severity::WARNING, Severity::DUPLICATE}) {
    if (to_value(severity) == text) return severity;
  }
  throw support::ValueError(support::quoted_text(text) + " is not a valid Severity");
}

std::ostream& operator<<(std::ostream& out, Severity severity) { return out << to_value(severity); }

bool matches_key_pattern(std::string_view text) noexcept {
  std::size_t code_length = 0;
  while (code_length < text.size() && is_lower_or_underscore(text[code_length])) ++code_length;
  if (code_length < 1 || code_length > 40) return false;
  std::string_view rest = text.substr(code_length);
  constexpr std::size_t PART = 1 + 32;
  if (rest.empty() || rest.size() % PART != 0 || rest.size() / PART > 3) return false;
  for (std::size_t start = 0; start < rest.size(); start += PART) {
    if (rest[start] != ':') return false;
    for (std::size_t i = start + 1; i < start + PART; ++i) {
      if (!is_lower_hex(rest[i])) return false;
    }
  }
  return true;
}

Anomaly::Anomaly(std::string code, Severity severity, std::string message, std::vector<std::string> persons)
    : code_(std::move(code)), severity_(severity), message_(std::move(message)), persons_(std::move(persons)) {}

std::string Anomaly::key() const {
  std::string key = code_;
  key.reserve(code_.size() + persons_.size() * 33);
  for (const std::string& person : persons_) {
    key.push_back(':');
    key.append(person);
  }
  return key;
}

std::string_view SearchedAnomalies::person(std::size_t position, std::size_t n) const {
  if (position < records_.size()) return records_[position]->persons()[n];
  const DuplicateAnomalies::Entry entry = duplicates_.at(position - records_.size());
  return n == 0 ? duplicates_.first(entry) : duplicates_.second(entry);
}

std::string SearchedAnomalies::key(std::size_t position) const {
  if (position < records_.size()) return records_[position]->key();
  return duplicates_.key(duplicates_.at(position - records_.size()));
}

std::shared_ptr<const Anomaly> SearchedAnomalies::anomaly(std::size_t position) const {
  if (position < records_.size()) return records_[position];
  const DuplicateAnomalies::Entry entry = duplicates_.at(position - records_.size());
  return duplicates_.anomalies(std::span<const DuplicateAnomalies::Entry>(&entry, 1)).front();
}

std::ostream& operator<<(std::ostream& out, const Anomaly& anomaly) {
  out << "Anomaly(" << anomaly.code() << ", " << anomaly.severity() << ", "
      << support::quoted_text(anomaly.message()) << ", [";
  for (std::size_t i = 0; i < anomaly.persons().size(); ++i) {
    out << (i == 0 ? "" : ", ") << anomaly.persons()[i];
  }
  return out << "])";
}

// ---------------------------------------------------------------------------
// Measures

namespace detail {

std::string name(const Person& person) {
  std::string text;
  text.reserve(person.first_name.size() + 1 + person.last_name.size());
  text.append(person.first_name).push_back(' ');
  text.append(person.last_name);
  return support::strip(text);
}

bool vague(const PartialDate& date) noexcept { return models::VAGUE_QUALIFIERS.contains(date.qualifier()); }

bool vague(const PartialDate& first, const PartialDate& second) noexcept {
  return vague(first) || vague(second);
}

int years_between(const PartialDate& first, const PartialDate& second) noexcept {
  const int years = second.year() - first.year();
  if (!first.month() || !second.month()) return years;
  if (*second.month() < *first.month()) return years - 1;
  if (*second.month() == *first.month() && first.day() && second.day() && *second.day() < *first.day()) {
    return years - 1;
  }
  return years;
}

std::optional<int> days_between(const PartialDate& first, const PartialDate& second) noexcept {
  if (!first.day() || !second.day()) return std::nullopt;
  if (vague(first, second)) return std::nullopt;
  if (first.second() != nullptr || second.second() != nullptr) return std::nullopt;
  auto calendar_day = [](const PartialDate& date) {
    return std::chrono::sys_days{std::chrono::year_month_day{
        std::chrono::year{date.year()}, std::chrono::month{static_cast<unsigned>(*date.month())},
        std::chrono::day{static_cast<unsigned>(*date.day())}}};
  };
  return static_cast<int>((calendar_day(second) - calendar_day(first)).count());
}

// ---------------------------------------------------------------------------
// Rules on one person

std::vector<Anomaly> person_anomalies(const Person& person, std::span<const PersonEvent> events,
                                      const PartialDate& today) {
  std::vector<Anomaly> found;
  // The name is built at the first finding only: most persons have none.
  std::optional<std::string> person_name;
  auto named = [&]() -> const std::string& {
    if (!person_name) person_name = name(person);
    return *person_name;
  };
  auto add = [&](std::string_view code, Severity severity, std::string text) {
    found.emplace_back(std::string(code), severity, std::move(text), std::vector<std::string>{person.identifier});
  };

  const std::optional<PartialDate>& birth = person.birth.date();
  const std::optional<PartialDate>& death = person.death.date();

  // 1. Dates in the future: only a date whose first possible day is after today.
  if (birth && is_certainly_before(today, *birth)) {
    add(FUTURE_DATE, Severity::ERROR, message(named(), " : naissance dans le futur (", birth->year(), ")."));
  }
  if (death && is_certainly_before(today, *death)) {
    add(FUTURE_DATE, Severity::ERROR, message(named(), " : décès dans le futur (", death->year(), ")."));
  }

  // 2. A very long life.
  if (birth && death) {
    const int years = years_between(*birth, *death);
    const int limit = MAXIMUM_AGE + (vague(*birth, *death) ? VAGUE_MARGIN : 0);
    if (years > limit) {
      add(VERY_OLD, Severity::WARNING, message(named(), " : décès à ", years, " ans."));
    }
  }

  // 3. Recorded as living for too long: the birth alone decides the margin.
  if (birth && !death && person.vital_status == models::VitalStatus::LIVING) {
    const int years = years_between(*birth, today);
    const int limit = MAXIMUM_AGE + (vague(*birth) ? VAGUE_MARGIN : 0);
    if (years > limit) {
      add(LIVING_VERY_OLD, Severity::WARNING, message(named(), " : noté(e) vivant(e) à ", years, " ans."));
    }
  }

  // 4. Dated events against the birth and the death.
  for (const PersonEvent& event : events) {
    if (!event.date()) continue;
    const PartialDate& date = *event.date();
    if (birth && is_certainly_before(date, *birth)) {
      add(EVENT_BEFORE_BIRTH, Severity::ERROR,
          message(named(), " : ", event_label(event), " (", date.year(), ") avant la naissance (", birth->year(),
                  ")."));
    }
    if (!death) continue;
    if (event.kind() == EventKind::BURIAL) {
      if (is_certainly_before(date, *death)) {
        add(BURIAL_BEFORE_DEATH, Severity::ERROR,
            message(named(), " : inhumation (", date.year(), ") avant le décès (", death->year(), ")."));
      }
    } else if (is_certainly_before(*death, date)) {
      add(EVENT_AFTER_DEATH, Severity::ERROR,
          message(named(), " : ", event_label(event), " (", date.year(), ") après le décès (", death->year(),
                  ")."));
    }
  }
  return found;
}

// ---------------------------------------------------------------------------
// Rules on families

std::vector<Anomaly> parent_anomalies(const Person& parent, const Person& child, ParentLinkKind kind) {
  std::vector<Anomaly> found;
  const std::optional<PartialDate>& child_birth = child.birth.date();
  if (!child_birth) return found;
  const std::optional<PartialDate>& parent_birth = parent.birth.date();
  auto add = [&](std::string_view code, Severity severity, std::string text) {
    found.emplace_back(std::string(code), severity, std::move(text),
                       std::vector<std::string>{child.identifier, parent.identifier});
  };

  if (parent_birth && is_certainly_before(*child_birth, *parent_birth)) {
    add(CHILD_BEFORE_PARENT, Severity::ERROR,
        message(name(child), " (", child_birth->year(), ") est né(e) avant son parent ", name(parent), " (",
                parent_birth->year(), ")."));
    return found;
  }
  if (kind != ParentLinkKind::BIOLOGICAL) return found;

  if (parent_birth) {
    const int age = years_between(*parent_birth, *child_birth);
    const int margin = vague(*parent_birth, *child_birth) ? VAGUE_MARGIN : 0;
    const int oldest = parent.gender == Gender::MALE ? MAXIMUM_FATHER_AGE : MAXIMUM_MOTHER_AGE;
    std::string_view code;
    if (age < MINIMUM_PARENT_AGE - margin) {
      code = PARENT_TOO_YOUNG;
    } else if (parent.gender != Gender::UNKNOWN && age > oldest + margin) {
      code = PARENT_TOO_OLD;
    }
    if (!code.empty()) {
      add(code, Severity::WARNING, message(name(parent), " avait ", age, " ans à la naissance de ", name(child), "."));
    }
  }

  const std::optional<PartialDate>& parent_death = parent.death.date();
  if (parent_death && is_certainly_before(*parent_death, *child_birth)) {
    const std::optional<int> days = days_between(*parent_death, *child_birth);
    // A father (or a parent of unknown gender) may die before the birth of
    // his child; a mother cannot.
    const bool posthumous =
        parent.gender != Gender::FEMALE &&
        (days ? *days <= POSTHUMOUS_DAYS : child_birth->year() - parent_death->year() <= 1);
    if (!posthumous) {
      add(CHILD_AFTER_PARENT_DEATH, Severity::ERROR,
          message(name(child), " (", child_birth->year(), ") est né(e) après le décès de ", name(parent), " (",
                  parent_death->year(), ")."));
    }
  }
  return found;
}

std::vector<Anomaly> union_anomalies(const Union& union_record, const Person& first, const Person& second) {
  std::vector<Anomaly> found;
  const std::optional<PartialDate>& start = union_record.start().date();
  if (!start) return found;
  for (const Person* partner : {&first, &second}) {
    std::vector<std::string> persons{partner->identifier};
    for (const Person* other : {&first, &second}) {
      if (other->identifier != partner->identifier) persons.push_back(other->identifier);
    }
    auto add = [&](std::string_view code, Severity severity, std::string text) {
      found.emplace_back(std::string(code), severity, std::move(text), persons);
    };
    const std::optional<PartialDate>& birth = partner->birth.date();
    if (birth && is_certainly_before(*start, *birth)) {
      add(UNION_BEFORE_BIRTH, Severity::ERROR,
          message(name(*partner), " : union (", start->year(), ") avant sa naissance (", birth->year(), ")."));
    } else if (birth) {
      const int years = years_between(*birth, *start);
      const int margin = vague(*birth, *start) ? VAGUE_MARGIN : 0;
      if (years < MINIMUM_UNION_AGE - margin) {
        add(UNION_TOO_YOUNG, Severity::WARNING,
            message(name(*partner), " avait ", years, " ans au début de son union."));
      }
    }
    const std::optional<PartialDate>& death = partner->death.date();
    if (death && is_certainly_before(*death, *start)) {
      add(UNION_AFTER_DEATH, Severity::ERROR,
          message(name(*partner), " : union (", start->year(), ") après son décès (", death->year(), ")."));
    }
  }
  return found;
}

std::vector<Anomaly> sibling_anomalies(const Person& mother, std::span<const Person* const> children) {
  std::vector<Anomaly> found;
  std::vector<const Person*> born;
  for (const Person* child : children) {
    const std::optional<PartialDate>& birth = child->birth.date();
    if (birth && birth->day()) born.push_back(child);
  }
  if (born.size() < 2) return found;
  std::stable_sort(born.begin(), born.end(), [](const Person* left, const Person* right) {
    return left->birth.date()->sort_key() < right->birth.date()->sort_key();
  });
  for (std::size_t i = 0; i + 1 < born.size(); ++i) {
    const Person& older = *born[i];
    const Person& younger = *born[i + 1];
    const std::optional<int> days = days_between(*older.birth.date(), *younger.birth.date());
    if (!days || *days <= TWIN_DAYS || *days >= MINIMUM_SIBLING_DAYS) continue;
    found.emplace_back(std::string(SIBLINGS_TOO_CLOSE), Severity::WARNING,
                       message(name(older), " et ", name(younger), ", enfants de ", name(mother), ", sont nés à ",
                               *days, " jours d'écart."),
                       std::vector<std::string>{younger.identifier, older.identifier, mother.identifier});
  }
  return found;
}

// The evidence of a duplicate that its message gives: its reasons beyond
// the two names, in their order.
std::string duplicate_evidence(const matching::Duplicate& duplicate) {
  std::string evidence;
  for (const std::string& reason : duplicate.reasons) {
    if (reason == SAME_LAST_NAME || reason == SAME_FIRST_NAME) continue;
    if (!evidence.empty()) evidence.append(", ");
    evidence.append(reason);
  }
  return evidence;
}

std::string duplicate_message(const Person& first, std::string_view evidence) {
  return message(name(first), " est peut-être en double (", evidence, ").");
}

Anomaly duplicate_anomaly(const matching::Duplicate& duplicate, const Person& first) {
  return Anomaly(std::string(PROBABLE_DUPLICATE), Severity::DUPLICATE,
                 duplicate_message(first, duplicate_evidence(duplicate)),
                 std::vector<std::string>{duplicate.first, duplicate.second});
}

std::uint32_t SharedTexts::append(std::string text) {
  if (size_ % CHUNK == 0) {
    chunks_.push_back(std::make_shared<std::vector<std::string>>());
    chunks_.back()->reserve(CHUNK);
  } else if (last_shared_) {
    auto copy = std::make_shared<std::vector<std::string>>();
    copy->reserve(CHUNK);
    *copy = *chunks_.back();
    copy->reserve(CHUNK);
    chunks_.back() = std::move(copy);
  }
  last_shared_ = false;
  chunks_.back()->push_back(std::move(text));
  return size_++;
}

SharedTexts SharedTexts::share() const {
  last_shared_ = true;
  return *this;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// The search

namespace {

using WorkerPool = support::WorkerPool;

// Persons of the walk run by one slice of it.
constexpr std::size_t SLICE_PERSONS = 2048;
// Duplicate records made at a time, then read and freed.
constexpr std::size_t DUPLICATE_BATCH = std::size_t{1} << 16;

// A person of the search: the position of the identifier's first appearance
// in the list, and the record that appears last under it (none: absent).
struct Entry {
  std::uint32_t position = 0;
  const Person* person = nullptr;
};

// The persons of the search by identifier (by_identifier). Persons the graph
// knows are held by the graph's numbers, so that following a link or a union
// costs no hashing; the others (persons without links, genders or unions)
// by their identifier text.
class Index {
 public:
  Index(const std::vector<Person>& persons, const graph::FamilyGraph& graph)
      : graph_(graph), by_number_(graph.person_count()), first_appearance_(persons.size()) {
    std::uint32_t next_position = 0;
    for (std::size_t i = 0; i < persons.size(); ++i) {
      const Person& person = persons[i];
      const graph::PersonNumber number = graph.number_of(person.identifier);
      Entry* entry = nullptr;
      if (number != graph::NO_PERSON) {
        entry = &by_number_[number];
      } else {
        entry = &outside_.try_emplace(person.identifier).first->second;
      }
      if (entry->person == nullptr) {
        entry->position = next_position++;
        first_appearance_[i] = 1;
      }
      entry->person = &person;
    }
  }

  Entry find(graph::PersonNumber number) const {
    if (number >= by_number_.size()) return {};
    return by_number_[number];
  }
  const Entry* find(std::string_view identifier) const {
    const graph::PersonNumber number = graph_.number_of(identifier);
    if (number != graph::NO_PERSON) {
      return by_number_[number].person == nullptr ? nullptr : &by_number_[number];
    }
    auto found = outside_.find(identifier);
    return found == outside_.end() ? nullptr : &found->second;
  }
  // Whether the i-th person of the list is the first under its identifier.
  bool first_appearance(std::size_t i) const { return first_appearance_[i] != 0; }

 private:
  const graph::FamilyGraph& graph_;
  std::vector<Entry> by_number_;
  std::unordered_map<std::string_view, Entry> outside_;
  std::vector<char> first_appearance_;
};

PartialDate day_to_date(std::chrono::year_month_day day) {
  return PartialDate(static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                     static_cast<unsigned>(day.day()));
}

// Buffers of one thread's walk.
struct WalkBuffers {
  std::vector<const Person*> children;
  std::vector<std::string_view> unions;
};

// What the walk produces when it reaches one person of the list, at
// `position` (of its identifier's first appearance): the person's own rules,
// its parent links as child, the unions examined from it, and for a woman the
// births of her biological children. `find` gives the entry of a graph
// number. A union is examined once, from whichever of its two partners comes
// first in the list, at that partner's first appearance, and only when both
// partners are among the persons.
template <class Find>
void walk_person(const Person& person, std::uint32_t position, bool first_appearance, const Find& find,
                 const graph::FamilyGraph& graph, const EventsByPerson& events, const PartialDate& today,
                 WalkBuffers& buffers, std::vector<Anomaly>& found) {
  const std::vector<PersonEvent>* own_events = events.get(person.identifier);
  append(found, detail::person_anomalies(
                    person, own_events ? std::span<const PersonEvent>(*own_events) : std::span<const PersonEvent>(),
                    today));

  // The graph's indexes are read through views that never add a key: the
  // graph is shared with every other reader of the profile. A person the
  // graph does not know has no links and no unions.
  const graph::PersonNumber number = graph.number_of(person.identifier);
  if (number == graph::NO_PERSON) return;

  const graph::ListView<ParentLink> parent_links = graph.parent_links().list(number);
  for (auto link = parent_links.begin(); link != parent_links.end(); ++link) {
    const Entry parent = find(link.other());
    if (parent.person == nullptr) continue;
    append(found, detail::parent_anomalies(*parent.person, person, link->kind()));
  }

  if (first_appearance) {
    buffers.unions.clear();
    const graph::ListView<Union> unions = graph.unions().list(number);
    for (auto union_record = unions.begin(); union_record != unions.end(); ++union_record) {
      // The other end of the entry is the union's other partner.
      const Entry partner = find(union_record.other());
      if (partner.person == nullptr || partner.position < position) continue;
      const std::string_view identifier = union_record->identifier();
      if (std::find(buffers.unions.begin(), buffers.unions.end(), identifier) != buffers.unions.end()) continue;
      buffers.unions.push_back(identifier);
      const bool person_first = union_record->first_partner_identifier() == person.identifier;
      const Person& first = person_first ? person : *partner.person;
      const Person& second = person_first ? *partner.person : person;
      append(found, detail::union_anomalies(*union_record, first, second));
    }
  }

  if (person.gender == Gender::FEMALE) {
    buffers.children.clear();
    const graph::ListView<ParentLink> child_links = graph.child_links().list(number);
    for (auto link = child_links.begin(); link != child_links.end(); ++link) {
      if (link->kind() != ParentLinkKind::BIOLOGICAL) continue;
      const Entry child = find(link.other());
      if (child.person != nullptr) buffers.children.push_back(child.person);
    }
    append(found, detail::sibling_anomalies(person, buffers.children));
  }
}

// Runs work(slice) for each slice on the shared worker threads (the caller
// taking part), or here when there is one slice.
template <class Work>
void run_slices(std::size_t slices, Work&& work) {
  if (slices <= 1) {
    for (std::size_t slice = 0; slice < slices; ++slice) work(slice);
    return;
  }
  WorkerPool::Group group(WorkerPool::shared());
  for (std::size_t slice = 0; slice < slices; ++slice) group.run([&work, slice] { work(slice); });
  group.wait();
}

// The anomalies in their final order: errors, warnings, duplicates; within a
// severity by the position of the first person (`position_of`, 0 when
// unknown), then by code; the stable sort keeps the order of production
// (the order of `produced`) among equal keys. The sort key of every anomaly
// is computed once.
template <class PositionOf>
std::vector<Anomaly> in_final_order(const std::vector<const Anomaly*>& produced, const PositionOf& position_of,
                                    bool move_out) {
  struct SortKey {
    int rank;
    std::uint32_t position;
    std::string_view code;
    std::uint32_t index;
  };
  std::vector<SortKey> keys;
  keys.reserve(produced.size());
  for (std::size_t i = 0; i < produced.size(); ++i) {
    const Anomaly& anomaly = *produced[i];
    const std::uint32_t position = anomaly.persons().empty() ? 0 : position_of(anomaly.persons().front());
    keys.push_back(SortKey{rank(anomaly.severity()), position, anomaly.code(), static_cast<std::uint32_t>(i)});
  }
  std::stable_sort(keys.begin(), keys.end(), [](const SortKey& left, const SortKey& right) {
    if (left.rank != right.rank) return left.rank < right.rank;
    if (left.position != right.position) return left.position < right.position;
    return left.code < right.code;
  });
  std::vector<Anomaly> result;
  result.reserve(produced.size());
  for (const SortKey& key : keys) {
    if (move_out) {
      result.push_back(std::move(*const_cast<Anomaly*>(produced[key.index])));
    } else {
      result.push_back(*produced[key.index]);
    }
  }
  return result;
}

}  // namespace

std::vector<Anomaly> find_anomalies(const std::vector<Person>& persons, const graph::FamilyGraph& graph,
                                    const EventsByPerson& events, std::optional<std::chrono::year_month_day> today) {
  const PartialDate today_date = day_to_date(today ? *today : support::local_today());

  const Index by_identifier(persons, graph);
  const auto find = [&by_identifier](graph::PersonNumber number) { return by_identifier.find(number); };

  // The walk runs in consecutive slices of the persons at once, and the
  // duplicate search beside them; the slices' anomalies are joined in order,
  // as one walk in the order of the persons would produce them.
  const std::size_t slices = (persons.size() + SLICE_PERSONS - 1) / SLICE_PERSONS;
  std::vector<std::vector<Anomaly>> parts(slices);
  std::optional<matching::DuplicateRecords> duplicates;
  const auto walk_slice = [&](std::size_t slice) {
    WalkBuffers buffers;
    const std::size_t end = std::min(persons.size(), (slice + 1) * SLICE_PERSONS);
    for (std::size_t i = slice * SLICE_PERSONS; i < end; ++i) {
      const Person& person = persons[i];
      const Entry* entry = by_identifier.find(person.identifier);
      walk_person(person, entry->position, by_identifier.first_appearance(i), find, graph, events, today_date,
                  buffers, parts[slice]);
    }
  };
  run_slices(slices + 1, [&](std::size_t task) {
    if (task == 0) {
      duplicates.emplace(persons, graph);
    } else {
      walk_slice(task - 1);
    }
  });

  // The duplicates' records are read a batch at a time, each freed once its
  // anomalies are made.
  std::vector<Anomaly> duplicate_anomalies;
  duplicate_anomalies.reserve(duplicates->size());
  duplicates->visit_records(DUPLICATE_BATCH, [&](std::vector<matching::Duplicate>& records) {
    for (const matching::Duplicate& duplicate : records) {
      const Entry* first = by_identifier.find(duplicate.first);
      // The matching pairs only persons it was given; a pair outside them
      // would have nobody to name.
      if (first == nullptr || by_identifier.find(duplicate.second) == nullptr) continue;
      duplicate_anomalies.push_back(detail::duplicate_anomaly(duplicate, *first->person));
    }
  });
  duplicates.reset();
  std::vector<const Anomaly*> produced;
  for (const auto& part : parts) {
    for (const Anomaly& anomaly : part) produced.push_back(&anomaly);
  }
  for (const Anomaly& anomaly : duplicate_anomalies) produced.push_back(&anomaly);
  return in_final_order(
      produced,
      [&by_identifier](const std::string& identifier) {
        const Entry* entry = by_identifier.find(identifier);
        return entry ? entry->position : 0u;
      },
      true);
}

// ---------------------------------------------------------------------------
// The search kept between states

struct AnomalySearch::State {
  static constexpr std::uint32_t NONE = 0xFFFFFFFFu;

  // One anomaly produced at a person's turn of the walk, and the slot of its
  // first person.
  struct Kept {
    std::shared_ptr<const Anomaly> anomaly;
    std::uint32_t first_slot;
  };
  using Group = std::vector<Kept>;
  // A person's relatives in the last graph: filiation parents, then
  // filiation children, then partners.
  struct Relatives {
    std::vector<std::uint32_t> slots;
    std::uint32_t parent_count = 0;
    std::uint32_t child_count = 0;

    std::span<const std::uint32_t> parents() const { return {slots.data(), parent_count}; }
    std::span<const std::uint32_t> children() const { return {slots.data() + parent_count, child_count}; }
  };
  // A probable duplicate held alone.
  using Found = detail::FoundDuplicate;
  // One record of the result with what orders it: the slot of its first
  // person, the person at whose turn it was produced, its place there and
  // its record (that of the group).
  struct Ref {
    std::uint32_t first_slot;
    std::uint32_t owner;
    std::uint32_t index;
    std::shared_ptr<const Anomaly> rule;
  };

  // Every identifier met, by a dense number (its slot), kept while the
  // object lives so that a removed person's former relatives stay known;
  // the same texts shared with the results.
  graph::IdentifierTable identifiers;
  detail::SharedTexts identifier_texts;
  // By slot, the hash of the identifier (std::hash), made for the slots met
  // since the last result, the earlier ones shared with the results.
  std::shared_ptr<const std::vector<std::uint64_t>> identifier_hashes;
  // The messages of the duplicates met, each once, by number.
  detail::SharedTexts messages;
  std::unordered_map<std::string, std::uint32_t, support::StringHash, std::equal_to<>> message_of;
  // The number of the next duplicate found.
  std::uint32_t next_finding = 0;
  // By slot: the position in the persons of the last state (NONE: absent),
  // the relatives in its graph (filiation parents and children, partners),
  // the anomalies of the person's turn of the walk, the block of its last
  // name (NONE: absent) and its folded first name.
  std::vector<std::uint32_t> position;
  std::vector<Relatives> relatives;
  std::vector<Group> groups;
  std::vector<std::uint32_t> block;
  std::vector<std::uint32_t> first_name;
  // The slots in the order of the persons.
  std::vector<std::uint32_t> order;
  // The blocks: key and present members (in no order).
  std::vector<std::string> block_keys;
  std::unordered_map<std::string, std::uint32_t, support::StringHash, std::equal_to<>> block_of_key;
  std::vector<std::vector<std::uint32_t>> block_members;
  // The folded first names met.
  std::vector<std::string> first_names;
  std::unordered_map<std::string, std::uint32_t, support::StringHash, std::equal_to<>> first_name_of_text;
  // The records of the result in their order.
  std::vector<Ref> refs;
  // The probable duplicates: the table of the state at which it was made
  // (none where they are few), the persons set aside there by their
  // position in it (none: nobody) and how many, how many of its duplicates
  // name nobody set aside, and the duplicates held alone, in the result's
  // order.
  std::shared_ptr<const detail::DuplicateBase> base;
  std::shared_ptr<const std::vector<char>> excluded;
  std::size_t excluded_count = 0;
  std::size_t live = 0;
  std::shared_ptr<const std::vector<Found>> found;
  // False when the last inputs did not meet the conditions of the kept
  // search: the next call searches everything.
  bool exact = false;

  std::uint32_t find(std::string_view identifier) const {
    return identifiers.find(identifier);
  }
  std::uint32_t add(std::string_view identifier) {
    if (std::uint32_t found = find(identifier); found != NONE) return found;
    const std::uint32_t slot = identifiers.intern(identifier);
    identifier_texts.append(std::string(identifier));
    position.push_back(NONE);
    relatives.emplace_back();
    groups.emplace_back();
    block.push_back(NONE);
    first_name.push_back(NONE);
    return slot;
  }
  std::uint32_t block_for(const std::string& key) {
    auto [found, inserted] = block_of_key.try_emplace(key, static_cast<std::uint32_t>(block_keys.size()));
    if (inserted) {
      block_keys.push_back(key);
      block_members.emplace_back();
    }
    return found->second;
  }
  std::uint32_t first_name_for(std::string&& folded) {
    auto [found, inserted] =
        first_name_of_text.try_emplace(folded, static_cast<std::uint32_t>(first_names.size()));
    if (inserted) first_names.push_back(std::move(folded));
    return found->second;
  }
  void leave_block(std::uint32_t slot) {
    if (block[slot] == NONE) return;
    auto& members = block_members[block[slot]];
    members.erase(std::find(members.begin(), members.end(), slot));
    block[slot] = NONE;
  }
  std::uint32_t message_for(std::string&& text) {
    auto [found, inserted] = message_of.try_emplace(text, messages.size());
    if (inserted) messages.append(std::move(text));
    return found->second;
  }
  void join_block(std::uint32_t slot, std::uint32_t id) {
    if (block[slot] == id) return;
    leave_block(slot);
    block[slot] = id;
    block_members[id].push_back(slot);
  }
};

namespace {

using State = AnomalySearch::State;
constexpr std::uint32_t NONE = State::NONE;

// The inputs of one call as the kept search reads them: for every slot its
// record and position in the new persons.
struct Current {
  const std::vector<Person>& persons;
  const graph::FamilyGraph& graph;
  const EventsByPerson& events;
  PartialDate today;
  std::vector<const Person*> person;    // by slot; nullptr: absent
  std::vector<std::uint32_t> position;  // by slot; NONE: absent
  // Keeps the persons and graph alive (none: plain references).
  std::shared_ptr<const void> owner;

  std::uint32_t slot_of_number(const State& state, graph::PersonNumber number) const {
    return state.find(graph.identifier_of(number));
  }
  Entry entry(std::uint32_t slot) const {
    if (slot == NONE || person[slot] == nullptr) return {};
    return Entry{position[slot], person[slot]};
  }
};

enum class Relation { PARENTS, CHILDREN, PARTNERS };

// The relatives of one person in the new graph, as slots (persons the state
// does not know are left out: the graph knows no one beyond the persons).
void relatives_in(const State& state, const Current& current, std::uint32_t slot, Relation relation,
                  std::vector<graph::PersonNumber>& numbers, std::vector<std::uint32_t>& out) {
  out.clear();
  const graph::PersonNumber number = current.graph.number_of(state.identifiers.name(slot));
  if (number == graph::NO_PERSON) return;
  switch (relation) {
    case Relation::PARENTS: current.graph.parent_numbers(number, true, numbers); break;
    case Relation::CHILDREN: current.graph.child_numbers(number, numbers); break;
    case Relation::PARTNERS: current.graph.partner_numbers(number, numbers); break;
  }
  for (graph::PersonNumber other : numbers) {
    const std::uint32_t found = current.slot_of_number(state, other);
    if (found != NONE) out.push_back(found);
  }
}

bool same_members(std::vector<std::uint32_t> first, std::vector<std::uint32_t> second) {
  if (first.size() != second.size()) return false;
  std::sort(first.begin(), first.end());
  std::sort(second.begin(), second.end());
  return first == second;
}

// A group of the state from what one turn of the walk produced.
void keep_group(const State& state, std::vector<Anomaly>&& produced, State::Group& group) {
  group.clear();
  group.reserve(produced.size());
  for (Anomaly& anomaly : produced) {
    const std::uint32_t first_slot = state.find(anomaly.persons().front());
    group.push_back(State::Kept{std::make_shared<const Anomaly>(std::move(anomaly)), first_slot});
  }
}

// The relatives of one person in the new graph, kept in the state.
void keep_relatives(const State& state, const Current& current, std::uint32_t slot,
                    std::vector<graph::PersonNumber>& numbers, std::vector<std::uint32_t>& found,
                    State::Relatives& kept) {
  kept.slots.clear();
  relatives_in(state, current, slot, Relation::PARENTS, numbers, found);
  kept.parent_count = static_cast<std::uint32_t>(found.size());
  kept.slots.insert(kept.slots.end(), found.begin(), found.end());
  relatives_in(state, current, slot, Relation::CHILDREN, numbers, found);
  kept.child_count = static_cast<std::uint32_t>(found.size());
  kept.slots.insert(kept.slots.end(), found.begin(), found.end());
  relatives_in(state, current, slot, Relation::PARTNERS, numbers, found);
  kept.slots.insert(kept.slots.end(), found.begin(), found.end());
  kept.slots.shrink_to_fit();
}

// Walks the given persons (slots present in the new persons) again, in slices
// on the worker threads when they are many.
void walk_again(State& state, const Current& current, const std::vector<std::uint32_t>& slots) {
  const auto find = [&](graph::PersonNumber number) {
    return current.entry(current.slot_of_number(state, number));
  };
  const std::size_t slices = (slots.size() + SLICE_PERSONS - 1) / SLICE_PERSONS;
  run_slices(slices, [&](std::size_t slice) {
    WalkBuffers buffers;
    std::vector<Anomaly> produced;
    const std::size_t end = std::min(slots.size(), (slice + 1) * SLICE_PERSONS);
    for (std::size_t i = slice * SLICE_PERSONS; i < end; ++i) {
      const std::uint32_t slot = slots[i];
      produced.clear();
      walk_person(*current.person[slot], current.position[slot], true, find, current.graph, current.events,
                  current.today, buffers, produced);
      keep_group(state, std::move(produced), state.groups[slot]);
    }
  });
}

// Whether the duplicate search may score a pair of persons of one block:
// the exact prunings of find_duplicates (genders, births far apart).
bool may_pair(const Person& one, const Person& other) {
  if (one.gender != other.gender && one.gender != Gender::UNKNOWN && other.gender != Gender::UNKNOWN) return false;
  const auto& mine = one.birth.date();
  const auto& theirs = other.birth.date();
  if (mine && theirs) {
    const int gap = mine->year() > theirs->year() ? mine->year() - theirs->year() : theirs->year() - mine->year();
    if (gap > 15) return false;
  }
  return true;
}

// The messages of the duplicates of one call: most pairs of a block share
// the name of their first person and their evidence, so each message is
// made once for each pair of those.
class DuplicateMessages {
 public:
  std::uint32_t of(State& state, const Current& current, std::uint32_t first, std::string evidence) {
    // Pairs in a row mostly share their first person and evidence.
    if (last_evidence_ != nullptr && first == last_first_ && evidence == *last_evidence_) return last_message_;
    auto [known, added] = evidence_of_.try_emplace(std::move(evidence), static_cast<std::uint32_t>(evidence_of_.size()));
    const std::uint64_t key = (static_cast<std::uint64_t>(first) << 32) | known->second;
    auto [found, inserted] = message_of_.try_emplace(key, 0);
    if (inserted) found->second = state.message_for(detail::duplicate_message(*current.person[first], known->first));
    last_evidence_ = &known->first;
    last_first_ = first;
    last_message_ = found->second;
    return found->second;
  }

 private:
  std::unordered_map<std::string, std::uint32_t> evidence_of_;
  std::unordered_map<std::uint64_t, std::uint32_t> message_of_;
  const std::string* last_evidence_ = nullptr;
  std::uint32_t last_first_ = 0;
  std::uint32_t last_message_ = 0;
};

// Gives found(finding) for each duplicate record of a batch, in order: the
// slots and evidence of the records are read in slices on the pool, then
// the messages and numbers given in order.
template <class Found>
void read_duplicates(State& state, const Current& current, const std::vector<matching::Duplicate>& records,
                     DuplicateMessages& messages, Found&& found) {
  struct Read {
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    std::string evidence;
  };
  constexpr std::size_t SLICE_RECORDS = 4096;
  std::vector<Read> read(records.size());
  run_slices((records.size() + SLICE_RECORDS - 1) / SLICE_RECORDS, [&](std::size_t slice) {
    const std::size_t end = std::min(records.size(), (slice + 1) * SLICE_RECORDS);
    for (std::size_t i = slice * SLICE_RECORDS; i < end; ++i) {
      read[i] = Read{state.find(records[i].first), state.find(records[i].second),
                     detail::duplicate_evidence(records[i])};
    }
  });
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::uint32_t message = messages.of(state, current, read[i].first, std::move(read[i].evidence));
    found(State::Found{read[i].first, read[i].second, message, state.next_finding++, records[i].score});
  }
}

// Scores again the pairs of the blocks in which a person of `touched`
// (flags by slot) takes part, each pair holding at least one such person;
// gives the duplicates found.
std::vector<State::Found> search_pairs_again(State& state, const Current& current, const std::vector<char>& touched,
                                             const std::vector<std::uint32_t>& touched_slots) {
  std::vector<State::Found> result;
  // The blocks to visit, each once.
  std::vector<std::uint32_t> blocks;
  for (std::uint32_t slot : touched_slots) {
    const std::uint32_t block = state.block[slot];
    if (block == NONE || state.block_keys[block].empty()) continue;
    blocks.push_back(block);
  }
  std::sort(blocks.begin(), blocks.end());
  blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
  // Pairs that the pair score rules out at once (genders, births, first
  // names that contradict each other) are not formed. The first names are
  // compared the way round the pair score compares them.
  std::unordered_map<std::uint64_t, bool> contradicting;
  auto first_names_contradict = [&](std::uint32_t one, std::uint32_t other) {
    const std::uint32_t mine = state.first_name[one];
    const std::uint32_t theirs = state.first_name[other];
    const std::uint64_t key = (static_cast<std::uint64_t>(mine) << 32) | theirs;
    auto [found, inserted] = contradicting.try_emplace(key, false);
    if (inserted) {
      found->second = !matching::detail::first_names_joined(state.first_names[mine], state.first_names[theirs]);
    }
    return found->second;
  };
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  for (std::uint32_t block : blocks) {
    const auto& members = state.block_members[block];
    for (std::uint32_t one : members) {
      if (touched[one] == 0) continue;
      const Person& mine = *current.person[one];
      for (std::uint32_t other : members) {
        if (other == one || (touched[other] != 0 && other < one)) continue;
        if (!may_pair(mine, *current.person[other])) continue;
        const bool one_earlier = current.position[one] < current.position[other];
        if (first_names_contradict(one_earlier ? one : other, one_earlier ? other : one)) continue;
        pairs.emplace_back(one, other);
      }
    }
  }
  if (pairs.empty()) return result;
  // The matching view of the persons of these pairs and of their relatives
  // (what the pair score and the namesakes tests read), in the order of the
  // persons, so that each pair is scored the way round the whole search
  // scores it.
  std::vector<std::uint32_t> side_slots;
  {
    std::vector<char> taken(state.identifiers.size(), 0);
    std::vector<graph::PersonNumber> numbers;
    std::vector<std::uint32_t> relatives;
    auto take = [&](std::uint32_t slot) {
      if (taken[slot] == 0 && current.person[slot] != nullptr) {
        taken[slot] = 1;
        side_slots.push_back(slot);
      }
    };
    for (const auto& [one, other] : pairs) {
      take(one);
      take(other);
    }
    const std::size_t paired = side_slots.size();
    for (std::size_t i = 0; i < paired; ++i) {
      for (Relation relation : {Relation::PARENTS, Relation::CHILDREN, Relation::PARTNERS}) {
        relatives_in(state, current, side_slots[i], relation, numbers, relatives);
        for (std::uint32_t relative : relatives) take(relative);
      }
    }
  }
  std::sort(side_slots.begin(), side_slots.end(),
            [&](std::uint32_t a, std::uint32_t b) { return current.position[a] < current.position[b]; });
  std::vector<const Person*> side_persons;
  side_persons.reserve(side_slots.size());
  std::unordered_map<std::uint32_t, matching::detail::Side::Index> side_index;
  for (std::uint32_t slot : side_slots) {
    side_index.emplace(slot, static_cast<matching::detail::Side::Index>(side_persons.size()));
    side_persons.push_back(current.person[slot]);
  }
  const matching::detail::Side side(std::move(side_persons), current.graph);

  // The pairs scored in slices keep only the side positions of the
  // duplicates; their records are made afterwards a batch at a time, in
  // slices, each batch freed once read.
  using SideIndex = matching::detail::Side::Index;
  constexpr std::size_t SLICE_PAIRS = std::size_t{1} << 14;
  const std::size_t slices = (pairs.size() + SLICE_PAIRS - 1) / SLICE_PAIRS;
  std::vector<std::vector<std::pair<SideIndex, SideIndex>>> parts(slices);
  run_slices(slices, [&](std::size_t slice) {
    matching::detail::DuplicateScorer scorer;
    const std::size_t end = std::min(pairs.size(), (slice + 1) * SLICE_PAIRS);
    for (std::size_t i = slice * SLICE_PAIRS; i < end; ++i) {
      const auto a = side_index.at(pairs[i].first);
      const auto b = side_index.at(pairs[i].second);
      if (!matching::detail::takes_part_in_duplicates(side, a) ||
          !matching::detail::takes_part_in_duplicates(side, b)) {
        continue;
      }
      if (scorer.duplicate_score(side, a, b)) parts[slice].emplace_back(a, b);
    }
  });
  pairs = {};
  std::vector<std::pair<SideIndex, SideIndex>> found;
  {
    std::size_t total = 0;
    for (const auto& part : parts) total += part.size();
    found.reserve(total);
    for (auto& part : parts) {
      found.insert(found.end(), part.begin(), part.end());
      part = {};
    }
  }
  constexpr std::size_t SLICE_RECORDS = 4096;
  DuplicateMessages messages;
  std::vector<matching::Duplicate> records;
  for (std::size_t start = 0; start < found.size(); start += DUPLICATE_BATCH) {
    const std::size_t count = std::min(DUPLICATE_BATCH, found.size() - start);
    records.assign(count, matching::Duplicate{});
    run_slices((count + SLICE_RECORDS - 1) / SLICE_RECORDS, [&](std::size_t slice) {
      matching::detail::DuplicateScorer scorer;
      const std::size_t end = std::min(count, (slice + 1) * SLICE_RECORDS);
      for (std::size_t i = slice * SLICE_RECORDS; i < end; ++i) {
        records[i] = scorer.record(side, found[start + i].first, found[start + i].second);
      }
    });
    read_duplicates(state, current, records, messages, [&](const State::Found& duplicate) { result.push_back(duplicate); });
  }
  return result;
}

// The order of the records: errors, warnings, duplicates; within a
// severity by the position of the first person, then by code; then in the
// order of production: the turn of the walk and the place in it.
struct RefOrder {
  const Current& current;

  bool operator()(const State::Ref& a, const State::Ref& b) const {
    const Anomaly& one = *a.rule;
    const Anomaly& other = *b.rule;
    if (one.severity() != other.severity()) return rank(one.severity()) < rank(other.severity());
    const std::uint32_t mine = current.position[a.first_slot];
    const std::uint32_t theirs = current.position[b.first_slot];
    if (mine != theirs) return mine < theirs;
    if (one.code() != other.code()) return one.code() < other.code();
    const std::uint32_t mine_owner = current.position[a.owner];
    const std::uint32_t their_owner = current.position[b.owner];
    if (mine_owner != their_owner) return mine_owner < their_owner;
    return a.index < b.index;
  }
};

// The order of the duplicates held alone: by the position of the first
// person, then by decreasing score, then by the identifiers of the first and
// second persons.
struct FoundOrder {
  const State& state;
  const std::vector<std::uint32_t>& position;

  bool operator()(const State::Found& a, const State::Found& b) const {
    if (position[a.first] != position[b.first]) return position[a.first] < position[b.first];
    const long mine = std::lround(a.score * 100.0);
    const long theirs = std::lround(b.score * 100.0);
    if (mine != theirs) return mine > theirs;
    if (a.first != b.first) return state.identifiers.name(a.first) < state.identifiers.name(b.first);
    return state.identifiers.name(a.second) < state.identifiers.name(b.second);
  }
};

void add_refs(const State::Group& group, std::uint32_t owner, std::vector<State::Ref>& refs) {
  for (std::size_t i = 0; i < group.size(); ++i) {
    refs.push_back(State::Ref{group[i].first_slot, owner, static_cast<std::uint32_t>(i), group[i].anomaly});
  }
}

std::shared_ptr<const AnomalySearch::Anomalies> snapshot(State& state) {
  const std::size_t slots = state.identifier_texts.size();
  if (!state.identifier_hashes || state.identifier_hashes->size() != slots) {
    auto hashes = state.identifier_hashes ? std::make_shared<std::vector<std::uint64_t>>(*state.identifier_hashes)
                                          : std::make_shared<std::vector<std::uint64_t>>();
    hashes->reserve(slots);
    const std::hash<std::string_view> hash;
    for (std::uint32_t slot = static_cast<std::uint32_t>(hashes->size()); slot < slots; ++slot) {
      hashes->push_back(hash(state.identifier_texts[slot]));
    }
    state.identifier_hashes = std::move(hashes);
  }
  std::vector<std::shared_ptr<const Anomaly>> records;
  records.reserve(state.refs.size());
  for (const State::Ref& ref : state.refs) records.push_back(ref.rule);
  auto duplicates = std::make_shared<DuplicateAnomalies::Data>();
  duplicates->base = state.base;
  duplicates->excluded = state.excluded;
  duplicates->live = state.live;
  duplicates->found = state.found;
  duplicates->position = std::make_shared<const std::vector<std::uint32_t>>(state.position);
  duplicates->identifiers = state.identifier_texts.share();
  duplicates->identifier_hashes = state.identifier_hashes;
  duplicates->messages = state.messages.share();
  return std::make_shared<const SearchedAnomalies>(std::move(records), DuplicateAnomalies(std::move(duplicates)));
}

// Beyond this many persons set aside by one change, or duplicates held
// alone beside the table, the table is made again from the new state.
constexpr std::size_t MOST_EXCLUDED_AT_ONCE = 128;
constexpr std::size_t MOST_FOUND_BESIDE_TABLE = std::size_t{1} << 21;

// The duplicates of the table of the current inputs (`order`: the slots in
// the order of the persons) become those of the state: the table itself
// where they are many, else each held alone.
void keep_duplicates(State& state, const Current& current, const std::vector<std::uint32_t>& order,
                     std::unique_ptr<matching::detail::Side> side,
                     std::unique_ptr<matching::detail::DuplicateTable> table) {
  using matching::detail::DuplicatesByFirst;
  using matching::detail::Side;
  state.excluded = nullptr;
  state.excluded_count = 0;
  if (table->size() >= detail::least_tabled_duplicates()) {
    auto by_first = std::make_unique<DuplicatesByFirst>(*table);
    auto base = std::make_shared<detail::DuplicateBase>();
    base->owner = current.owner;
    if (!base->owner) {
      // The table reads its side while it is made only: the side that the
      // list reads afterwards is one over copies of the inputs.
      auto copies = std::make_shared<const std::pair<std::vector<Person>, graph::FamilyGraph>>(current.persons,
                                                                                             current.graph);
      side = std::make_unique<Side>(copies->first, copies->second);
      base->owner = copies;
    }
    base->slot_of = order;
    base->index_of.assign(state.identifiers.size(), detail::DuplicateBase::NONE);
    for (std::uint32_t i = 0; i < order.size(); ++i) base->index_of[order[i]] = i;
    state.live = table->size();
    base->side = std::move(side);
    base->table = std::move(table);
    base->by_first = std::move(by_first);
    state.base = std::move(base);
    state.found = std::make_shared<const std::vector<State::Found>>();
    return;
  }
  state.base = nullptr;
  state.live = 0;
  // In their final order: they come in the order of find_duplicates, so
  // that ordering them by the position of the person each names first (of
  // the earlier identifier), keeping their order otherwise, gives it. Their
  // records are made a batch at a time and freed once read.
  std::vector<matching::detail::SidePair> pairs = table->pairs();
  table.reset();
  const auto first_of = [&side](const matching::detail::SidePair& pair) {
    return side->identifier(pair.one) < side->identifier(pair.other) ? pair.one : pair.other;
  };
  std::stable_sort(pairs.begin(), pairs.end(), [&first_of](const auto& a, const auto& b) {
    return first_of(a) < first_of(b);
  });
  std::vector<State::Found> found;
  found.reserve(pairs.size());
  DuplicateMessages messages;
  for (std::size_t from = 0; from < pairs.size(); from += DUPLICATE_BATCH) {
    const std::span<const matching::detail::SidePair> batch(pairs.data() + from,
                                                            std::min(DUPLICATE_BATCH, pairs.size() - from));
    const std::vector<matching::Duplicate> records = matching::detail::records_of(*side, batch);
    read_duplicates(state, current, records, messages, [&](const State::Found& duplicate) { found.push_back(duplicate); });
  }
  state.found = std::make_shared<const std::vector<State::Found>>(std::move(found));
}

// The duplicate table made again from the current inputs.
void remake_duplicates(State& state, const Current& current, const std::vector<std::uint32_t>& order) {
  auto side = std::make_unique<matching::detail::Side>(current.persons, current.graph);
  auto table = std::make_unique<matching::detail::DuplicateTable>(*side);
  keep_duplicates(state, current, order, std::move(side), std::move(table));
}

// The whole search into a fresh state; false (and the state inexact) when
// the inputs do not meet the conditions of the kept search.
bool search_everything(State& state, Current& current) {
  state = State{};
  const auto& persons = current.persons;
  const graph::FamilyGraph& graph = current.graph;
  if (graph.person_count() != persons.size()) return false;
  std::vector<std::uint32_t> slot_by_number(graph.person_count(), NONE);
  state.order.reserve(persons.size());
  for (std::size_t i = 0; i < persons.size(); ++i) {
    const std::string& identifier = persons[i].identifier;
    if (state.find(identifier) != NONE) return false;
    const graph::PersonNumber number = graph.number_of(identifier);
    if (number == graph::NO_PERSON) return false;
    const std::uint32_t slot = state.add(identifier);
    state.position[slot] = static_cast<std::uint32_t>(i);
    state.order.push_back(slot);
    slot_by_number[number] = slot;
  }
  current.person.assign(state.identifiers.size(), nullptr);
  current.position = state.position;
  for (std::size_t i = 0; i < persons.size(); ++i) current.person[state.order[i]] = &persons[i];

  std::unique_ptr<matching::detail::Side> side;
  std::unique_ptr<matching::detail::DuplicateTable> table;
  const std::size_t slices = (persons.size() + SLICE_PERSONS - 1) / SLICE_PERSONS;
  // Each slice folds the last and first names it meets, each text once.
  std::vector<std::unordered_map<std::string_view, std::string>> keys(slices);
  std::vector<std::unordered_map<std::string_view, std::string>> folded(slices);
  run_slices(slices + 1, [&](std::size_t task) {
    if (task == 0) {
      side = std::make_unique<matching::detail::Side>(persons, graph);
      table = std::make_unique<matching::detail::DuplicateTable>(*side);
      return;
    }
    const std::size_t slice = task - 1;
    const auto find = [&](graph::PersonNumber number) {
      return current.entry(number < slot_by_number.size() ? slot_by_number[number] : NONE);
    };
    WalkBuffers buffers;
    std::vector<Anomaly> produced;
    std::vector<graph::PersonNumber> numbers;
    auto keep = [&](State::Relatives& kept) {
      for (graph::PersonNumber other : numbers) kept.slots.push_back(slot_by_number[other]);
    };
    const std::size_t end = std::min(persons.size(), (slice + 1) * SLICE_PERSONS);
    for (std::size_t i = slice * SLICE_PERSONS; i < end; ++i) {
      const std::uint32_t slot = state.order[i];
      const Person& person = persons[i];
      produced.clear();
      walk_person(person, static_cast<std::uint32_t>(i), true, find, graph, current.events, current.today, buffers,
                  produced);
      keep_group(state, std::move(produced), state.groups[slot]);
      const graph::PersonNumber number = graph.number_of(person.identifier);
      State::Relatives& relatives = state.relatives[slot];
      graph.parent_numbers(number, true, numbers);
      keep(relatives);
      relatives.parent_count = static_cast<std::uint32_t>(relatives.slots.size());
      graph.child_numbers(number, numbers);
      keep(relatives);
      relatives.child_count = static_cast<std::uint32_t>(relatives.slots.size()) - relatives.parent_count;
      graph.partner_numbers(number, numbers);
      keep(relatives);
      relatives.slots.shrink_to_fit();
      keys[slice].try_emplace(person.last_name, std::string());
      folded[slice].try_emplace(person.first_name, std::string());
    }
    for (auto& [last_name, key] : keys[slice]) key = matching::detail::block_key_of(last_name);
    for (auto& [first_name, text] : folded[slice]) text = matching::normalize(first_name);
  });
  for (std::size_t i = 0; i < persons.size(); ++i) {
    const std::uint32_t slot = state.order[i];
    const std::string& key = keys[i / SLICE_PERSONS].find(persons[i].last_name)->second;
    state.join_block(slot, state.block_for(key));
    state.first_name[slot] = state.first_name_for(std::string(folded[i / SLICE_PERSONS].find(persons[i].first_name)->second));
  }
  std::size_t rules = 0;
  for (std::uint32_t slot : state.order) rules += state.groups[slot].size();
  state.refs.reserve(rules);
  for (std::uint32_t slot : state.order) add_refs(state.groups[slot], slot, state.refs);
  // The walk produced them by person: stable, the order of production
  // decides between equal keys.
  std::stable_sort(state.refs.begin(), state.refs.end(), RefOrder{current});
  keep_duplicates(state, current, state.order, std::move(side), std::move(table));
  state.exact = true;
  return true;
}

}  // namespace

struct AnomalySearch::Inputs {
  const std::vector<Person>& persons;
  const graph::FamilyGraph& graph;
  std::shared_ptr<const void> owner;
};

namespace {

// Shared inputs, kept alive together.
struct SharedInputs {
  std::shared_ptr<const std::vector<Person>> persons;
  std::shared_ptr<const graph::FamilyGraph> graph;
};

std::shared_ptr<const void> owner_of(std::shared_ptr<const std::vector<Person>> persons,
                                     std::shared_ptr<const graph::FamilyGraph> graph) {
  return std::make_shared<const SharedInputs>(SharedInputs{std::move(persons), std::move(graph)});
}

}  // namespace

AnomalySearch::AnomalySearch(const std::vector<Person>& persons, const graph::FamilyGraph& graph,
                             const EventsByPerson& events, std::optional<std::chrono::year_month_day> today)
    : AnomalySearch(Inputs{persons, graph, nullptr}, events, today ? *today : support::local_today()) {}

AnomalySearch::AnomalySearch(std::shared_ptr<const std::vector<Person>> persons,
                             std::shared_ptr<const graph::FamilyGraph> graph, const EventsByPerson& events,
                             std::optional<std::chrono::year_month_day> today)
    : AnomalySearch(Inputs{*persons, *graph, owner_of(persons, graph)}, events,
                    today ? *today : support::local_today()) {}

AnomalySearch::AnomalySearch(const Inputs& inputs, const EventsByPerson& events, std::chrono::year_month_day day)
    : day_(day), state_(std::make_unique<State>()) {
  Current current{inputs.persons, inputs.graph, events, day_to_date(day_), {}, {}, inputs.owner};
  if (search_everything(*state_, current)) {
    result_ = snapshot(*state_);
  } else {
    *state_ = State{};
    std::vector<std::shared_ptr<const Anomaly>> records;
    for (Anomaly& anomaly : find_anomalies(inputs.persons, inputs.graph, events, day_)) {
      records.push_back(std::make_shared<const Anomaly>(std::move(anomaly)));
    }
    result_ = std::make_shared<const SearchedAnomalies>(std::move(records), DuplicateAnomalies());
  }
}

AnomalySearch::~AnomalySearch() = default;
AnomalySearch::AnomalySearch(AnomalySearch&&) noexcept = default;
AnomalySearch& AnomalySearch::operator=(AnomalySearch&&) noexcept = default;

std::vector<Anomaly> AnomalySearch::anomalies() const {
  std::vector<Anomaly> result;
  result.reserve(result_->size());
  for (std::size_t i = 0; i < result_->record_count(); ++i) result.push_back(*result_->anomaly(i));
  const DuplicateAnomalies& duplicates = result_->duplicates();
  std::vector<DuplicateAnomalies::Entry> part;
  const auto flush = [&] {
    for (const auto& anomaly : duplicates.anomalies(part)) result.push_back(*anomaly);
    part.clear();
  };
  duplicates.visit([&](const DuplicateAnomalies::Entry& entry) {
    part.push_back(entry);
    if (part.size() == DUPLICATE_BATCH) flush();
    return true;
  });
  flush();
  return result;
}

void AnomalySearch::update(const std::vector<Person>& persons, const graph::FamilyGraph& graph,
                           const EventsByPerson& events, std::span<const std::string> changed,
                           std::optional<std::chrono::year_month_day> today) {
  update(Inputs{persons, graph, nullptr}, events, changed, today ? *today : support::local_today());
}

void AnomalySearch::update(std::shared_ptr<const std::vector<Person>> persons,
                           std::shared_ptr<const graph::FamilyGraph> graph, const EventsByPerson& events,
                           std::span<const std::string> changed, std::optional<std::chrono::year_month_day> today) {
  update(Inputs{*persons, *graph, owner_of(persons, graph)}, events, changed,
         today ? *today : support::local_today());
}

void AnomalySearch::update(const Inputs& inputs, const EventsByPerson& events, std::span<const std::string> changed,
                           std::chrono::year_month_day day) {
  const std::vector<Person>& persons = inputs.persons;
  const graph::FamilyGraph& graph = inputs.graph;
  State& state = *state_;
  auto everything = [&] { *this = AnomalySearch(inputs, events, day); };
  if (day != day_ || !state.exact || graph.person_count() != persons.size()) return everything();
  // Until the end of this call the state is not that of any inputs.
  state.exact = false;
  kept_ = false;
  fresh_.clear();

  Current current{persons, graph, events, day_to_date(day), {}, {}, inputs.owner};
  // The new order: most persons keep their neighbours, so each is first
  // looked for just after the previous one's former place, and only then by
  // its identifier; slices of the persons are looked up at once.
  std::vector<std::uint32_t> order(persons.size(), NONE);
  {
    const std::vector<std::uint32_t>& old = state.order;
    constexpr std::size_t SLICE = 16384;
    run_slices((persons.size() + SLICE - 1) / SLICE, [&](std::size_t slice) {
      std::size_t next = old.size();
      const std::size_t end = std::min(persons.size(), (slice + 1) * SLICE);
      for (std::size_t i = slice * SLICE; i < end; ++i) {
        const std::string& identifier = persons[i].identifier;
        if (next < old.size() && state.identifiers.name(old[next]) == identifier) {
          order[i] = old[next++];
          continue;
        }
        const std::uint32_t slot = state.find(identifier);
        order[i] = slot;
        if (slot != NONE && state.position[slot] != NONE) next = state.position[slot] + std::size_t{1};
      }
    });
    for (std::size_t i = 0; i < persons.size(); ++i) {
      if (order[i] == NONE) order[i] = state.add(persons[i].identifier);
    }
    current.person.assign(state.identifiers.size(), nullptr);
    current.position.assign(state.identifiers.size(), NONE);
    for (std::size_t i = 0; i < persons.size(); ++i) {
      const std::uint32_t slot = order[i];
      // An identifier given twice.
      if (current.position[slot] != NONE) return everything();
      current.position[slot] = static_cast<std::uint32_t>(i);
      current.person[slot] = &persons[i];
    }
  }
  const std::size_t slots = state.identifiers.size();

  // The persons changed: those named, those added and those removed.
  std::vector<char> is_changed(slots, 0);
  std::vector<std::uint32_t> changed_slots;
  auto mark = [](std::vector<char>& flags, std::vector<std::uint32_t>& list, std::uint32_t slot) {
    if (flags[slot] == 0) {
      flags[slot] = 1;
      list.push_back(slot);
    }
  };
  for (const std::string& identifier : changed) {
    const std::uint32_t slot = state.find(identifier);
    if (slot != NONE && (state.position[slot] != NONE || current.position[slot] != NONE)) {
      mark(is_changed, changed_slots, slot);
    }
  }
  for (std::uint32_t slot : state.order) {
    if (current.position[slot] == NONE) mark(is_changed, changed_slots, slot);
  }
  for (std::uint32_t slot : order) {
    if (state.position[slot] == NONE) mark(is_changed, changed_slots, slot);
  }
  // The persons not changed keep their order among themselves; when they do
  // not, the order of the list changed in a way no change explains.
  {
    std::uint32_t last = 0;
    bool first = true;
    for (std::uint32_t slot : order) {
      if (is_changed[slot] != 0) continue;
      if (!first && state.position[slot] <= last) return everything();
      last = state.position[slot];
      first = false;
    }
  }

  // The walk's turns to take again: the persons changed and their relatives
  // before and after the change (their rules read the records of parents,
  // partners and children).
  std::vector<graph::PersonNumber> numbers;
  std::vector<std::uint32_t> found;
  std::vector<char> is_walked(slots, 0);
  std::vector<std::uint32_t> walked;
  for (std::uint32_t slot : changed_slots) {
    mark(is_walked, walked, slot);
    for (std::uint32_t relative : state.relatives[slot].slots) mark(is_walked, walked, relative);
    for (Relation relation : {Relation::PARENTS, Relation::CHILDREN, Relation::PARTNERS}) {
      relatives_in(state, current, slot, relation, numbers, found);
      for (std::uint32_t relative : found) mark(is_walked, walked, relative);
    }
  }
  // The duplicate pairs to score again: those of the persons walked again,
  // and of every descendant of a person whose parents changed (the namesakes
  // tests read whole ancestries).
  std::vector<char> is_touched = is_walked;
  std::vector<std::uint32_t> touched = walked;
  {
    std::vector<std::uint32_t> queue;
    std::vector<char> queued(slots, 0);
    for (std::uint32_t slot : walked) {
      relatives_in(state, current, slot, Relation::PARENTS, numbers, found);
      const auto parents = state.relatives[slot].parents();
      if (!same_members(found, std::vector<std::uint32_t>(parents.begin(), parents.end()))) mark(queued, queue, slot);
    }
    for (std::size_t front = 0; front < queue.size(); ++front) {
      const std::uint32_t slot = queue[front];
      mark(is_touched, touched, slot);
      for (std::uint32_t child : state.relatives[slot].children()) mark(queued, queue, child);
      relatives_in(state, current, slot, Relation::CHILDREN, numbers, found);
      for (std::uint32_t child : found) mark(queued, queue, child);
    }
  }

  // The relatives kept become those of the new graph.
  for (std::uint32_t slot : walked) {
    keep_relatives(state, current, slot, numbers, found, state.relatives[slot]);
  }
  // The blocks and folded first names of the persons changed.
  for (std::uint32_t slot : changed_slots) {
    const Person* person = current.person[slot];
    if (person == nullptr) {
      state.leave_block(slot);
    } else {
      state.join_block(slot, state.block_for(matching::detail::block_key_of(person->last_name)));
      state.first_name[slot] = state.first_name_for(matching::normalize(person->first_name));
    }
  }

  std::vector<std::uint32_t> present;
  for (std::uint32_t slot : walked) {
    if (current.person[slot] != nullptr) {
      present.push_back(slot);
    } else {
      state.groups[slot] = State::Group{};
    }
  }
  walk_again(state, current, present);
  // The persons whose pairs the table no longer tells: those touched that
  // it holds and that are not set aside yet.
  std::vector<std::uint32_t> excluded_now;
  if (state.base) {
    for (std::uint32_t slot : touched) {
      const std::uint32_t index = state.base->index_of_slot(slot);
      if (index != detail::DuplicateBase::NONE && !(state.excluded && (*state.excluded)[index] != 0)) {
        excluded_now.push_back(index);
      }
    }
  }
  std::erase_if(touched, [&](std::uint32_t slot) { return current.person[slot] == nullptr; });
  if (state.base && excluded_now.size() > MOST_EXCLUDED_AT_ONCE) {
    remake_duplicates(state, current, order);
  } else {
    std::vector<State::Found> new_duplicates = search_pairs_again(state, current, is_touched, touched);
    if (!excluded_now.empty()) {
      auto excluded = state.excluded ? std::make_shared<std::vector<char>>(*state.excluded)
                                     : std::make_shared<std::vector<char>>(state.base->slot_of.size(), 0);
      const matching::detail::DuplicateTable& table = *state.base->table;
      for (const std::uint32_t index : excluded_now) {
        for (const matching::detail::SidePair& pair : table.duplicates_of(index)) {
          if ((*excluded)[pair.one == index ? pair.other : pair.one] == 0) --state.live;
        }
        (*excluded)[index] = 1;
      }
      state.excluded_count += excluded_now.size();
      state.excluded = std::move(excluded);
    }
    // The duplicates held alone that the change cannot reach keep their
    // order among themselves; the new ones are merged in.
    const FoundOrder found_order{state, current.position};
    std::sort(new_duplicates.begin(), new_duplicates.end(), found_order);
    std::vector<State::Found> found;
    found.reserve(state.found->size() + new_duplicates.size());
    auto next = new_duplicates.begin();
    for (const State::Found& duplicate : *state.found) {
      if (is_touched[duplicate.first] != 0 || is_touched[duplicate.second] != 0) continue;
      while (next != new_duplicates.end() && found_order(*next, duplicate)) found.push_back(*next++);
      found.push_back(duplicate);
    }
    found.insert(found.end(), next, new_duplicates.end());
    state.found = std::make_shared<const std::vector<State::Found>>(std::move(found));
    // Beside a table, too many duplicates held alone, or a quarter of its
    // persons set aside; without one, as many duplicates as a table takes.
    const bool remake = state.base ? state.found->size() > MOST_FOUND_BESIDE_TABLE ||
                                         state.excluded_count * 4 > state.base->slot_of.size()
                                   : state.found->size() >= 2 * detail::least_tabled_duplicates();
    if (remake) remake_duplicates(state, current, order);
  }

  // The records: those kept keep their order among themselves, the new
  // ones are sorted and merged in.
  std::vector<State::Ref> kept;
  kept.reserve(state.refs.size());
  for (State::Ref& ref : state.refs) {
    if (is_walked[ref.owner] == 0) kept.push_back(std::move(ref));
  }
  std::vector<State::Ref> fresh;
  for (std::uint32_t slot : present) add_refs(state.groups[slot], slot, fresh);
  const RefOrder in_order{current};
  std::sort(fresh.begin(), fresh.end(), in_order);
  state.refs.clear();
  state.refs.reserve(kept.size() + fresh.size());
  // Few new ones: each finds its place among those kept by bisection.
  std::vector<std::uint32_t> fresh_positions;
  fresh_positions.reserve(fresh.size());
  auto rest = kept.begin();
  for (State::Ref& ref : fresh) {
    const auto place = std::upper_bound(rest, kept.end(), ref, in_order);
    std::move(rest, place, std::back_inserter(state.refs));
    fresh_positions.push_back(static_cast<std::uint32_t>(state.refs.size()));
    state.refs.push_back(std::move(ref));
    rest = place;
  }
  std::move(rest, kept.end(), std::back_inserter(state.refs));

  state.order = std::move(order);
  state.position = std::move(current.position);
  result_ = snapshot(state);
  fresh_ = std::move(fresh_positions);
  kept_ = true;
  state.exact = true;
}

}  // namespace corvanthel::domain::anomalies
