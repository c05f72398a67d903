// The export of a whole profile: references, families, media, the person and
// family records, the kept records and the header.
#include "corvanthel/exporters/gedcom_export.hpp"

#include <time.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <chrono>
#include <string>
#include <utility>

#include "corvanthel/domain/graph.hpp"
#include "corvanthel/importers/gedcom_import.hpp"
#include "corvanthel/storage/files.hpp"
#include "corvanthel/support/text.hpp"

namespace corvanthel::exporters::gedcom_export {

namespace graph_ns = corvanthel::domain::graph;
using models::Gender;
using models::ParentLinkKind;
using models::Person;

// ---------------------------------------------------------------------------
// Masking and references

Person masked_person(const Person& person) {
  return Person({.first_name = std::string(masked_first_name(person.gender)),
                 .last_name = person.last_name,
                 .identifier = person.identifier,
                 .gender = person.gender});
}

namespace {
// The caller keeps the counter between calls, so the search goes on from the last number given.
// With @I1@ and @I3@ taken, two calls give @I2@ and then @I4@. The result is not added to `taken`;
// the caller does that.
std::string numbered(char letter, std::size_t& counter, const ReferenceSet& taken) {
  std::string reference;
  do {
    ++counter;
    reference = "@";
    reference.push_back(letter);
    reference.append(std::to_string(counter));
    reference.push_back('@');
  } while (taken.contains(reference));
  return reference;
}
}  // namespace

namespace {
// The reference of every person, by its place in the list.
std::vector<std::string> reference_list(const std::vector<const Person*>& persons,
                                        const ImportedReferences& imported, ReferenceSet& used,
                                        const std::vector<std::string>& reserved) {
  // Works in two rounds. First each person claims the first well-formed and still free reference
  // it was imported with, so when two persons share one, the earlier in the list gets it. New
  // numbers are given only afterwards; otherwise a fresh @I1@ could take the reference that a
  // later person brought from its file.
  std::vector<std::string> references(persons.size());
  for (std::size_t i = 0; i < persons.size(); ++i) {
    const std::vector<std::string>* own = imported.get(persons[i]->identifier);
    if (own == nullptr) continue;
    for (const std::string& reference : *own) {
      if (matches_xref(reference) && !used.contains(reference)) {
        used.insert(reference);
        references[i] = reference;
        break;
      }
    }
  }
  // Reserved references join after the claims, so an exported person may still keep one it shares
  // with a person left out, and before the numbering, so that no new number falls on them.
  for (const std::string& reference : reserved)
    if (matches_xref(reference)) used.insert(reference);
  std::size_t counter = 0;
  for (std::string& reference : references) {
    if (!reference.empty()) continue;
    reference = numbered('I', counter, used);
    used.insert(reference);
  }
  return references;
}
}  // namespace

// The keys are views of the persons' own identifiers, so the persons must outlive the map. If an
// identifier occurs twice, the first entry stays.
std::unordered_map<std::string_view, std::string> person_references(
    const std::vector<const Person*>& persons, const ImportedReferences& imported,
    ReferenceSet& used, const std::vector<std::string>& reserved) {
  std::vector<std::string> list = reference_list(persons, imported, used, reserved);
  std::unordered_map<std::string_view, std::string> references;
  references.reserve(persons.size());
  for (std::size_t i = 0; i < persons.size(); ++i)
    references.emplace(persons[i]->identifier, std::move(list[i]));
  return references;
}

// ---------------------------------------------------------------------------
// Families

namespace {
// Stands both for an absent second parent and for a graph person who is not in the exported list,
// so no place in the list may reach this value.
constexpr std::uint32_t NO_PARTNER = 0xFFFFFFFF;

// The key of an unordered set of one or two parents, by their person numbers.
std::uint64_t partners_key(std::uint32_t first, std::uint32_t second) {
  // The smaller number goes in the high half, so (5, 2) and (2, 5) give the same key. A lone
  // parent 5, or 5 given twice, has all bits set in the low half and cannot collide with a real
  // pair.
  if (second == NO_PARTNER || first == second) return (std::uint64_t{first} << 32) | NO_PARTNER;
  if (second < first) std::swap(first, second);
  return (std::uint64_t{first} << 32) | second;
}

// The link groups in the order of LINK_GROUPS' values: biological, adoptive, care.
std::size_t group_number(ParentLinkKind kind) {
  // Every kind other than biological and adoptive shares the last group; the exact kind is still
  // stored with the link.
  switch (kind) {
    case ParentLinkKind::BIOLOGICAL: return 0;
    case ParentLinkKind::ADOPTIVE: return 1;
    default: return 2;
  }
}
}  // namespace

// Builds families in three steps: one per union between two exported persons, then the children,
// who join the family of their parents or cause a new one without a union, then the references.
// The union families point at records of the graph, so the graph must outlive the result.
std::vector<Family> form_families(const std::vector<const Person*>& persons,
                                  const graph_ns::FamilyGraph& graph, ReferenceSet& used) {
  // The place in the list of every exported person, by the graph's own
  // number: one lookup per person, then the graph's indexes give the number
  // of the person at the other end of every union and link.
  std::vector<std::uint32_t> graph_numbers(persons.size());
  std::vector<std::uint32_t> place_of;
  for (std::size_t i = 0; i < persons.size(); ++i) {
    const graph_ns::PersonNumber number = graph.number_of(persons[i]->identifier);
    graph_numbers[i] = number;
    // A person the graph does not know keeps its place in the list but gets no family.
    if (number == graph_ns::NO_PERSON) continue;
    // The table grows on demand and gaps are filled with NO_PARTNER. Graph numbers 0 and 4 at
    // places 0 and 1 give five entries, of which the middle three mean "not exported".
    if (number >= place_of.size()) place_of.resize(std::size_t{number} + 1, NO_PARTNER);
    place_of[number] = static_cast<std::uint32_t>(i);
  }
  auto place = [&](graph_ns::PersonNumber number) {
    return number < place_of.size() ? place_of[number] : NO_PARTNER;
  };

  std::vector<Family> families;
  families.reserve(persons.size() / 2);
  std::unordered_map<std::uint64_t, std::size_t> by_partners;
  by_partners.reserve(persons.size());

  for (std::size_t i = 0; i < persons.size(); ++i) {
    if (graph_numbers[i] == graph_ns::NO_PERSON) continue;
    const auto unions = graph.unions().list(graph_numbers[i]);
    for (auto at = unions.begin(); at != unions.end(); ++at) {
      // A union is met under both partners: it is made under the one that
      // comes first in the list.
      const std::uint32_t other = place(at.other());
      // A union whose other partner is not exported gives no family; the remaining partner can
      // still appear below as the lone parent of a child.
      if (other == NO_PARTNER || other < i) continue;
      const models::Union& union_record = *at;
      const auto self = static_cast<std::uint32_t>(i);
      const bool first_is_self = union_record.first_partner_identifier() == persons[i]->identifier;
      Family family{{union_record.first_partner_identifier(),
                     union_record.second_partner_identifier()},
                    &union_record};
      // The numbers follow the order of `partners`, because the writer reads both vectors with the
      // same index.
      family.partner_numbers = first_is_self ? std::vector<std::uint32_t>{self, other}
                                             : std::vector<std::uint32_t>{other, self};
      families.push_back(std::move(family));
      // emplace keeps the first entry: when a couple has two unions, both get a family, but the
      // children go to the one met first.
      by_partners.emplace(partners_key(self, other), families.size() - 1);
    }
  }

  struct Link {
    std::uint32_t parent;
    ParentLinkKind kind;
  };
  std::array<std::vector<Link>, 3> groups;
  // Remembers the order in which the groups first appear for this child. Links met as adoptive,
  // biological, biological give {1, 0}, so the adoptive parents are handled first.
  std::array<std::size_t, 3> group_order{};
  for (std::size_t child_number = 0; child_number < persons.size(); ++child_number) {
    if (graph_numbers[child_number] == graph_ns::NO_PERSON) continue;
    const Person* person = persons[child_number];
    for (auto& group : groups) group.clear();
    std::size_t group_count = 0;
    auto add_all = [&](const auto& links) {
      for (auto at = links.begin(); at != links.end(); ++at) {
        const std::uint32_t parent = place(at.other());
        // A parent who is not exported is dropped before pairing, so the other parent may end up
        // alone or paired with the next one in the group.
        if (parent == NO_PARTNER) continue;
        const std::size_t group = group_number((*at).kind());
        if (groups[group].empty()) group_order[group_count++] = group;
        groups[group].push_back({parent, (*at).kind()});
      }
    };
    add_all(graph.parent_links().list(graph_numbers[child_number]));
    add_all(graph.care_links().list(graph_numbers[child_number]));
    for (std::size_t g = 0; g < group_count; ++g) {
      const std::vector<Link>& links = groups[group_order[g]];
      // Parents of one group are taken two at a time in link order: three biological parents A, B
      // and C put the child in the family of A and B and also in that of C alone.
      for (std::size_t i = 0; i < links.size(); i += 2) {
        const Link& first = links[i];
        const std::uint32_t second = i + 1 < links.size() ? links[i + 1].parent : NO_PARTNER;
        // One call both looks the couple up and books the index the new family will have. That
        // index is right only because the family is pushed before anything else is added to the
        // list.
        const auto [found, made] = by_partners.emplace(partners_key(first.parent, second),
                                                       families.size());
        if (made) {
          Family family;
          family.partners.push_back(persons[first.parent]->identifier);
          family.partner_numbers.push_back(first.parent);
          if (second != NO_PARTNER) {
            family.partners.push_back(persons[second]->identifier);
            family.partner_numbers.push_back(second);
          }
          families.push_back(std::move(family));
        }
        // The first link's kind speaks for the pair. It can differ from the second one's only in
        // the last group, where several kinds may meet.
        families[found->second].children.emplace_back(person->identifier, first.kind);
        families[found->second].child_numbers.push_back(static_cast<std::uint32_t>(child_number));
      }
    }
  }

  // References kept from an import are claimed before any number is given, so a new @F1@ cannot
  // displace one. A kept reference that is malformed, or already used by a person, a kept record
  // or an earlier family, is dropped and the family is numbered below.
  for (Family& family : families) {
    if (family.union_record == nullptr) continue;
    const std::string* kept = family.union_record->gedcom_extra().get("_xref");
    if (kept != nullptr && !kept->empty() && matches_xref(*kept) && !used.contains(*kept)) {
      family.reference = *kept;
      used.insert(*kept);
    }
  }
  std::size_t counter = 0;
  for (Family& family : families) {
    if (!family.reference.empty()) continue;
    family.reference = numbered('F', counter, used);
    used.insert(family.reference);
  }
  return families;
}

// ---------------------------------------------------------------------------
// Media

std::string cut_component(std::string_view text, std::size_t limit) {
  // The limit counts bytes. A cut inside a UTF-8 character moves back to its start: "Zoé" is 4
  // bytes, and a limit of 3 would split the é, so "Zo" remains. Dots and spaces left at the end of
  // a cut name go too, since Windows does not keep them. Text within the limit is returned
  // unchanged, and a cut one may come out empty.
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  while (end > 0 && (text[end - 1] == '.' || text[end - 1] == ' ')) --end;
  return std::string(text.substr(0, end));
}

std::string archive_gedcom_name(std::string_view tree_file_name) {
  constexpr std::string_view SUFFIX = ".ged";
  // The suffix's bytes are taken off the limit first, so the whole name fits and ".ged" is not
  // what gets cut.
  return cut_component(tree_file_name, MAXIMUM_COMPONENT_BYTES - SUFFIX.size()) + std::string(SUFFIX);
}

namespace {

// The suffix of an archive entry made from a stored name: its extension,
// cleaned by the file store's own rule (lowered; none unless letters and
// digits of at most 10 characters).
std::string archive_suffix(std::string_view file_name) {
  // The result includes the dot; write_person relies on that when it drops the first character to
  // get the FORM value.
  return storage::files::detail::checked_suffix(file_extension(file_name));
}

// Room kept after a stem for a " (n)" marker.
constexpr std::size_t MARKER_ROOM = 8;  // " (99999)"

}  // namespace

// Gives the archive path and record data of the photo, if there is one, followed by the documents.
// The photo goes first and so has first claim on its name; a later document whose name would be
// the same gets the number. Without a media directory nothing is returned.
std::vector<PersonMedia> media_of(const Person& person,
                                  const std::vector<models::Document>& documents,
                                  std::string_view folder, const ExportOptions& options) {
  if (!options.media_directory || options.media_directory->empty()) return {};
  struct Candidate {
    // The candidates only borrow from the person and the documents. The static empty description
    // gives the photo something valid to point at.
    const std::string* file;
    std::string_view title;
    const std::optional<std::string>* description;
    bool photo;
  };
  static const std::optional<std::string> no_description;
  std::vector<Candidate> candidates;
  candidates.reserve(documents.size() + 1);
  if (person.photo_file_name && !person.photo_file_name->empty())
    candidates.push_back({&*person.photo_file_name, "Photo", &no_description, true});
  for (const models::Document& document : documents)
    candidates.push_back({&document.file_name(), document.title(), &document.description(), false});

  std::vector<PersonMedia> result;
  std::unordered_set<std::string> used_names;
  for (const Candidate& candidate : candidates) {
    // A file that media_exists denies gets neither an archive entry nor an OBJE block, since both
    // are made from this result.
    if (!options.media_exists(*candidate.file)) continue;
    const std::string suffix = archive_suffix(*candidate.file);
    // The stem is cut with room left for the suffix and a marker, so adding " (2)" normally needs
    // no second cut.
    const std::size_t room = MAXIMUM_COMPONENT_BYTES - suffix.size();
    const std::string stem =
        cut_component(safe_file_name(candidate.title, "Document"), room - MARKER_ROOM);
    std::string name = stem + suffix;
    // Names are compared without regard to case, because the archive may be unpacked on a file
    // system that ignores it. "Acte.pdf" followed by "acte.pdf" gives "Acte.pdf" and "acte
    // (2).pdf".
    for (int number = 2; used_names.contains(support::casefold(name)); ++number) {
      const std::string marker = " (" + std::to_string(number) + ")";
      // This cut changes the stem only when the marker outgrows the room reserved for it, that is
      // from number 100000 on.
      name = cut_component(stem, room - marker.size()) + marker + suffix;
    }
    used_names.insert(support::casefold(name));
    // The separator is a plain slash whatever the platform, as ZIP entry names require.
    std::string path(*options.media_directory);
    path.push_back('/');
    path.append(folder);
    path.push_back('/');
    path.append(name);
    result.push_back(PersonMedia{MediaFile{std::move(path), *candidate.file},
                                 std::string(candidate.title), *candidate.description,
                                 candidate.photo});
  }
  return result;
}

// ---------------------------------------------------------------------------
// Person records

namespace {
// A birth derived from an age says where that age was recorded: "death", or one of these prefixes
// followed by the identifier of the event or union. The export writes the age back under that same
// block.
constexpr std::string_view EVENT_AGE_PREFIX = "event:";
constexpr std::string_view UNION_AGE_PREFIX = "union:";

const std::string* slot(const models::GedcomExtra& extra, std::string_view key) {
  return extra.get(std::string(key));
}
}  // namespace

void write_person_event(GedcomWriter& writer, const models::PersonEvent& event,
                        std::optional<int> age) {
  std::string_view tag;
  std::optional<std::string> title = event.title();
  const bool has_title = title && !title->empty();
  // A title that has a tag of its own is expressed by the tag and dropped. One that geneweb_type
  // recognises becomes a generic EVEN with the converted type. Any other title stays as TYPE under
  // the tag of the event's kind, or under EVEN when the kind has none.
  if (const auto titled = has_title ? titled_event_tag(event.kind(), *title) : std::nullopt) {
    tag = *titled;
    title.reset();
  } else if (auto type = has_title ? geneweb_type(*title) : std::nullopt) {
    tag = "EVEN";
    title = std::move(type);
  } else {
    tag = kind_event_tag(event.kind()).value_or("EVEN");
  }
  // A bare EVEN would not say what happened, so it takes the kind's default title; a specific tag
  // may go without TYPE.
  if (tag == "EVEN" && (!title || title->empty()))
    title = std::string(default_event_title(event.kind()));
  writer.line(1, tag);
  if (title && !title->empty()) writer.line(2, "TYPE", *title);
  if (const auto period = format_period(event.date(), event.end_date()))
    writer.line(2, "DATE", *period);
  if (event.place() && !event.place()->empty()) writer.line(2, "PLAC", *event.place());
  if (event.source() && !event.source()->empty()) writer.line(2, "SOUR", *event.source());
  if (age) writer.line(2, "AGE", std::to_string(*age));
  if (event.description() && !event.description()->empty())
    writer.line(2, "NOTE", *event.description());
  // Kept lines come after the event's own, at the level of its details, so they still belong to
  // this event.
  writer.kept(2, event.gedcom_extra());
}

// Writes one INDI record. A GEDCOM line belongs to the nearest line above it with a lower level,
// so details and kept lines must directly follow their own tag; moving a block changes what its
// sub-lines describe.
void write_person(GedcomWriter& writer, const Person& person, std::string_view reference,
                  const std::vector<models::PersonEvent>& events,
                  const std::vector<std::string>& spouse_of,
                  const std::vector<std::pair<std::string, ParentLinkKind>>& child_of,
                  const std::vector<PersonMedia>& media) {
  const models::GedcomExtra& extra = person.gedcom_extra;
  writer.line(0, "INDI", std::nullopt, reference);
  // GEDCOM marks the surname with slashes, as in "Jean /Martin/"; an empty last name still leaves
  // the two slashes.
  writer.line(1, "NAME", person.first_name + " /" + person.last_name + "/");
  writer.kept(2, slot(extra, "NAME"));
  writer.line(1, "SEX", gender_to_sex(person.gender));

  // BIRT is skipped only when the "_birth" slot equals the signature of the present birth and no
  // kept lines hang under it. Once the birth no longer matches the signature, it is written again.
  const std::string* kept_birth = slot(extra, "BIRT");
  const std::string* birth_marker = slot(extra, "_birth");
  if (birth_marker == nullptr || *birth_marker != importers::gedcom_import::birth_signature(person.birth) ||
      kept_birth != nullptr)
    writer.event(1, "BIRT", person.birth, false, kept_birth);

  const std::string* kept_death = slot(extra, "DEAT");
  if (person.birth_from_age && person.birth_from_age->reference() == "death") {
    // event returns false when it wrote nothing; a bare DEAT is then needed, or the AGE line would
    // attach to whatever came before.
    if (!writer.event(1, "DEAT", person.death, false, kept_death)) writer.line(1, "DEAT");
    writer.line(2, "AGE", std::to_string(person.birth_from_age->age()));
  } else {
    // The same rule as for the birth, with "_death". The flag also passes on that the person is
    // known to be dead, which matters when the death has neither date nor place.
    const std::string* death_marker = slot(extra, "_death");
    if (death_marker == nullptr ||
        *death_marker != importers::gedcom_import::birth_signature(person.death) ||
        kept_death != nullptr)
      writer.event(1, "DEAT", person.death,
                   person.vital_status == models::VitalStatus::DECEASED, kept_death);
  }

  if (!person.professions.empty()) {
    // All professions share one OCCU line: "boulanger" and "maire" are written as "boulanger,
    // maire".
    std::string joined;
    for (const std::string& profession : person.professions) {
      if (!joined.empty()) joined.append(", ");
      joined.append(profession);
    }
    writer.line(1, "OCCU", joined);
  }
  if (person.source && !person.source->empty()) writer.line(1, "SOUR", *person.source);

  std::optional<std::string_view> age_event;
  // A reference "event:42" leaves "42", and the event with that identifier gets the AGE line. If
  // no event has it, the age is not written.
  if (person.birth_from_age && person.birth_from_age->reference().starts_with(EVENT_AGE_PREFIX))
    age_event = std::string_view(person.birth_from_age->reference()).substr(EVENT_AGE_PREFIX.size());
  for (const models::PersonEvent& event : events) {
    std::optional<int> age;
    if (age_event && event.identifier() == *age_event) age = person.birth_from_age->age();
    write_person_event(writer, event, age);
  }

  for (const PersonMedia& medium : media) {
    writer.line(1, "OBJE");
    // Levels carry the structure here: FORM belongs to FILE and MEDI to FORM, while TITL goes back
    // to OBJE. The suffix ".jpg" gives the form "jpg".
    writer.line(2, "FILE", medium.file.archive_path);
    const std::string suffix = archive_suffix(medium.file.file_name);
    writer.line(3, "FORM", suffix.empty() ? std::string("unknown") : suffix.substr(1));
    if (medium.photo) writer.line(4, "MEDI", "photo");
    writer.line(2, "TITL", medium.title);
    if (medium.photo) writer.line(2, "_PRIM", "Y");
    if (medium.description && !medium.description->empty())
      writer.line(2, "NOTE", *medium.description);
  }

  // These lines mirror the HUSB, WIFE and CHIL lines of the family records, so the caller must
  // build both from the same families.
  for (const std::string& family : spouse_of) writer.line(1, "FAMS", family);
  for (const auto& [family, kind] : child_of) {
    writer.line(1, "FAMC", family);
    if (const auto pedigree = pedigree_name(kind)) writer.line(2, "PEDI", *pedigree);
  }
  // Kept lines of the record itself are written last at level 1, where they cannot come between
  // another tag and its details.
  writer.kept(1, slot(extra, ""));
}

// ---------------------------------------------------------------------------
// Family records

namespace {

// The FAM record of a family; `reference_of(identifier, number)`,
// `female(identifier, number)`, `hidden(identifier, number)` and
// `age_of(identifier, number)` (none, or the age at the union start) answer
// for a partner or a child given by identifier and place in the list.
template <class ReferenceOf, class Female, class Hidden, class AgeOf>
void write_family_with(GedcomWriter& writer, const Family& family, ReferenceOf reference_of,
                       Female female, Hidden hidden_of, AgeOf age_of) {
  // A family may come without numbers when the callbacks answer by identifier, as those of
  // write_family do. The callbacks of export_gedcom index lists with the number and need the ones
  // form_families fills in.
  auto number_at = [](const std::vector<std::uint32_t>& numbers, std::size_t i) {
    return i < numbers.size() ? numbers[i] : std::uint32_t{0xFFFFFFFF};
  };
  writer.line(0, "FAM", std::nullopt, family.reference);
  // Partners that are not female first, the order kept otherwise.
  std::array<std::size_t, 2> order{};
  std::size_t partner_count = 0;
  // Two passes over at most two partners: first those not female, then the female ones. A woman
  // followed by a man gives the order {1, 0}, so the man is written first; two partners of the
  // same gender keep their order.
  for (const bool wanted : {false, true})
    for (std::size_t i = 0; i < family.partners.size() && i < 2; ++i)
      if (female(family.partners[i], number_at(family.partner_numbers, i)) == wanted)
        order[partner_count++] = i;
  auto partner = [&](std::size_t k) -> const std::string& { return family.partners[order[k]]; };
  auto partner_number = [&](std::size_t k) { return number_at(family.partner_numbers, order[k]); };
  // Roles follow the position, so with two partners the second is WIFE whatever the gender. A
  // partner alone is WIFE if female and HUSB otherwise.
  std::array<std::string_view, 2> roles{"HUSB", "WIFE"};
  if (partner_count == 1 && female(partner(0), partner_number(0))) roles[0] = "WIFE";
  for (std::size_t k = 0; k < partner_count; ++k)
    writer.line(1, roles[k], reference_of(partner(k), partner_number(k)));
  for (std::size_t i = 0; i < family.children.size(); ++i)
    writer.line(1, "CHIL",
                reference_of(family.children[i].first, number_at(family.child_numbers, i)));
  // A family made only from parent links has no union and ends after its children.
  if (family.union_record == nullptr) return;

  const models::Union& union_record = *family.union_record;
  // One masked partner is enough to withhold the dates, places and kept lines of the union, since
  // they concern both. The kind of union and the reason for its end are still written.
  bool hidden = false;
  for (std::size_t k = 0; k < partner_count; ++k) hidden = hidden || hidden_of(partner(k), partner_number(k));
  static const models::LifeEvent empty_event;
  const models::LifeEvent& start = hidden ? empty_event : union_record.start();
  const models::LifeEvent& end = hidden ? empty_event : union_record.end();
  const std::string* kept_start = hidden ? nullptr : slot(union_record.gedcom_extra(), "start");
  const std::string* kept_end = hidden ? nullptr : slot(union_record.gedcom_extra(), "end");
  const std::string* kept_record = hidden ? nullptr : slot(union_record.gedcom_extra(), "");
  const bool has_kept_start = kept_start != nullptr && !kept_start->empty();
  const bool has_kept_end = kept_end != nullptr && !kept_end->empty();

  // A marriage always gets its MARR line, even without facts. A union of unknown kind with neither
  // facts nor kept lines gets no start block at all; the other cases become an EVEN with a TYPE.
  bool start_written = true;
  if (union_record.kind() == models::UnionKind::MARRIAGE) {
    writer.event(1, "MARR", start, true, kept_start);
  } else if (union_record.kind() == models::UnionKind::UNKNOWN && start.is_empty() &&
             !has_kept_start) {
    start_written = false;
  } else {
    writer.line(1, "EVEN");
    // The result is dereferenced unchecked, so union_start_type must have a value for each kind
    // that reaches this branch, UNKNOWN included.
    writer.line(2, "TYPE", *union_start_type(union_record.kind()));
    writer.facts(2, start);
    writer.kept(2, kept_start);
  }
  // Ages are details of the start block, as "2 HUSB" followed by "3 AGE 25". Without that block
  // they would attach to an unrelated line, so they are skipped.
  if (start_written) {
    for (std::size_t k = 0; k < partner_count; ++k) {
      if (hidden_of(partner(k), partner_number(k))) continue;
      const std::optional<int> age = age_of(partner(k), partner_number(k));
      if (!age) continue;
      writer.line(2, roles[k]);
      writer.line(3, "AGE", std::to_string(*age));
    }
  }
  // An end that has facts or kept lines but no reason is written as a separation. A known reason
  // is written even when the facts are empty or withheld.
  const auto reason = union_record.end_reason();
  if (reason == models::UnionEndReason::DIVORCE) {
    writer.event(1, "DIV", end, true, kept_end);
  } else if (reason || !end.is_empty() || has_kept_end) {
    writer.line(1, "EVEN");
    writer.line(2, "TYPE", *union_end_type(reason.value_or(models::UnionEndReason::SEPARATION)));
    writer.facts(2, end);
    writer.kept(2, kept_end);
  }
  writer.kept(1, kept_record);
}

}  // namespace

void write_family(GedcomWriter& writer, const Family& family,
                  const std::unordered_map<std::string_view, std::string>& references,
                  const std::unordered_map<std::string_view, Gender>& genders,
                  const std::unordered_set<std::string_view>& masked,
                  const std::unordered_map<std::string_view, int>& ages) {
  // Answers by identifier from the given maps. Partners and children must all have an entry in
  // `references`, as `at` throws std::out_of_range otherwise; a missing gender counts as not
  // female and a missing age as none.
  write_family_with(
      writer, family,
      [&](const std::string& identifier, std::uint32_t) -> const std::string& {
        return references.at(identifier);
      },
      [&](const std::string& identifier, std::uint32_t) {
        auto found = genders.find(identifier);
        return found != genders.end() && found->second == Gender::FEMALE;
      },
      [&](const std::string& identifier, std::uint32_t) { return masked.contains(identifier); },
      [&](const std::string& identifier, std::uint32_t) -> std::optional<int> {
        auto found = ages.find(identifier);
        if (found == ages.end()) return std::nullopt;
        return found->second;
      });
}

// ---------------------------------------------------------------------------
// Kept records

void write_kept_records(GedcomWriter& writer,
                        const std::vector<storage::repository::KeptRecord>& records,
                        bool everything) {
  // The references of the records that may be chosen, and whether the lines
  // written so far name them: one scan of those lines, which stops once
  // every one of them is found.
  std::unordered_map<std::string_view, bool> named;
  if (!everything) {
    for (const auto& record : records)
      if (record.xref && !record.xref->empty()) named.emplace(*record.xref, false);
    // Counts distinct references, as the map holds a repeated one once.
    std::size_t missing = named.size();
    if (missing > 0) {
      // This view reads the writer's own text, so nothing may be written until the scan is over;
      // the kept records are added only after it.
      const std::string_view written = writer.written();
      std::size_t at = 0;
      while (missing > 0 && at < written.size()) {
        // Line by line, so that the scan can stop early.
        std::size_t end = written.find('\n', at);
        end = end == std::string_view::npos ? written.size() : end + 1;
        for_each_xref_in_text(written.substr(at, end - at), [&](std::string_view reference) {
          auto found = named.find(reference);
          // Only the first sighting lowers the count. Counting repeats would end the scan while
          // other references were still unfound.
          if (found != named.end() && !found->second) {
            found->second = true;
            --missing;
          }
        });
        at = end;
      }
    }
  }
  for (const auto& record : records) {
    // In the selective case a record without a reference cannot be named and is left out. As the
    // scan precedes this loop, a record named only by another kept record is not chosen either.
    if (!everything) {
      if (!record.xref) continue;
      auto found = named.find(*record.xref);
      if (found == named.end() || !found->second) continue;
    }
    writer.kept(0, &record.text);
  }
}

// ---------------------------------------------------------------------------
// The whole export

namespace {

// Gives the time in UTC. gmtime_r fills a local structure rather than a shared one, so exports on
// several threads do not disturb each other. The C structure counts years from 1900 and months
// from 0, hence the two additions.
ExportMoment current_moment() {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  return {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
          parts.tm_hour,        parts.tm_min,     parts.tm_sec};
}

// Pads to two places, so 7 gives "07"; it is meant for values from 0 to 99, since hundreds are
// dropped.
std::string two_digits(int value) {
  std::string out;
  out.push_back(static_cast<char>('0' + value / 10 % 10));
  out.push_back(static_cast<char>('0' + value % 10));
  return out;
}

// "@I12@" gives "I12", which is used in folder names; text without both signs is returned as it
// is.
std::string_view bare_reference(std::string_view reference) {
  if (reference.size() >= 2 && reference.front() == '@' && reference.back() == '@')
    return reference.substr(1, reference.size() - 2);
  return reference;
}

}  // namespace

// Chooses and masks the persons, assigns references, forms the families, then writes header,
// persons, families, kept records and trailer. The lists made on the way are parallel: a person's
// place in `persons` also indexes `hidden_persons`, `references`, `spouse_of` and `child_of`, so
// nothing may be reordered or dropped from one of them alone.
GedcomExport export_gedcom(storage::repository::FamilyRepository& repository,
                           std::string_view tree_name, const ExportOptions& options,
                           std::optional<ExportMoment> now) {
  const ExportMoment moment = now ? *now : current_moment();
  const bool with_media = options.media_directory && !options.media_directory->empty();

  // These shared pointers must live until the text is done: the person list, the families and
  // several maps hold plain pointers and views into what they own.
  const std::shared_ptr<const graph_ns::FamilyGraph> graph = repository.shared_graph();
  const std::shared_ptr<const storage::repository::EventsByPerson> events =
      repository.shared_events_by_person();
  const storage::repository::DocumentsByPerson documents =
      with_media ? repository.documents_by_person() : storage::repository::DocumentsByPerson{};
  const std::shared_ptr<const std::vector<Person>> all = repository.shared_persons();

  static const std::vector<models::PersonEvent> no_events;
  static const std::vector<models::Document> no_documents;
  auto events_of = [&](const std::string& identifier) -> const std::vector<models::PersonEvent>& {
    const auto* found = events->get(identifier);
    return found != nullptr ? *found : no_events;
  };

  GedcomExport result;
  std::vector<const Person*> persons;
  std::vector<bool> hidden_persons;  // masked, by place in the list
  persons.reserve(all->size());
  std::vector<Person> masked_copies;  // reserved once: pointers into it stay valid
  std::vector<std::string> left_out;
  if (options.living == LivingPolicy::INCLUDE) {
    for (const Person& person : *all) persons.push_back(&person);
    hidden_persons.assign(persons.size(), false);
  } else {
    // A first pass decides for each person and counts the living; the second builds the list.
    // Splitting them gives the exact number of masked copies before the first is stored.
    std::vector<bool> living(all->size(), false);
    std::size_t living_count = 0;
    std::vector<const models::Union*> unions;
    for (std::size_t i = 0; i < all->size(); ++i) {
      const Person& person = (*all)[i];
      unions.clear();
      for (const models::Union& union_record : graph->unions().list(person.identifier))
        unions.push_back(&union_record);
      living[i] = is_presumed_living(person, events_of(person.identifier), unions,
                                     options.presumed_living_from);
      living_count += living[i] ? 1 : 0;
    }
    // Must cover every copy made below: if the vector grew, the addresses already stored in
    // `persons` would dangle.
    if (options.living == LivingPolicy::MASK) masked_copies.reserve(living_count);
    for (std::size_t i = 0; i < all->size(); ++i) {
      const Person& person = (*all)[i];
      if (!living[i]) {
        persons.push_back(&person);
        hidden_persons.push_back(false);
      } else if (options.living == LivingPolicy::EXCLUDE) {
        left_out.push_back(person.identifier);
      } else {
        // The copy takes the original's place, so the list keeps the repository's order under
        // masking.
        masked_copies.push_back(masked_person(person));
        persons.push_back(&masked_copies.back());
        hidden_persons.push_back(true);
      }
    }
    if (options.living == LivingPolicy::EXCLUDE)
      result.excluded = static_cast<std::int64_t>(living_count);
    else
      result.masked = static_cast<std::int64_t>(living_count);
  }

  const std::vector<storage::repository::KeptRecord> kept_records = repository.gedcom_records();
  // Kept records claim their references first, because their text is written back with the
  // reference inside it. Then come the submitter, the persons and the families, each giving way to
  // what is already used.
  ReferenceSet used;
  for (const auto& record : kept_records)
    if (record.xref && !record.xref->empty()) used.insert(*record.xref);
  used.insert(std::string(SUBMITTER_REFERENCE));

  const ImportedReferences imported = repository.external_references();
  // The references that the persons left out had in their files stay
  // unused, so that a kept line naming one never names another person.
  std::vector<std::string> reserved;
  for (const std::string& identifier : left_out)
    if (const auto* own = imported.get(identifier))
      reserved.insert(reserved.end(), own->begin(), own->end());
  // Persons go before families on the same set, so if a person and a union both kept @X1@, the
  // person has it and the family gets a new number.
  const std::vector<std::string> references = reference_list(persons, imported, used, reserved);
  const std::vector<Family> families = form_families(persons, *graph, used);

  // FAMS and FAMC of every person, by its place in the list.
  std::vector<std::vector<std::string>> spouse_of(persons.size());
  std::vector<std::vector<std::pair<std::string, ParentLinkKind>>> child_of(persons.size());
  // Derived from the finished families, so each FAMS or FAMC line has its counterpart in a family
  // record. A child placed in two families gets two FAMC lines, each with the kind of its own
  // link.
  for (const Family& family : families) {
    for (const std::uint32_t partner : family.partner_numbers)
      spouse_of[partner].push_back(family.reference);
    for (std::size_t i = 0; i < family.children.size(); ++i)
      child_of[family.child_numbers[i]].emplace_back(family.reference, family.children[i].second);
  }

  // Only a rough size for the text. 100 persons and 40 families give 4096 + 32000 + 6400 = 42496
  // before the kept records are added.
  std::size_t estimate = 4096 + persons.size() * 320 + families.size() * 160;
  for (const auto& record : kept_records) estimate += record.text.size() + 64;
  GedcomWriter writer(estimate);

  const std::string name(tree_name);
  writer.line(0, "HEAD");
  writer.line(1, "SOUR", "CORVANTHEL");
  writer.line(2, "NAME", "Corvanthel");
  writer.line(2, "DATA", name);
  writer.line(1, "DATE", format_date(models::PartialDate(moment.year, moment.month, moment.day)));
  writer.line(2, "TIME", two_digits(moment.hour) + ":" + two_digits(moment.minute) + ":" +
                             two_digits(moment.second));
  // The header points to the submitter record written just below it. That reference was marked as
  // used earlier, so no person or family can have received it.
  writer.line(1, "SUBM", SUBMITTER_REFERENCE);
  writer.line(1, "GEDC");
  writer.line(2, "VERS", "5.5.1");
  writer.line(2, "FORM", "LINEAGE-LINKED");
  writer.line(1, "CHAR", "UTF-8");
  writer.line(0, "SUBM", std::nullopt, SUBMITTER_REFERENCE);
  writer.line(1, "NAME", name);

  std::vector<PersonMedia> media;
  for (std::size_t i = 0; i < persons.size(); ++i) {
    const Person* person = persons[i];
    const std::string& reference = references[i];
    const bool hidden = hidden_persons[i];
    media.clear();
    if (with_media && !hidden) {
      // The folder name starts with the reference, as in "I12 Jean Martin", so persons with the
      // same name stay apart. As cutting works from the end, the reference is the last part to
      // suffer; it is also the fallback when nothing usable remains.
      const std::string bare(bare_reference(reference));
      const std::string folder = cut_component(
          safe_file_name(bare + " " + person->display_name(), bare), MAXIMUM_COMPONENT_BYTES);
      const auto* own = documents.get(person->identifier);
      media = media_of(*person, own != nullptr ? *own : no_documents, folder, options);
      for (const PersonMedia& medium : media) result.media.push_back(medium.file);
    }
    // A masked person is written without events or media. Its copy carries no kept lines either,
    // so only the name, the sex and the family links remain.
    write_person(writer, *person, reference, hidden ? no_events : events_of(person->identifier),
                 spouse_of[i], child_of[i], media);
  }

  // Ages at a union start, by union: (person number, age).
  std::unordered_map<std::string_view, std::vector<std::pair<std::uint32_t, int>>> union_ages;
  // Collected before the families are written, because the age is stored with the person but
  // belongs under the union's start. For the person at place 3, "union:7" with age 24 adds (3, 24)
  // under "7". Masked copies have no such rule and add nothing.
  for (std::size_t i = 0; i < persons.size(); ++i) {
    const Person* person = persons[i];
    if (!person->birth_from_age) continue;
    const std::string& rule = person->birth_from_age->reference();
    if (!rule.starts_with(UNION_AGE_PREFIX)) continue;
    union_ages[std::string_view(rule).substr(UNION_AGE_PREFIX.size())].emplace_back(
        static_cast<std::uint32_t>(i), person->birth_from_age->age());
  }
  static const std::vector<std::pair<std::uint32_t, int>> no_ages;
  for (const Family& family : families) {
    const std::vector<std::pair<std::uint32_t, int>>* ages = &no_ages;
    if (family.union_record != nullptr) {
      auto found = union_ages.find(family.union_record->identifier());
      if (found != union_ages.end()) ages = &found->second;
    }
    // Answers by place in the list instead of by identifier, which works because form_families
    // gives each partner and child its number.
    write_family_with(
        writer, family,
        [&](const std::string&, std::uint32_t number) -> const std::string& {
          return references[number];
        },
        [&](const std::string&, std::uint32_t number) {
          return persons[number]->gender == Gender::FEMALE;
        },
        [&](const std::string&, std::uint32_t number) { return hidden_persons[number]; },
        [&](const std::string&, std::uint32_t number) -> std::optional<int> {
          for (const auto& [who, age] : *ages)
            if (who == number) return age;
          return std::nullopt;
        });
  }

  // Has to follow the persons and families, as the selection reads the lines already written. All
  // records are kept only when living persons are included in full; otherwise just those that the
  // written lines name.
  write_kept_records(writer, kept_records, options.living == LivingPolicy::INCLUDE);
  // TRLR closes a GEDCOM file, so nothing may be written after it.
  writer.line(0, "TRLR");
  result.text = std::move(writer).text();
  return result;
}

}  // namespace corvanthel::exporters::gedcom_export
