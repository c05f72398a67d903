// The family records of an import: one union per FAM record with two
// distinct spouses, the ages stated at it, its kept lines, and the parent
// links of its children checked against the rules of the family graph.
#include <algorithm>
#include <functional>
#include <string>

#include "corvanthel/importers/gedcom_import_steps.hpp"
#include "corvanthel/support/text.hpp"

namespace corvanthel::importers::gedcom_import::detail {

// Goes through the FAM records in file order and handles the union of each before its parent
// links. Spouses and children are pointers to persons already converted, so an age stated at a
// marriage changes the person itself. The graph gains each accepted link at once, which makes the
// result depend on the order of families and children. A refused link or refused union dates are
// dropped with a warning, and the rest goes on.
std::size_t PedigreeKeyHash::operator()(const PedigreeKey& key) const noexcept {
  const std::size_t child = std::hash<std::string>{}(key.child);
  return child ^ (std::hash<std::string>{}(key.family) + 0x9e3779b97f4a7c15ULL + (child << 6) +
                  (child >> 2));
}

namespace {

Person* spouse_of(const GedcomNode* line, PersonsByReference& persons) {
  if (line == nullptr) return nullptr;
  return persons.get(support::strip(line->value()));
}

const FamilyEventType* family_event_type(const GedcomNode& line) {
  const auto type = line.value_of("TYPE");
  const std::string folded = folded_type(type.value_or(""));
  for (const FamilyEventType& row : FAMILY_EVENT_LOOKUP)
    if (row.type == folded) return &row;
  return nullptr;
}

}  // namespace

FamilyLinks map_families(const std::vector<GedcomNode>& records, PersonsByReference& persons,
                         const PedigreeMap& pedigree, domain::graph::FamilyGraph& graph,
                         IndividualConverter& converter, ImportReport& report) {
  FamilyLinks out;
  // An upper bound, since a family without two distinct spouses makes no union.
  out.unions.reserve(static_cast<std::size_t>(std::count_if(
      records.begin(), records.end(), [](const GedcomNode& record) { return record.tag() == "FAM"; })));
  for (const GedcomNode& record : records) {
    if (record.tag() != "FAM") continue;
    // The "?" serves messages and the pedigree lookup; it is not stored, because "_xref" is
    // written just for a record that has a reference.
    const std::string reference(record.xref().value_or("?"));
    const std::string family_label = "famille " + reference;
    const GedcomNode* husband_line = record.first("HUSB");
    const GedcomNode* wife_line = record.first("WIFE");
    const GedcomNode* marriage = record.first("MARR");
    const GedcomNode* divorce = record.first("DIV");
    const GedcomNode* start_even = nullptr;
    const GedcomNode* end_even = nullptr;
    const FamilyEventType* start_type = nullptr;
    const FamilyEventType* end_type = nullptr;
    for (const GedcomNode& child : record.children()) {
      if (child.tag() != "EVEN") continue;
      const FamilyEventType* type = family_event_type(child);
      if (type == nullptr) continue;
      // The first EVEN of each side counts; a later one of the same side goes to the leftovers.
      if (type->side == UnionSide::START && start_even == nullptr) {
        start_even = &child;
        start_type = type;
      } else if (type->side == UnionSide::END && end_even == nullptr) {
        end_even = &child;
        end_type = type;
      }
    }
    NodeList leftovers;
    for (const GedcomNode& child : record.children()) {
      // Lines are compared by address, so a second MARR or HUSB is a leftover although its tag is
      // known. CHIL lines are read further down.
      const bool read = &child == husband_line || &child == wife_line || &child == marriage ||
                        &child == divorce || &child == start_even || &child == end_even ||
                        child.tag() == "CHIL" || child.tag() == "CHAN";
      if (!read) leftovers.push_back(&child);
    }
    Person* const husband = spouse_of(husband_line, persons);
    Person* const wife = spouse_of(wife_line, persons);
    std::vector<Person*> spouses;
    if (husband != nullptr) spouses.push_back(husband);
    if (wife != nullptr) spouses.push_back(wife);

    // One missing spouse, or one person named twice, makes no union, but the children still go
    // through the link step below.
    if (spouses.size() == 2 && spouses[0] != spouses[1]) {
      // MARR outranks the type of an EVEN. The kind is taken from the row without a test, so each
      // START row must have one.
      const models::UnionKind kind = marriage ? models::UnionKind::MARRIAGE
                                     : start_type ? *start_type->kind
                                                  : models::UnionKind::UNKNOWN;
      std::optional<models::UnionEndReason> end_reason;
      if (divorce != nullptr) {
        end_reason = models::UnionEndReason::DIVORCE;
      } else if (end_type != nullptr) {
        end_reason = end_type->reason;
      }
      const GedcomNode* start_line = marriage ? marriage : start_even;
      const GedcomNode* end_line = divorce ? divorce : end_even;
      models::UnionFields fields;
      fields.first_partner_identifier = spouses[0]->identifier;
      fields.second_partner_identifier = spouses[1]->identifier;
      fields.kind = kind;
      fields.start = converter.event(start_line, "mariage", family_label);
      fields.end = converter.event(end_line, "divorce", family_label);
      fields.end_reason = end_reason;
      std::optional<models::Union> made;
      // The fields are passed without a move because a refusal needs them again: the second
      // attempt drops both events but keeps partners, kind and end reason. The age step then finds
      // no start date and reads nothing.
      try {
        made.emplace(fields);
      } catch (const models::DomainError& error) {
        report.warn(family_label + " : " + error.what() + ", dates de l'union ignorées");
        fields.start = models::LifeEvent();
        fields.end = models::LifeEvent();
        made.emplace(fields);
      }
      NodeList roles_read;
      if (start_line != nullptr && made->start().date()) {
        for (const auto& [role, spouse] :
             {std::pair<std::string_view, Person*>("HUSB", husband), {"WIFE", wife}}) {
          const GedcomNode* role_line = start_line->first(role);
          if (spouse == nullptr || role_line == nullptr) continue;
          const auto age = gedcom::parse_age(role_line->value_of("AGE").value_or(""));
          // A CALCULATED date still passes birth_open_to_age, so birth_from_age is tested too: a
          // birth already deduced from a death, an event or an earlier union is not replaced.
          if (!age || spouse->birth_from_age || !birth_open_to_age(*spouse)) continue;
          if (!apply_age(*spouse, "union:" + made->identifier(), made->start().date(), *age))
            continue;
          ++report.ages;
          // The HUSB or WIFE line counts as read when AGE is its single child; with more below it,
          // it is not marked as read, so that the other lines are not lost.
          if (role_line->children().size() == 1) roles_read.push_back(role_line);
        }
      }
      models::GedcomExtra extra;
      if (!leftovers.empty()) extra.assign("", kept_text(leftovers));
      if (start_line != nullptr) {
        NodeList also_read = roles_read;
        // The TYPE of an EVEN was used to find its row, so it is marked as read; the TYPE of a
        // MARR was not used and gets no such mark.
        if (start_line == start_even)
          if (const GedcomNode* type = start_line->first("TYPE")) also_read.push_back(type);
        const NodeList kept = fact_leftovers(*start_line, also_read);
        if (!kept.empty()) extra.assign("start", kept_text(kept));
      }
      if (end_line != nullptr) {
        NodeList also_read;
        if (end_line == end_even)
          if (const GedcomNode* type = end_line->first("TYPE")) also_read.push_back(type);
        const NodeList kept = fact_leftovers(*end_line, also_read);
        if (!kept.empty()) extra.assign("end", kept_text(kept));
      }
      if (record.xref() && !record.xref()->empty()) extra.assign("_xref", reference);
      for (const GedcomNode* line : leftovers)
        if (!contains_tag(KEPT_SILENTLY_TAGS, line->tag())) report.kept.add("famille " + std::string(line->tag()));
      // The union is built again because its kept lines are known only after the ages, and these
      // need the identifier of the first one.
      models::UnionFields kept_fields = made->fields();
      kept_fields.gedcom_extra = std::move(extra);
      out.unions.emplace_back(std::move(kept_fields));
    } else {
      // No union exists to carry these lines, so they are reported as lost.
      for (const GedcomNode* line : leftovers)
        if (!contains_tag(KEPT_SILENTLY_TAGS, line->tag()))
          report.ignored.add("famille " + std::string(line->tag()));
    }

    for (const GedcomNode& child_line : record.children()) {
      if (child_line.tag() != "CHIL") continue;
      const std::string child_reference = support::strip(child_line.value());
      Person* child = persons.get(child_reference);
      if (child == nullptr) {
        report.warn(family_label + " : enfant " + child_reference + " introuvable");
        continue;
      }
      // The key joins child and family, so one child can have different kinds of link in two
      // families; without an entry the link is BIOLOGICAL.
      const auto found = pedigree.find(PedigreeKey{child_reference, reference});
      const models::ParentLinkKind kind =
          found == pedigree.end() ? models::ParentLinkKind::BIOLOGICAL : found->second;
      for (Person* spouse : spouses) {
        models::ParentLink link(spouse->identifier, child->identifier, kind);
        // A refusal concerns one parent; the other spouse is still tried.
        try {
          graph.check_new_parent_link(link);
        } catch (const models::DomainError& error) {
          if (report.takes_warnings())
            report.warn(child->display_name() + " (" + child_reference + ") : lien vers " +
                        spouse->display_name() + " ignoré, " + error.what());
          continue;
        }
        // Added at once so that later checks, in this family and the following ones, take this
        // link into account.
        graph.add_link(link);
        out.parent_links.push_back(std::move(link));
      }
    }
  }
  return out;
}

}  // namespace corvanthel::importers::gedcom_import::detail
