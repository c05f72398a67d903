/*
 * Merges another family graph into the tree: persons matched by the caller have their gaps filled
 * from the other side, the persons to keep are added, and the links and unions between them
 * follow. Both sides are loaded first; a map from the other graph's identifiers to the tree's is
 * then built from the matches and the kept persons, and links and unions are carried over only
 * when both their ends are in it. Completed persons and unions are written as they are met, while
 * new records are gathered and imported at the end. Copied files stay pending until the record
 * naming them is written. The helpers in detail decide what counts as missing and what counts as
 * the same event or document.
 */
#include "corvanthel/editor/graph_union.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corvanthel/domain/graph.hpp"
#include "corvanthel/storage/files.hpp"
#include "corvanthel/storage/repository.hpp"
#include "corvanthel/support/errors.hpp"
#include "corvanthel/support/file_descriptors.hpp"
#include "corvanthel/support/system_errors.hpp"
#include "corvanthel/support/text.hpp"

namespace corvanthel::editor::graph_union {
namespace fs = std::filesystem;
using domain::graph::FamilyGraph;
using domain::models::Document;
using domain::models::DomainError;
using domain::models::DomainErrorCode;
using domain::models::generate_identifier;
using domain::models::LifeEvent;
using domain::models::ParentLink;
using domain::models::Person;
using domain::models::PersonEvent;
using domain::models::Union;

// The system code is held beside the French message, so a caller can tell causes apart without
// reading the text.
TargetStoreError::TargetStoreError(std::error_code code)
    : std::runtime_error("Les fichiers de l'arbre ne peuvent pas être enregistrés : " + support::french_reason(code) +
                         "."),
      code_(code) {}

// A counter added to the report must be summed here as well, or totals over several merges lose
// it.
UnionReport& UnionReport::operator+=(const UnionReport& other) {
  added_persons += other.added_persons;
  completed_persons += other.completed_persons;
  added_links += other.added_links;
  added_unions += other.added_unions;
  skipped_links += other.skipped_links;
  return *this;
}

namespace detail {
namespace {

// Absent and empty mean the same when gaps are filled; a text of blanks alone counts as present.
bool absent_or_empty(const std::optional<std::string>& text) { return !text || text->empty(); }

// Nothing left once question marks and spaces are taken off both ends.
bool unknown_name(std::string_view name) {
  const std::size_t first = name.find_first_not_of("? ");
  return first == std::string_view::npos;
}

// An absent text becomes the empty one, so an event without a place and one with an empty place
// get equal keys.
std::string normalised(const std::optional<std::string>& text) {
  return text ? support::to_lower(support::strip(*text)) : std::string();
}

}  // namespace

// Gives the name of the copy in the target store, or none when there is nothing to copy or the
// source side fails, so one unreadable file does not stop the merge. Failures of the target store
// are thrown. With a null `pending` the copy is kept at once; otherwise it is appended there and
// the caller must call keep() once the record naming it is written.
std::optional<std::string> copy_file(const std::optional<std::string>& file_name, const FileStore* source,
                                     FileStore& target, std::vector<storage::files::PendingFile>* pending) {
  if (!file_name || file_name->empty() || source == nullptr) return std::nullopt;
  fs::path path;
  try {
    path = source->path_of(*file_name);
  } catch (const support::FileNotFoundError&) {
    return std::nullopt;
  }
  std::error_code error;
  // The size is checked before opening, so an oversized file costs no copy; the same limit goes to
  // write() because the file can change in between.
  const std::uintmax_t size = fs::file_size(path, error);
  if (error || size > MAXIMUM_COPIED_BYTES) return std::nullopt;
  std::ifstream stream;
  try {
    stream = support::open_input_file(path);
  } catch (const std::system_error& error) {
    // No descriptor left is this server's lack, not the other side's.
    if (support::lacks_descriptors(error.code())) throw;
    return std::nullopt;
  }
  // The suffix runs from the last dot, dot included: "acte.tar.gz" gives ".gz" and "scan" gives an
  // empty suffix. It is a view into `file_name`, which outlives the write.
  const std::size_t dot = file_name->rfind('.');
  const std::string_view suffix =
      dot == std::string::npos ? std::string_view() : std::string_view(*file_name).substr(dot);
  try {
    storage::files::PendingFile copy = target.write(stream, suffix, MAXIMUM_COPIED_BYTES);
    // The name is taken before `copy` is moved into the list, as the moved-from object can no
    // longer be relied on for it.
    std::string name = copy.name();
    if (pending == nullptr) {
      copy.keep();
    } else {
      pending->push_back(std::move(copy));
    }
    return name;
  } catch (const DomainError&) {
    // Over the limit (the file grew meanwhile); the store removed its part.
    return std::nullopt;
  } catch (const fs::filesystem_error& error) {
    // The store reports its own creation, write and close failures so; the
    // partial file is already gone.
    if (stream.bad()) return std::nullopt;
    // A stream that is not bad means that reading went well, so the failure belongs to the target
    // store and is passed on under its own type.
    throw TargetStoreError(error.code());
  } catch (...) {
    // A read failure of the other graph's file is its own problem; any other
    // failure is the tree's store refusing to write.
    if (stream.bad()) return std::nullopt;
    throw;
  }
}

// Each part is filled on its own, so the result can mix both sides: a date of 1850 without a
// place, completed from 1851 at Nantes, gives 1850 at Nantes. A value already present is not
// replaced, even when the two disagree.
LifeEvent complete_event(const LifeEvent& mine, const LifeEvent& theirs) {
  return LifeEvent(mine.date() ? mine.date() : theirs.date(),
                   absent_or_empty(mine.place()) ? theirs.place() : mine.place(),
                   absent_or_empty(mine.source()) ? theirs.source() : mine.source());
}

// Starts from the tree's own fields, so whatever is not named here, the identifier and the photo
// among them, stays as it was; merge_graph handles the photo because it needs a file copy. First
// and last names are judged separately.
Person complete_person(const Person& mine, const Person& theirs) {
  domain::models::PersonFields fields = mine.fields();
  if (unknown_name(mine.first_name)) fields.first_name = theirs.first_name;
  if (unknown_name(mine.last_name)) fields.last_name = theirs.last_name;
  if (mine.gender == domain::models::Gender::UNKNOWN) fields.gender = theirs.gender;
  if (mine.vital_status == domain::models::VitalStatus::UNKNOWN) fields.vital_status = theirs.vital_status;
  fields.birth = complete_event(mine.birth, theirs.birth);
  fields.death = complete_event(mine.death, theirs.death);
  for (const std::string& profession : theirs.professions) {
    // Professions are compared exactly, so "Baker" is added beside "baker"; the tree's own come
    // first and keep their order.
    if (std::find(mine.professions.begin(), mine.professions.end(), profession) == mine.professions.end()) {
      fields.professions.push_back(profession);
    }
  }
  if (absent_or_empty(mine.source)) fields.source = theirs.source;
  return Person(std::move(fields));
}

// Two events are the same when these four agree, with case and outer spaces ignored in title and
// place: " Baptism" equals "baptism". The date is compared as it stands, so a dated event and its
// undated twin are different.
EventKey event_key(const PersonEvent& event) {
  return {event.kind(), normalised(event.title()), event.date(), normalised(event.place())};
}

// The file name plays no part, as a copy gets the name its own store gives it; description and
// provenance are left out too, so a difference there alone does not bring in a second document.
DocumentKey document_key(const Document& document) {
  return {support::to_lower(support::strip(document.title())), document.media_type(), document.source_url()};
}

}  // namespace detail

namespace {

// Returns a reference into the map or to `none`, so both must outlive its use; this is why
// merge_graph holds its empty lists as named locals.
template <class Map, class Value>
const std::vector<Value>& list_of(const Map& map, const std::string& identifier,
                                  const std::vector<Value>& none) {
  const auto* found = map.get(identifier);
  return found != nullptr ? *found : none;
}

// The copy gets a fresh identifier and its new owner; the other fields are carried over unchanged.
PersonEvent event_for(const PersonEvent& event, const std::string& person_identifier) {
  domain::models::PersonEventFields fields = event.fields();
  fields.identifier = generate_identifier();
  fields.person_identifier = person_identifier;
  return PersonEvent(std::move(fields));
}

// `file_name` must be the name of the copy in the target store, not the one the document had in
// its source.
Document document_for(const Document& document, const std::string& person_identifier, std::string file_name) {
  return Document(generate_identifier(), person_identifier, document.title(), std::move(file_name),
                  document.media_type(), document.description(), document.source_url(), document.provenance());
}

}  // namespace

UnionReport merge_graph(FamilyRepository& target, FileStore& target_files, FamilyRepository& source,
                        const FileStore* source_files, const Matches& matches,
                        const std::set<std::string>& kept) {
  UnionReport report;

  std::unordered_map<std::string, Person> theirs_by_id;
  // std::move is only a cast here: the key is copied from the identifier before the person is
  // moved into the entry.
  for (Person& person : source.all_persons()) theirs_by_id.emplace(person.identifier, std::move(person));
  // The tree's persons as loaded: every pair completes the record loaded
  // here, so when two pairs name one tree person the later write replaces
  // the earlier one.
  std::unordered_map<std::string, Person> mine_by_id;
  for (Person& person : target.all_persons()) mine_by_id.emplace(person.identifier, std::move(person));
  const FamilyGraph their_graph = source.load_graph();
  FamilyGraph my_graph = target.load_graph();
  const storage::repository::EventsByPerson their_events = source.events_by_person();
  const storage::repository::DocumentsByPerson their_documents = source.documents_by_person();
  const storage::repository::EventsByPerson my_events = target.events_by_person();
  const storage::repository::DocumentsByPerson my_documents = target.documents_by_person();
  const std::vector<PersonEvent> no_events;
  const std::vector<Document> no_documents;

  // Identifier in the other graph -> identifier in the tree.
  std::unordered_map<std::string, std::string> translated;
  // A pair with an unknown side is left out, so a person whose match is absent from the tree can
  // still be added below if they are in `kept`. Several of their persons may translate to one tree
  // person.
  for (const auto& [theirs, mine] : matches) {
    if (theirs_by_id.contains(theirs) && mine_by_id.contains(mine)) translated.emplace(theirs, mine);
  }

  // New records of every kind are collected here and imported together, since links, unions,
  // events and documents can name persons who are not stored yet.
  storage::repository::ImportRecords additions;
  // The copied files that additions names, kept once they are written.
  std::vector<storage::files::PendingFile> added_files;

  // The kept persons (std::set: ascending identifier text).
  for (const std::string& identifier : kept) {
    // A match takes precedence: a person both matched and kept is completed, not added a second
    // time.
    if (translated.contains(identifier)) continue;
    const auto found = theirs_by_id.find(identifier);
    if (found == theirs_by_id.end()) continue;
    const Person& person = found->second;
    // The person keeps their identifier unless the tree already uses it for someone; a fresh one
    // is then drawn, and `translated` leads links and unions to it.
    const std::string chosen = mine_by_id.contains(identifier) ? generate_identifier() : identifier;
    translated.emplace(identifier, chosen);
    domain::models::PersonFields fields = person.fields();
    fields.identifier = chosen;
    fields.photo_file_name = detail::copy_file(person.photo_file_name, source_files, target_files, &added_files);
    fields.birth_from_age.reset();
    additions.persons.emplace_back(std::move(fields));
    for (const PersonEvent& event : list_of(their_events, identifier, no_events)) {
      additions.events.push_back(event_for(event, chosen));
    }
    for (const Document& document : list_of(their_documents, identifier, no_documents)) {
      std::optional<std::string> copied =
          detail::copy_file(document.file_name(), source_files, target_files, &added_files);
      // A document is dropped when its file cannot be copied, whereas a person is still added
      // without their photo.
      if (!copied || copied->empty()) continue;
      additions.documents.push_back(document_for(document, chosen, std::move(*copied)));
    }
  }
  report.added_persons = static_cast<std::int64_t>(additions.persons.size());

  // The recognised persons, completed from the other graph.
  for (const auto& [their_identifier, my_identifier] : matches) {
    const auto their_found = theirs_by_id.find(their_identifier);
    const auto my_found = mine_by_id.find(my_identifier);
    if (their_found == theirs_by_id.end() || my_found == mine_by_id.end()) continue;
    const Person& theirs = their_found->second;
    const Person& mine = my_found->second;
    Person completed = detail::complete_person(mine, theirs);
    std::vector<storage::files::PendingFile> completed_photo;
    // The photo is copied only when the tree's person has none. It has its own pending list
    // because its record is written in this loop, not by the final import.
    if ((!mine.photo_file_name || mine.photo_file_name->empty()) && theirs.photo_file_name &&
        !theirs.photo_file_name->empty()) {
      completed.photo_file_name =
          detail::copy_file(theirs.photo_file_name, source_files, target_files, &completed_photo);
    }
    std::vector<detail::EventKey> event_keys;
    for (const PersonEvent& event : list_of(my_events, my_identifier, no_events)) {
      event_keys.push_back(detail::event_key(event));
    }
    std::size_t extras = 0;
    for (const PersonEvent& event : list_of(their_events, their_identifier, no_events)) {
      // The comparison is with the tree's events as loaded, not with those already gathered in
      // `additions`.
      if (std::find(event_keys.begin(), event_keys.end(), detail::event_key(event)) != event_keys.end()) continue;
      additions.events.push_back(event_for(event, my_identifier));
      ++extras;
    }
    std::vector<detail::DocumentKey> document_keys;
    for (const Document& document : list_of(my_documents, my_identifier, no_documents)) {
      document_keys.push_back(detail::document_key(document));
    }
    for (const Document& document : list_of(their_documents, their_identifier, no_documents)) {
      if (std::find(document_keys.begin(), document_keys.end(), detail::document_key(document)) !=
          document_keys.end()) {
        continue;
      }
      std::optional<std::string> copied =
          detail::copy_file(document.file_name(), source_files, target_files, &added_files);
      if (!copied || copied->empty()) continue;
      additions.documents.push_back(document_for(document, my_identifier, std::move(*copied)));
      ++extras;
    }
    // A pair counts once, however much it brings. Extras alone need no person update, as they are
    // stored by the import.
    const bool changed = !(completed == mine);
    if (changed || extras > 0) ++report.completed_persons;
    if (changed) target.update_person(std::move(completed));
    for (storage::files::PendingFile& file : completed_photo) file.keep();
  }

  // Must come before the link checks: my_graph was loaded without the added persons, and this
  // tells it their gender.
  for (const Person& person : additions.persons) my_graph.set_gender(person.identifier, person.gender);

  // Parent links, by their own child then parent identifier.
  std::vector<ParentLink> links;
  for (const auto& index : {&their_graph.parent_links(), &their_graph.care_links()}) {
    for (auto [child, view] : *index) {
      for (const ParentLink& link : view) links.push_back(link);
    }
  }
  // Each accepted link bears on the checks after it, so a fixed order makes the outcome
  // repeatable. The sort is stable: for one child and parent, parent links stay ahead of care
  // links.
  std::stable_sort(links.begin(), links.end(), [](const ParentLink& left, const ParentLink& right) {
    if (left.child_identifier() != right.child_identifier()) return left.child_identifier() < right.child_identifier();
    return left.parent_identifier() < right.parent_identifier();
  });
  for (const ParentLink& link : links) {
    const auto parent = translated.find(link.parent_identifier());
    const auto child = translated.find(link.child_identifier());
    // Links with an end that was not carried over are passed by without being counted. The last
    // test stops a person becoming their own parent: if A and B both match X, a link from A to B
    // would join X to X.
    if (parent == translated.end() || child == translated.end() || parent->second == child->second) continue;
    ParentLink copy(parent->second, child->second, link.kind(), link.provenance());
    try {
      my_graph.check_new_parent_link(copy);
    } catch (const DomainError& refusal) {
      // A link the tree already has is no loss, so only the other refusals are reported as
      // skipped.
      if (refusal.code() != DomainErrorCode::LINK_EXISTS) ++report.skipped_links;
      continue;
    }
    // Added in memory at once, so the links that follow are checked against this one as well as
    // the stored ones.
    my_graph.add_link(copy);
    additions.parent_links.push_back(std::move(copy));
  }
  report.added_links = static_cast<std::int64_t>(additions.parent_links.size());

  // Unions: added, or completing the tree's union between the same two as
  // loaded (my_graph holds no union added or completed by this call), so
  // when two unions meet one tree union the later write replaces the earlier.
  std::set<std::string> handled;
  for (auto [partner, view] : their_graph.unions()) {
    for (const Union& their_union : view) {
      const auto first = translated.find(their_union.first_partner_identifier());
      const auto second = translated.find(their_union.second_partner_identifier());
      // The walk goes partner by partner, so one union can come up under each of its two partners;
      // `handled` lets it through once.
      if (handled.contains(their_union.identifier()) || first == translated.end() || second == translated.end() ||
          first->second == second->second) {
        continue;
      }
      handled.insert(their_union.identifier());
      std::optional<Union> existing;
      for (const Union& candidate : my_graph.unions_of(first->second)) {
        // The partners may stand in either order in the tree's union; the first one found between
        // the two is completed.
        if (candidate.other_partner(first->second) == second->second) {
          existing = candidate;
          break;
        }
      }
      // my_graph does not receive the new union, so two unions of one couple in the other graph
      // are both added when the tree has none between them.
      if (!existing) {
        domain::models::UnionFields fields = their_union.fields();
        fields.identifier = generate_identifier();
        fields.first_partner_identifier = first->second;
        fields.second_partner_identifier = second->second;
        additions.unions.emplace_back(std::move(fields));
        continue;
      }
      const Union& mine = *existing;
      domain::models::UnionFields fields = mine.fields();
      fields.start = detail::complete_event(mine.start(), their_union.start());
      fields.end = detail::complete_event(mine.end(), their_union.end());
      if (!mine.end_reason()) fields.end_reason = their_union.end_reason();
      Union completed(std::move(fields));
      // Nothing is written when the other side had nothing to fill in. Completed unions do not
      // appear in the report, which counts only the added ones.
      if (completed.start() == mine.start() && completed.end() == mine.end() &&
          completed.end_reason() == mine.end_reason()) {
        continue;
      }
      target.update_union(completed);
    }
  }
  report.added_unions = static_cast<std::int64_t>(additions.unions.size());

  target.import_records(additions);
  // Reached only when the import has returned, so no file is kept for a record whose import threw.
  for (storage::files::PendingFile& file : added_files) file.keep();
  return report;
}

}  // namespace corvanthel::editor::graph_union
