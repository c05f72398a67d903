// Event readings of the individual converter: a fact line as a LifeEvent, a
// baptism or burial standing for a missing birth or death, and an optional
// event of a person.
#include <string>

#include "corvanthel/importers/gedcom_import_steps.hpp"
#include "corvanthel/support/text.hpp"

namespace corvanthel::importers::gedcom_import::detail {

namespace {

// Turns single GEDCOM lines into model events and reports what the date readers complain about.
// The base reading is event: event_before calls it and then weakens an exact date, while
// convert_event follows its own path because an optional event also has a kind, a title, a period
// and a description. Warnings and the count of approximate dates go into the report that the
// converter was given, so the report must outlive the converter.
std::optional<std::string> plain_source(const GedcomNode& node) {
  if (const GedcomNode* source = gedcom::simple_source(node)) return support::strip(source->value());
  return std::nullopt;
}

// A value such as "@N1@" points to a note record and is not text, so it must not land in a
// description.
bool is_text_note(std::string_view value) {
  const std::string trimmed = support::strip(value);
  return !trimmed.empty() && trimmed.front() != '@';
}

}  // namespace

IndividualConverter::IndividualConverter(ImportReport& report, bool read_media)
    : report_(report), read_media_(read_media) {}

// OBJE counts as read just when media are imported; otherwise this test leaves it unread.
bool IndividualConverter::is_read_tag(std::string_view tag) const {
  return contains_tag(READ_INDIVIDUAL_TAGS, tag) || (read_media_ && tag == "OBJE");
}

models::LifeEvent IndividualConverter::event(const GedcomNode* node, std::string_view label,
                                             std::string_view display_name) {
  // A missing line gives an empty event, so callers can pass the result of a failed search
  // directly.
  if (node == nullptr) return models::LifeEvent();
  std::optional<models::PartialDate> date;
  const auto date_value = node->value_of("DATE");
  if (date_value && !date_value->empty()) {
    gedcom::DateReading reading = gedcom::parse_date(*date_value);
    if (reading.warning && report_.takes_warnings()) {
      std::string message(display_name);
      message.append(", ").append(label).append(" : ").append(*reading.warning);
      report_.warn(std::move(message));
    }
    // Every qualifier but EXACT counts, BEFORE and CALCULATED included.
    if (reading.date && reading.date->qualifier() != models::DateQualifier::EXACT)
      ++report_.approximate_dates;
    date = std::move(reading.date);
  }
  return models::LifeEvent(std::move(date), gedcom::clean_place(node->value_of("PLAC")),
                           plain_source(*node));
}

models::LifeEvent IndividualConverter::event_before(const GedcomNode* node, std::string_view label,
                                                    std::string_view display_name) {
  models::LifeEvent read = event(node, label, display_name);
  std::optional<models::PartialDate> date = read.date();
  // A baptism on 12 March 1850 puts the birth no later than that day, so the exact date becomes
  // BEFORE; a date that is already vague, such as about 1850, keeps its qualifier.
  if (date && date->qualifier() == models::DateQualifier::EXACT)
    date = models::PartialDate(date->year(), date->month(), date->day(),
                               models::DateQualifier::BEFORE);
  return models::LifeEvent(std::move(date), read.place());
}

models::PersonEvent IndividualConverter::convert_event(const GedcomNode& node,
                                                       const std::string& person_identifier,
                                                       std::string_view display_name) {
  const EventTag* row = find_event_tag(node.tag());
  models::EventKind kind = row ? row->kind : models::EventKind::OTHER;
  std::optional<std::string> title;
  if (row && row->title) title = std::string(*row->title);
  // EVEN says little by itself, so its TYPE is read even when the table has a title; another tag
  // needs TYPE just when it has none.
  if (node.tag() == "EVEN" || !title) {
    const auto type_value = node.value_of("TYPE");
    const std::string type = type_value ? collapse(*type_value) : std::string();
    if (!type.empty()) {
      const std::string folded = support::casefold(type);
      title = type;
      // The TYPE as written stays the title unless its case-folded form equals a table entry in
      // full.
      for (const EventTitle& entry : GENEWEB_EVENT_TITLES) {
        if (entry.type == folded) {
          title = std::string(entry.title);
          break;
        }
      }
      if (node.tag() == "EVEN") {
        kind = models::EventKind::OTHER;
        bool found = false;
        // Here a keyword may stand anywhere within the TYPE and the first matching row wins, so
        // row order matters. Empty keywords are skipped because a search for empty text succeeds
        // in any string.
        for (const EventKindKeywords& keywords : EVENT_KIND_KEYWORDS) {
          for (std::string_view keyword : keywords.keywords) {
            if (!keyword.empty() && folded.find(keyword) != std::string::npos) {
              found = true;
              break;
            }
          }
          if (found) {
            kind = keywords.kind;
            break;
          }
        }
      }
    }
  }
  std::optional<models::PartialDate> start;
  std::optional<models::PartialDate> end;
  const auto date_value = node.value_of("DATE");
  if (date_value && !date_value->empty()) {
    gedcom::PeriodReading reading = gedcom::parse_period(*date_value);
    if (reading.warning && report_.takes_warnings()) {
      std::string message(display_name);
      message.append(", événement ")
          .append(title ? std::string_view(*title) : node.tag())
          .append(" : ")
          .append(*reading.warning);
      report_.warn(std::move(message));
    }
    // A period counts once, by its start.
    if (reading.start && reading.start->qualifier() != models::DateQualifier::EXACT)
      ++report_.approximate_dates;
    start = std::move(reading.start);
    end = std::move(reading.end);
  }
  std::string description;
  const std::string own = support::strip(node.value());
  // A lone "Y" merely states that the event took place, so it is no description.
  if (!own.empty() && support::to_upper(own) != "Y") description = own;
  for (const GedcomNode& child : node.children()) {
    if (child.tag() != "NOTE" || !is_text_note(child.value())) continue;
    if (!description.empty()) description.push_back('\n');
    description += support::strip(child.value());
  }
  models::PersonEventFields fields;
  fields.person_identifier = person_identifier;
  fields.kind = kind;
  fields.title = std::move(title);
  fields.date = std::move(start);
  fields.end_date = std::move(end);
  fields.place = gedcom::clean_place(node.value_of("PLAC"));
  if (!description.empty()) fields.description = std::move(description);
  fields.source = plain_source(node);
  // A refusal by the constructor is left to convert, which warns and drops this event.
  return models::PersonEvent(std::move(fields));
}

}  // namespace corvanthel::importers::gedcom_import::detail
