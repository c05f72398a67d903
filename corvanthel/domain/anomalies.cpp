#include "corvanthel/domain/anomalies.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <ostream>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "corvanthel/domain/matching.hpp"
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
constexpr std::string_view PROBABLE_DUPLICATE = "probable_duplicate";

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

Anomaly duplicate_anomaly(const matching::Duplicate& duplicate, const Person& first) {
  std::string evidence;
  for (const std::string& reason : duplicate.reasons) {
    if (reason == SAME_LAST_NAME || reason == SAME_FIRST_NAME) continue;
    if (!evidence.empty()) evidence.append(", ");
    evidence.append(reason);
  }
  return Anomaly(std::string(PROBABLE_DUPLICATE), Severity::DUPLICATE,
                 message(name(first), " est peut-être en double (", evidence, ")."),
                 std::vector<std::string>{duplicate.first, duplicate.second});
}

}  // namespace detail

// ---------------------------------------------------------------------------
// The search

namespace {

// A person of the search: the position of the identifier's first appearance
// in the list, and the record that appears last under it.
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
      : graph_(graph), by_number_(graph.person_count()) {
    std::uint32_t next_position = 0;
    for (const Person& person : persons) {
      const graph::PersonNumber number = graph.number_of(person.identifier);
      Entry* entry = nullptr;
      if (number != graph::NO_PERSON) {
        entry = &by_number_[number];
      } else {
        entry = &outside_.try_emplace(person.identifier).first->second;
      }
      if (entry->person == nullptr) entry->position = next_position++;
      entry->person = &person;
    }
  }

  const Entry* find(graph::PersonNumber number) const {
    if (number >= by_number_.size() || by_number_[number].person == nullptr) return nullptr;
    return &by_number_[number];
  }
  const Entry* find(std::string_view identifier) const {
    const graph::PersonNumber number = graph_.number_of(identifier);
    if (number != graph::NO_PERSON) return find(number);
    auto found = outside_.find(identifier);
    return found == outside_.end() ? nullptr : &found->second;
  }

 private:
  const graph::FamilyGraph& graph_;
  std::vector<Entry> by_number_;
  std::unordered_map<std::string_view, Entry> outside_;
};

PartialDate day_to_date(std::chrono::year_month_day day) {
  return PartialDate(static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                     static_cast<unsigned>(day.day()));
}

}  // namespace

std::vector<Anomaly> find_anomalies(const std::vector<Person>& persons, const graph::FamilyGraph& graph,
                                    const EventsByPerson& events, std::optional<std::chrono::year_month_day> today) {
  const PartialDate today_date = day_to_date(today ? *today : support::local_today());

  const Index by_identifier(persons, graph);

  std::vector<Anomaly> found;
  std::unordered_set<std::string_view> seen_unions;
  std::vector<const Person*> children;
  for (const Person& person : persons) {
    const std::vector<PersonEvent>* own_events = events.get(person.identifier);
    append(found, detail::person_anomalies(
                      person, own_events ? std::span<const PersonEvent>(*own_events) : std::span<const PersonEvent>(),
                      today_date));

    // The graph's indexes are read through views that never add a key: the
    // graph is shared with every other reader of the profile. A person the
    // graph does not know has no links and no unions.
    const graph::PersonNumber number = graph.number_of(person.identifier);
    if (number == graph::NO_PERSON) continue;

    const graph::ListView<ParentLink> parent_links = graph.parent_links().list(number);
    for (auto link = parent_links.begin(); link != parent_links.end(); ++link) {
      const Entry* parent = by_identifier.find(link.other());
      if (parent == nullptr) continue;
      append(found, detail::parent_anomalies(*parent->person, person, link->kind()));
    }

    const graph::ListView<Union> unions = graph.unions().list(number);
    for (auto union_record = unions.begin(); union_record != unions.end(); ++union_record) {
      // The other end of the entry is the union's other partner.
      const Entry* partner = by_identifier.find(union_record.other());
      if (partner == nullptr || seen_unions.contains(union_record->identifier())) continue;
      seen_unions.insert(union_record->identifier());
      const bool person_first = union_record->first_partner_identifier() == person.identifier;
      const Person& first = person_first ? person : *partner->person;
      const Person& second = person_first ? *partner->person : person;
      append(found, detail::union_anomalies(*union_record, first, second));
    }

    if (person.gender == Gender::FEMALE) {
      children.clear();
      const graph::ListView<ParentLink> child_links = graph.child_links().list(number);
      for (auto link = child_links.begin(); link != child_links.end(); ++link) {
        if (link->kind() != ParentLinkKind::BIOLOGICAL) continue;
        const Entry* child = by_identifier.find(link.other());
        if (child != nullptr) children.push_back(child->person);
      }
      append(found, detail::sibling_anomalies(person, children));
    }
  }

  for (const matching::Duplicate& duplicate : matching::find_duplicates(persons, graph)) {
    const Entry* first = by_identifier.find(duplicate.first);
    // The matching pairs only persons it was given; a pair outside them
    // would have nobody to name.
    if (first == nullptr || by_identifier.find(duplicate.second) == nullptr) continue;
    found.push_back(detail::duplicate_anomaly(duplicate, *first->person));
  }

  // The sort key of every anomaly is computed once; the stable sort keeps the
  // order of production among equal keys.
  struct SortKey {
    int rank;
    std::uint32_t position;
    std::string_view code;
    std::uint32_t index;
  };
  std::vector<SortKey> keys;
  keys.reserve(found.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    const Anomaly& anomaly = found[i];
    const Entry* first = anomaly.persons().empty() ? nullptr : by_identifier.find(anomaly.persons().front());
    keys.push_back(SortKey{rank(anomaly.severity()), first ? first->position : 0, anomaly.code(),
                           static_cast<std::uint32_t>(i)});
  }
  std::stable_sort(keys.begin(), keys.end(), [](const SortKey& left, const SortKey& right) {
    if (left.rank != right.rank) return left.rank < right.rank;
    if (left.position != right.position) return left.position < right.position;
    return left.code < right.code;
  });
  std::vector<Anomaly> result;
  result.reserve(found.size());
  for (const SortKey& key : keys) result.push_back(std::move(found[key.index]));
  return result;
}

}  // namespace corvanthel::domain::anomalies
