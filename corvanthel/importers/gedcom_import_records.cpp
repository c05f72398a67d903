// What ties a profile to the file an import came from: the external
// references of its persons and the top-level records kept as text.
#include <string>

#include "corvanthel/importers/gedcom_import_steps.hpp"

namespace corvanthel::importers::gedcom_import::detail {

std::string reference_source(const std::string& source_name, const std::string& content_hash) {
  return source_name + "@" + content_hash.substr(0, REFERENCE_HASH_LENGTH);
}

std::vector<storage::repository::ExternalReference> external_references(
    const PersonsByReference& persons, const std::string& reference_source) {
  std::vector<storage::repository::ExternalReference> out;
  out.reserve(persons.size());
  for (const auto& [reference, person] : persons)
    out.push_back({person.identifier, reference_source, reference});
  return out;
}

std::vector<storage::repository::KeptRecord> kept_records(const std::vector<GedcomNode>& records,
                                                          bool media_read) {
  std::vector<storage::repository::KeptRecord> out;
  for (const GedcomNode& record : records) {
    const std::string_view tag = record.tag();
    if (tag == "HEAD" || tag == "TRLR" || tag == "INDI" || tag == "FAM") continue;
    if (record.xref() == CORVANTHEL_SUBMITTER) continue;
    if (media_read && tag == "OBJE") continue;
    storage::repository::KeptRecord kept;
    if (record.xref()) kept.xref = std::string(*record.xref());
    kept.tag = std::string(tag);
    kept.text = kept_text(NodeList{&record});
    out.push_back(std::move(kept));
  }
  return out;
}

}  // namespace corvanthel::importers::gedcom_import::detail
