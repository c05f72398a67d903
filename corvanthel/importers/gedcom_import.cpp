// The import driver: decoding, content hash, parsing, the checks against the
// profile, the conversion of individuals and families, the media, and the one
// write, in that order. Phases before the media only read the profile.
#include "corvanthel/importers/gedcom_import.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include "corvanthel/importers/gedcom.hpp"
#include "corvanthel/importers/gedcom_characters.hpp"
#include "corvanthel/importers/gedcom_import_steps.hpp"
#include "corvanthel/storage/files.hpp"
#include "corvanthel/storage/repository.hpp"
#include "corvanthel/storage/sqlite.hpp"
#include "corvanthel/support/text.hpp"

namespace corvanthel::importers::gedcom_import {

namespace {

using gedcom::GedcomNode;
using storage::repository::FamilyRepository;

// SHA-256 digest fed piece by piece. Short pieces gather in a 64 KiB buffer, because content_hash
// sends one or two per line and each would otherwise cost a call into OpenSSL. Good for one
// digest: hex() finalises the context, so no update may follow it.
class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1)
      throw std::runtime_error("SHA-256 unavailable");
  }
  void update(std::string_view bytes) {
    if (bytes.empty()) return;
    // Flushing before the new piece is appended keeps the bytes in order and the buffer within its
    // limit: with 65,530 bytes held and 10 coming, 65,540 exceeds 65,536, so the old bytes go
    // first.
    if (buffer_.size() + bytes.size() > BUFFER_BYTES) flush();
    if (bytes.size() > BUFFER_BYTES) {
      // The buffer is empty here, since a piece of this size has just forced the flush above;
      // hashing it directly cannot overtake earlier bytes.
      EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size());
      return;
    }
    buffer_.append(bytes);
  }
  // Flushes what is still buffered, then writes each byte high half first (0xA7 gives "a7"): 32
  // bytes make 64 lower-case digits.
  std::string hex() {
    flush();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest, &length);
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
      out.push_back(DIGITS[digest[i] >> 4]);
      out.push_back(DIGITS[digest[i] & 0xF]);
    }
    return out;
  }

 private:
  static constexpr std::size_t BUFFER_BYTES = 1 << 16;
  void flush() {
    if (!buffer_.empty()) EVP_DigestUpdate(context_.get(), buffer_.data(), buffer_.size());
    buffer_.clear();
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
  std::string buffer_;
};

std::string already_imported(const std::string& date) {
  return "Ce fichier a déjà été importé dans ce profil (le " + detail::french_date(date) + ").";
}

// The comparison is exact, so the caller strips and lower-cases the word first; none when no row
// has it.
std::optional<models::ParentLinkKind> pedigree_kind_of(std::string_view word) {
  for (const PedigreeKind& row : PEDIGREE_KINDS)
    if (row.word == word) return row.kind;
  return std::nullopt;
}

}  // namespace

// Hashes the lines joined by a single LF, whatever boundary the text uses, so that a change of
// line ends alone does not make a file look new: "a\r\nb", "a\nb" and "a\nb\n" share one hash.
// Blank lines between others still count.
std::string content_hash(std::string_view text) {
  Sha256 hash;
  std::size_t at = 0;
  bool first = true;
  while (at < text.size()) {
    std::size_t end = at;
    std::size_t boundary = 0;
    while (end < text.size()) {
      // The table only screens out bytes quickly; C2 and E2 also start ordinary characters. For
      // "°" (C2 B0) boundary_length gives 0 and the scan goes on, so a zero boundary after the
      // loop means the end of the text.
      if (gedcom::detail::BOUNDARIES.lead[static_cast<unsigned char>(text[end])] &&
          (boundary = gedcom::detail::boundary_length(text, end)) != 0)
        break;
      ++end;
    }
    // The separator goes before each line except the first, which is why a final line end adds
    // nothing to the hash.
    if (!first) hash.update("\n");
    first = false;
    hash.update(text.substr(at, end - at));
    at = end + boundary;
    if (boundary == 0) break;
  }
  return hash.hex();
}

// With a null media, OBJE files stay mere references and file_store may be null too. Refusals
// raised before store_media leave no file to undo; from there on the stored files are pending
// until the write succeeds.
ImportReport import_gedcom(std::string_view content, FamilyRepository& repository,
                           const std::string& fallback_source, MediaSource* media,
                           storage::files::FileStore* file_store,
                           std::uint64_t maximum_media_bytes) {
  // Decoding, hash, parsing.
  std::vector<GedcomNode> records;
  // Outlives the decoding block because it serves three times: the check for an earlier import,
  // the write, and the second check after a failed write.
  std::string hash;
  std::vector<std::string> decoding_warnings;
  {
    // The decoded text is freed at the end of this block while the records live on, so no node may
    // point into it.
    gedcom::DecodedGedcom decoded = gedcom::decode_gedcom(content);
    // A file that is not UTF-8 is hashed over its plain ISO 8859-1 reading
    // (byte order mark and bytes 0x80-0x9F as they are), the reading such
    // files always had, so that one imported before is still recognised.
    hash = content_hash(decoded.latin_1 ? gedcom::decode_latin_1(content) : decoded.text);
    decoding_warnings = std::move(decoded.warnings);
    records = gedcom::parse_gedcom(decoded.text);
  }
  // The emptiness test must come first: front() on an empty vector is undefined.
  if (records.empty() || records.front().tag() != "HEAD")
    throw models::DomainError("Ce fichier n'est pas un fichier GEDCOM (en-tête HEAD absent).");
  const std::string source = detail::source_name(records, fallback_source);
  ImportReport report(source);
  for (std::string& warning : decoding_warnings) report.warn(std::move(warning));
  if (const auto date = repository.import_date(hash))
    throw models::DomainError(already_imported(*date));
  if (repository.count_references(source) != 0)
    report.warn("Un import précédent de la même source (" + source +
                ") existe dans ce profil : les personnes de ce fichier sont ajoutées à côté des "
                "précédentes, sans fusion. Pour repartir de zéro, importez-le dans un profil vide.");

  // Individuals.
  detail::IndividualConverter converter(report, media != nullptr);
  // Filled before the individuals are read, since an OBJE record may stand after the INDI that
  // names it. The pointers lead into the records vector, which must not change while they are in
  // use; of two records under one reference, the later wins.
  detail::ObjectRecords objects;
  for (const GedcomNode& record : records)
    if (record.tag() == "OBJE" && record.xref() && !record.xref()->empty())
      objects[*record.xref()] = &record;
  detail::PersonsByReference persons;
  persons.reserve(static_cast<std::size_t>(std::count_if(
      records.begin(), records.end(), [](const GedcomNode& record) { return record.tag() == "INDI"; })));
  std::vector<models::PersonEvent> events;
  detail::MediaByReference media_by_reference;
  detail::PedigreeMap pedigree;
  for (const GedcomNode& record : records) {
    // An individual without a reference is skipped, as families could not name it; a file with no
    // others ends in the "Aucune personne" error below.
    if (record.tag() != "INDI" || !record.xref() || record.xref()->empty()) continue;
    const std::string reference(*record.xref());
    // Two individuals under one reference cannot both be written, and which
    // one the file means is unknown: the file is refused as it stands.
    if (persons.contains(reference))
      throw models::DomainError("Référence GEDCOM en double : " + reference + ".");
    auto [person, person_events] = converter.convert(record);
    persons.assign(reference, std::move(person));
    for (models::PersonEvent& event : person_events) events.push_back(std::move(event));
    if (media != nullptr) media_by_reference[reference] = detail::media_references(record, objects);
    for (const GedcomNode& family : record.children()) {
      if (family.tag() != "FAMC") continue;
      const std::string word =
          support::to_lower(support::strip(family.value_of("PEDI").value_or("")));
      // Keyed by child and family, so one child can have a different kind in each family. An
      // unknown word adds no entry; if two FAMC lines name the same family, the later known word
      // wins.
      if (const auto kind = pedigree_kind_of(word))
        pedigree[detail::PedigreeKey{reference, support::strip(family.value())}] = *kind;
    }
  }
  if (persons.empty()) throw models::DomainError("Aucune personne (INDI) dans ce fichier.");

  // Families, against the profile's graph.
  detail::FamilyLinks links;
  {
    // The new persons' genders must be in the graph before map_families receives it, as the loaded
    // profile does not know these persons yet.
    domain::graph::FamilyGraph graph = repository.load_graph();
    for (const auto& [reference, person] : persons) graph.set_gender(person.identifier, person.gender);
    links = detail::map_families(records, persons, pedigree, graph, converter, report);
  }
  const std::int64_t linked_files = report.kept["OBJE"];
  if (media == nullptr && linked_files != 0)
    report.warn(std::to_string(linked_files) +
                " fichier(s) lié(s) (OBJE) gardé(s) comme simples références : importez "
                "l'archive .zip qui contient le fichier GEDCOM et ses médias pour récupérer les "
                "fichiers.");

  // Media, then the one write.
  detail::StoredMedia stored;
  if (media != nullptr) {
    // A mistake of the caller rather than of the file, hence not a DomainError.
    if (file_store == nullptr) throw std::invalid_argument("file_store is required with media");
    stored = detail::store_media(persons, media_by_reference, *media, *file_store, report,
                                 maximum_media_bytes);
  }
  // Counted now, because the containers are moved from or cleared before the report is filled in.
  const std::size_t person_count = persons.size();
  const std::size_t event_count = events.size();
  const std::size_t link_count = links.parent_links.size();
  const std::size_t union_count = links.unions.size();
  // Covers the assembly of the write as well as the write itself, so that a failure in either
  // discards the stored files.
  try {
    storage::repository::ImportRecords write;
    const std::string reference_source = detail::reference_source(source, hash);
    write.references = detail::external_references(persons, reference_source);
    write.gedcom_records = detail::kept_records(records, media != nullptr);
    // Only after external_references and kept_records have been built. Frees the parsed tree
    // before the write; the pointers in objects dangle from here on.
    records.clear();
    records.shrink_to_fit();
    write.persons.reserve(persons.size());
    for (auto& entry : persons) write.persons.push_back(std::move(entry.second));
    persons.clear();
    write.parent_links = std::move(links.parent_links);
    write.unions = std::move(links.unions);
    write.events = std::move(events);
    write.imported_file = storage::repository::ImportedFile{hash, source};
    // Only the documents are moved out; the pending files stay in stored.stored for the discard or
    // keep that follows.
    write.documents = std::move(stored.documents);
    repository.import_records(write);
  } catch (...) {
    // The write's error is the one that goes on.
    for (storage::files::PendingFile& file : stored.stored) file.discard();
    std::optional<std::string> date;
    try {
      date = repository.import_date(hash);
    } catch (...) {
    }
    // The same content written by another import since the check above.
    if (date) throw models::DomainError(already_imported(*date));
    // The inner handler has ended, so this rethrows the write's exception even when import_date
    // failed too.
    throw;
  }
  // The rows are committed: their files take their final names.
  for (storage::files::PendingFile& file : stored.stored) file.keep();
  report.persons = static_cast<std::int64_t>(person_count);
  report.events = static_cast<std::int64_t>(event_count);
  report.parent_links = static_cast<std::int64_t>(link_count);
  report.unions = static_cast<std::int64_t>(union_count);
  return report;
}

}  // namespace corvanthel::importers::gedcom_import
