// The export of a whole profile: references, families, media, the person and
// family records, the kept records and the header.
#include "corvanthel/exporters/gedcom_export.hpp"

#include <time.h>

#include <algorithm>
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

std::unordered_map<std::string, std::string> person_references(
    const std::vector<const Person*>& persons, const ImportedReferences& imported,
    ReferenceSet& used, const std::vector<std::string>& reserved) {
  std::unordered_map<std::string, std::string> references;
  references.reserve(persons.size());
  for (const Person* person : persons) {
    const std::vector<std::string>* own = imported.get(person->identifier);
    if (own == nullptr) continue;
    for (const std::string& reference : *own) {
      if (matches_xref(reference) && !used.contains(reference)) {
        used.insert(reference);
        references.emplace(person->identifier, reference);
        break;
      }
    }
  }
  for (const std::string& reference : reserved)
    if (matches_xref(reference)) used.insert(reference);
  std::size_t counter = 0;
  for (const Person* person : persons) {
    if (references.contains(person->identifier)) continue;
    std::string reference = numbered('I', counter, used);
    used.insert(reference);
    references.emplace(person->identifier, std::move(reference));
  }
  return references;
}

// ---------------------------------------------------------------------------
// Families

namespace {
std::string partners_key(std::string_view first, std::string_view second) {
  std::string key;
  if (second.empty() || first == second) return std::string(first);
  if (second < first) std::swap(first, second);
  key.reserve(first.size() + second.size() + 1);
  key.append(first);
  key.push_back('\n');
  key.append(second);
  return key;
}
}  // namespace

std::vector<Family> form_families(const std::vector<const Person*>& persons,
                                  const graph_ns::FamilyGraph& graph, ReferenceSet& used) {
  std::unordered_set<std::string_view> known;
  known.reserve(persons.size());
  for (const Person* person : persons) known.insert(person->identifier);

  std::vector<Family> families;
  std::unordered_map<std::string, std::size_t> by_partners;
  std::unordered_set<std::string_view> seen_unions;

  for (const Person* person : persons) {
    for (const models::Union& union_record : graph.unions().list(person->identifier)) {
      if (seen_unions.contains(union_record.identifier()) ||
          !known.contains(union_record.first_partner_identifier()) ||
          !known.contains(union_record.second_partner_identifier()))
        continue;
      seen_unions.insert(union_record.identifier());
      families.push_back(Family{{union_record.first_partner_identifier(),
                                 union_record.second_partner_identifier()},
                                &union_record});
      by_partners.emplace(partners_key(union_record.first_partner_identifier(),
                                       union_record.second_partner_identifier()),
                          families.size() - 1);
    }
  }

  std::vector<const models::ParentLink*> links;
  std::vector<std::pair<std::string_view, std::vector<const models::ParentLink*>>> groups;
  for (const Person* person : persons) {
    links.clear();
    groups.clear();
    for (const models::ParentLink& link : graph.parent_links().list(person->identifier))
      if (known.contains(link.parent_identifier())) links.push_back(&link);
    for (const models::ParentLink& link : graph.care_links().list(person->identifier))
      if (known.contains(link.parent_identifier())) links.push_back(&link);
    if (links.empty()) continue;
    for (const models::ParentLink* link : links) {
      const std::string_view group = link_group(link->kind());
      auto found = std::find_if(groups.begin(), groups.end(),
                                [&](const auto& entry) { return entry.first == group; });
      if (found == groups.end()) {
        groups.emplace_back(group, std::vector<const models::ParentLink*>{link});
      } else {
        found->second.push_back(link);
      }
    }
    for (const auto& [group, group_links] : groups) {
      for (std::size_t i = 0; i < group_links.size(); i += 2) {
        const models::ParentLink* first = group_links[i];
        const models::ParentLink* second = i + 1 < group_links.size() ? group_links[i + 1] : nullptr;
        const std::string key =
            partners_key(first->parent_identifier(),
                         second != nullptr ? std::string_view(second->parent_identifier())
                                           : std::string_view());
        auto found = by_partners.find(key);
        std::size_t index;
        if (found == by_partners.end()) {
          Family family;
          family.partners.push_back(first->parent_identifier());
          if (second != nullptr) family.partners.push_back(second->parent_identifier());
          families.push_back(std::move(family));
          index = families.size() - 1;
          by_partners.emplace(key, index);
        } else {
          index = found->second;
        }
        families[index].children.emplace_back(person->identifier, first->kind());
      }
    }
  }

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

namespace {

// The longest prefix of `text` of at most `limit` bytes that ends on a
// character boundary, without dots or blanks at its end.
std::string cut_component(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  while (end > 0 && (text[end - 1] == '.' || text[end - 1] == ' ')) --end;
  return std::string(text.substr(0, end));
}

// The suffix of an archive entry made from a stored name: its extension,
// cleaned by the file store's own rule (lowered; none unless letters and
// digits of at most 10 characters).
std::string archive_suffix(std::string_view file_name) {
  return storage::files::detail::checked_suffix(file_extension(file_name));
}

// Room kept after a stem for a " (n)" marker.
constexpr std::size_t MARKER_ROOM = 8;  // " (99999)"

}  // namespace

std::vector<PersonMedia> media_of(const Person& person,
                                  const std::vector<models::Document>& documents,
                                  std::string_view folder, const ExportOptions& options) {
  struct Candidate {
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
    if (!options.media_exists(*candidate.file)) continue;
    const std::string suffix = archive_suffix(*candidate.file);
    const std::size_t room = MAXIMUM_COMPONENT_BYTES - suffix.size();
    const std::string stem =
        cut_component(safe_file_name(candidate.title, "Document"), room - MARKER_ROOM);
    std::string name = stem + suffix;
    for (int number = 2; used_names.contains(support::casefold(name)); ++number) {
      const std::string marker = " (" + std::to_string(number) + ")";
      name = cut_component(stem, room - marker.size()) + marker + suffix;
    }
    used_names.insert(support::casefold(name));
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
  if (const auto titled = has_title ? titled_event_tag(event.kind(), *title) : std::nullopt) {
    tag = *titled;
    title.reset();
  } else if (auto type = has_title ? geneweb_type(*title) : std::nullopt) {
    tag = "EVEN";
    title = std::move(type);
  } else {
    tag = kind_event_tag(event.kind()).value_or("EVEN");
  }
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
  writer.kept(2, event.gedcom_extra());
}

void write_person(GedcomWriter& writer, const Person& person, std::string_view reference,
                  const std::vector<models::PersonEvent>& events,
                  const std::vector<std::string>& spouse_of,
                  const std::vector<std::pair<std::string, ParentLinkKind>>& child_of,
                  const std::vector<PersonMedia>& media) {
  const models::GedcomExtra& extra = person.gedcom_extra;
  writer.line(0, "INDI", std::nullopt, reference);
  writer.line(1, "NAME", person.first_name + " /" + person.last_name + "/");
  writer.kept(2, slot(extra, "NAME"));
  writer.line(1, "SEX", gender_to_sex(person.gender));

  const std::string* kept_birth = slot(extra, "BIRT");
  const std::string* birth_marker = slot(extra, "_birth");
  if (birth_marker == nullptr || *birth_marker != importers::gedcom_import::birth_signature(person.birth) ||
      kept_birth != nullptr)
    writer.event(1, "BIRT", person.birth, false, kept_birth);

  const std::string* kept_death = slot(extra, "DEAT");
  if (person.birth_from_age && person.birth_from_age->reference() == "death") {
    if (!writer.event(1, "DEAT", person.death, false, kept_death)) writer.line(1, "DEAT");
    writer.line(2, "AGE", std::to_string(person.birth_from_age->age()));
  } else {
    const std::string* death_marker = slot(extra, "_death");
    if (death_marker == nullptr ||
        *death_marker != importers::gedcom_import::birth_signature(person.death) ||
        kept_death != nullptr)
      writer.event(1, "DEAT", person.death,
                   person.vital_status == models::VitalStatus::DECEASED, kept_death);
  }

  if (!person.professions.empty()) {
    std::string joined;
    for (const std::string& profession : person.professions) {
      if (!joined.empty()) joined.append(", ");
      joined.append(profession);
    }
    writer.line(1, "OCCU", joined);
  }
  if (person.source && !person.source->empty()) writer.line(1, "SOUR", *person.source);

  std::optional<std::string_view> age_event;
  if (person.birth_from_age && person.birth_from_age->reference().starts_with(EVENT_AGE_PREFIX))
    age_event = std::string_view(person.birth_from_age->reference()).substr(EVENT_AGE_PREFIX.size());
  for (const models::PersonEvent& event : events) {
    std::optional<int> age;
    if (age_event && event.identifier() == *age_event) age = person.birth_from_age->age();
    write_person_event(writer, event, age);
  }

  for (const PersonMedia& medium : media) {
    writer.line(1, "OBJE");
    writer.line(2, "FILE", medium.file.archive_path);
    const std::string suffix = archive_suffix(medium.file.file_name);
    writer.line(3, "FORM", suffix.empty() ? std::string("unknown") : suffix.substr(1));
    if (medium.photo) writer.line(4, "MEDI", "photo");
    writer.line(2, "TITL", medium.title);
    if (medium.photo) writer.line(2, "_PRIM", "Y");
    if (medium.description && !medium.description->empty())
      writer.line(2, "NOTE", *medium.description);
  }

  for (const std::string& family : spouse_of) writer.line(1, "FAMS", family);
  for (const auto& [family, kind] : child_of) {
    writer.line(1, "FAMC", family);
    if (const auto pedigree = pedigree_name(kind)) writer.line(2, "PEDI", *pedigree);
  }
  writer.kept(1, slot(extra, ""));
}

// ---------------------------------------------------------------------------
// Family records

void write_family(GedcomWriter& writer, const Family& family,
                  const std::unordered_map<std::string, std::string>& references,
                  const std::unordered_map<std::string, Gender>& genders,
                  const std::unordered_set<std::string>& masked,
                  const std::unordered_map<std::string, int>& ages) {
  writer.line(0, "FAM", std::nullopt, family.reference);
  auto is_female = [&](const std::string& identifier) {
    auto found = genders.find(identifier);
    return found != genders.end() && found->second == Gender::FEMALE;
  };
  std::vector<std::string> partners = family.partners;
  std::stable_sort(partners.begin(), partners.end(),
                   [&](const std::string& a, const std::string& b) {
                     return !is_female(a) && is_female(b);
                   });
  std::vector<std::string_view> roles;
  if (partners.size() == 2) roles = {"HUSB", "WIFE"};
  else roles = {is_female(partners.front()) ? "WIFE" : "HUSB"};
  for (std::size_t i = 0; i < partners.size(); ++i)
    writer.line(1, roles[i], references.at(partners[i]));
  for (const auto& [child, kind] : family.children) writer.line(1, "CHIL", references.at(child));
  if (family.union_record == nullptr) return;

  const models::Union& union_record = *family.union_record;
  const bool hidden = std::any_of(family.partners.begin(), family.partners.end(),
                                  [&](const std::string& partner) { return masked.contains(partner); });
  static const models::LifeEvent empty_event;
  const models::LifeEvent& start = hidden ? empty_event : union_record.start();
  const models::LifeEvent& end = hidden ? empty_event : union_record.end();
  const std::string* kept_start = hidden ? nullptr : slot(union_record.gedcom_extra(), "start");
  const std::string* kept_end = hidden ? nullptr : slot(union_record.gedcom_extra(), "end");
  const std::string* kept_record = hidden ? nullptr : slot(union_record.gedcom_extra(), "");
  const bool has_kept_start = kept_start != nullptr && !kept_start->empty();
  const bool has_kept_end = kept_end != nullptr && !kept_end->empty();

  bool start_written = true;
  if (union_record.kind() == models::UnionKind::MARRIAGE) {
    writer.event(1, "MARR", start, true, kept_start);
  } else if (union_record.kind() == models::UnionKind::UNKNOWN && start.is_empty() &&
             !has_kept_start) {
    start_written = false;
  } else {
    writer.line(1, "EVEN");
    writer.line(2, "TYPE", *union_start_type(union_record.kind()));
    writer.facts(2, start);
    writer.kept(2, kept_start);
  }
  if (start_written) {
    for (std::size_t i = 0; i < partners.size(); ++i) {
      auto age = ages.find(partners[i]);
      if (age == ages.end() || masked.contains(partners[i])) continue;
      writer.line(2, roles[i]);
      writer.line(3, "AGE", std::to_string(age->second));
    }
  }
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

// ---------------------------------------------------------------------------
// Kept records

void write_kept_records(GedcomWriter& writer,
                        const std::vector<storage::repository::KeptRecord>& records,
                        bool everything) {
  std::unordered_set<std::string> pointed;
  if (!everything)
    for_each_xref_in_text(writer.written(),
                          [&](std::string_view reference) { pointed.emplace(reference); });
  for (const auto& record : records) {
    if (!everything && !(record.xref && pointed.contains(*record.xref))) continue;
    writer.kept(0, &record.text);
  }
}

// ---------------------------------------------------------------------------
// The whole export

namespace {

ExportMoment current_moment() {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  return {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
          parts.tm_hour,        parts.tm_min,     parts.tm_sec};
}

std::string two_digits(int value) {
  std::string out;
  out.push_back(static_cast<char>('0' + value / 10 % 10));
  out.push_back(static_cast<char>('0' + value % 10));
  return out;
}

std::string_view bare_reference(std::string_view reference) {
  if (reference.size() >= 2 && reference.front() == '@' && reference.back() == '@')
    return reference.substr(1, reference.size() - 2);
  return reference;
}

}  // namespace

GedcomExport export_gedcom(storage::repository::FamilyRepository& repository,
                           std::string_view tree_name, const ExportOptions& options,
                           std::optional<ExportMoment> now) {
  const ExportMoment moment = now ? *now : current_moment();
  const bool with_media = options.media_directory && !options.media_directory->empty();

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
  std::unordered_set<std::string> masked;
  std::vector<const Person*> persons;
  persons.reserve(all->size());
  std::vector<Person> masked_copies;  // reserved once: pointers into it stay valid
  std::vector<std::string> left_out;
  if (options.living == LivingPolicy::INCLUDE) {
    for (const Person& person : *all) persons.push_back(&person);
  } else {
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
    if (options.living == LivingPolicy::MASK) masked_copies.reserve(living_count);
    for (std::size_t i = 0; i < all->size(); ++i) {
      const Person& person = (*all)[i];
      if (!living[i]) {
        persons.push_back(&person);
      } else if (options.living == LivingPolicy::EXCLUDE) {
        left_out.push_back(person.identifier);
      } else {
        masked.insert(person.identifier);
        masked_copies.push_back(masked_person(person));
        persons.push_back(&masked_copies.back());
      }
    }
    if (options.living == LivingPolicy::EXCLUDE)
      result.excluded = static_cast<std::int64_t>(living_count);
    else
      result.masked = static_cast<std::int64_t>(living_count);
  }

  const std::vector<storage::repository::KeptRecord> kept_records = repository.gedcom_records();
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
  const auto references = person_references(persons, imported, used, reserved);

  std::unordered_map<std::string, Gender> genders;
  genders.reserve(persons.size());
  for (const Person* person : persons) genders.emplace(person->identifier, person->gender);
  const std::vector<Family> families = form_families(persons, *graph, used);

  std::unordered_map<std::string, std::vector<std::string>> spouse_of;
  std::unordered_map<std::string, std::vector<std::pair<std::string, ParentLinkKind>>> child_of;
  for (const Family& family : families) {
    for (const std::string& partner : family.partners) spouse_of[partner].push_back(family.reference);
    for (const auto& [child, kind] : family.children)
      child_of[child].emplace_back(family.reference, kind);
  }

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
  writer.line(1, "SUBM", SUBMITTER_REFERENCE);
  writer.line(1, "GEDC");
  writer.line(2, "VERS", "5.5.1");
  writer.line(2, "FORM", "LINEAGE-LINKED");
  writer.line(1, "CHAR", "UTF-8");
  writer.line(0, "SUBM", std::nullopt, SUBMITTER_REFERENCE);
  writer.line(1, "NAME", name);

  static const std::vector<std::string> no_families;
  static const std::vector<std::pair<std::string, ParentLinkKind>> no_parents;
  static const std::vector<PersonMedia> no_media;
  std::vector<PersonMedia> media;
  for (const Person* person : persons) {
    const std::string& reference = references.at(person->identifier);
    const bool hidden = masked.contains(person->identifier);
    media.clear();
    if (with_media && !hidden) {
      const std::string bare(bare_reference(reference));
      const std::string folder = cut_component(
          safe_file_name(bare + " " + person->display_name(), bare), MAXIMUM_COMPONENT_BYTES);
      const auto* own = documents.get(person->identifier);
      media = media_of(*person, own != nullptr ? *own : no_documents, folder, options);
      for (const PersonMedia& medium : media) result.media.push_back(medium.file);
    }
    const auto spouse = spouse_of.find(person->identifier);
    const auto child = child_of.find(person->identifier);
    write_person(writer, *person, reference, hidden ? no_events : events_of(person->identifier),
                 spouse != spouse_of.end() ? spouse->second : no_families,
                 child != child_of.end() ? child->second : no_parents, media);
  }

  std::unordered_map<std::string, std::unordered_map<std::string, int>> union_ages;
  for (const Person* person : persons) {
    if (!person->birth_from_age) continue;
    const std::string& rule = person->birth_from_age->reference();
    if (!rule.starts_with(UNION_AGE_PREFIX)) continue;
    union_ages[rule.substr(UNION_AGE_PREFIX.size())][person->identifier] =
        person->birth_from_age->age();
  }
  static const std::unordered_map<std::string, int> no_ages;
  for (const Family& family : families) {
    const std::unordered_map<std::string, int>* ages = &no_ages;
    if (family.union_record != nullptr) {
      auto found = union_ages.find(family.union_record->identifier());
      if (found != union_ages.end()) ages = &found->second;
    }
    write_family(writer, family, references, genders, masked, *ages);
  }

  write_kept_records(writer, kept_records, options.living == LivingPolicy::INCLUDE);
  writer.line(0, "TRLR");
  result.text = std::move(writer).text();
  return result;
}

}  // namespace corvanthel::exporters::gedcom_export
