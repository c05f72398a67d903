// The persons of one profile over HTTP: the person page, the conversion of
// person input into a checked Person, and the persons router.
//
// The person page (build_person_detail) is the view of one person with their
// immediate family as the front end shows it: parents and caregivers,
// children and children in care, siblings, unions with the partners, the
// parents lost before adulthood, events, documents, the GEDCOM lines imports
// kept, and the anomalies of the tree that name the person; every relative
// under the French word of the relation as seen from the person. It only
// reads, and it reads as one state of the database (FamilyRepository::
// read_snapshot): no write of another request and no commit of the outside
// assistant is seen between its reads, so the graph never names a relative
// the page cannot show; yet it holds no lock, so the pages of one profile
// are built side by side while other requests write. The family graph and
// the anomaly search come from the repository's cache (those of the page's
// state) and are only read.
//
// The router holds the person routes in the order of their declaration:
//   GET    /persons                          search_persons
//   POST   /persons                          create_person
//   GET    /persons/{identifier}             read_person
//   PUT    /persons/{identifier}             update_person
//   DELETE /persons/{identifier}             delete_person
//   PUT    /persons/{identifier}/photo       upload_photo
//   GET    /persons/{identifier}/photo       read_photo
//   DELETE /persons/{identifier}/photo       delete_photo
//   POST   /persons/{identifier}/documents   upload_document
//   GET    /documents/{identifier}/file      read_document_file
//   DELETE /documents/{identifier}           delete_document
// router() declares them in that order through add_routes(), one function per
// route.
//
// Stored files and records move together. A read followed by a write of the
// same person (update, deletion, photo upload and deletion) holds the
// repository's lock from the read to the write, so no request of another
// thread comes in between. Files are removed only once no committed record
// names them: after the deletion of a person or a document every collected
// file is tried (a file that cannot be removed stays on disk and the answer
// is still 204, since the deletion did happen); a new photo or document file
// is removed again when its record could not be written.
//
// Nothing here keeps state between calls; every function may run on any
// number of worker threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "corvanthel/api/dependencies.hpp"
#include "corvanthel/api/schemas.hpp"
#include "corvanthel/domain/models.hpp"
#include "corvanthel/http/message.hpp"
#include "corvanthel/http/router.hpp"
#include "corvanthel/support/errors.hpp"

namespace corvanthel::domain::graph {
class FamilyGraph;
}
namespace corvanthel::domain::anomalies {
class Anomaly;
}

namespace corvanthel::api::persons {

using storage::files::FileStore;
using storage::repository::FamilyRepository;

// The Cache-Control of a photo asked for under its current version: a stored
// photo never changes under its name (every upload gets a new one).
inline constexpr std::string_view PERMANENT_CACHE_CONTROL = "private, max-age=31536000, immutable";

// The slot of kept GEDCOM lines (as the import stores them) to its French
// label, in table order.
const std::vector<std::pair<std::string, std::string>>& kept_slot_labels();

// The page of the person `identifier`; `base_url` is the profile's URL prefix
// ("/api/profiles/<profile>") for the photo and document addresses.
// NotFoundError when no person has the identifier (nothing else is read).
schemas::PersonDetail build_person_detail(FamilyRepository& repository, const std::string& identifier,
                                          std::string_view base_url);

// Reads, before a write whose answer is a person page, what every page reads
// (the family graph and the anomalies over the whole tree) and, when
// `identifier` is given, that person and its documents: the `check` of
// answer_after_write. A row that cannot be read (another writer may leave
// one) raises its error, the 422 of its record. The values read stay cached
// for the state, and the page built after the write brings them up to date
// from there instead of reading the tree again.
void require_readable_page(FamilyRepository& repository,
                           const std::optional<std::string>& identifier = std::nullopt);

// The answer of a write, stored only when its answer can be built: a 422
// always means nothing was stored. `check` reads, before the write, what
// `answer` reads of the current state; when it passes, `write` is stored and
// `answer` built after it from the values cached for the earlier state. When
// it meets a row that cannot be read (support::ValueError), which the write
// may replace or remove, `answer` is built inside the write's transaction
// instead, from the rows written, and its failure rolls the write back.
// `write` hands the function it is given to the repository write as its
// before_commit (an empty one on the first way).
template <class Answer>
Answer answer_after_write(const std::function<void()>& check,
                          const std::function<void(const std::function<void()>&)>& write,
                          const std::function<Answer()>& answer) {
  try {
    check();
  } catch (const support::ValueError&) {
    std::optional<Answer> built;
    write([&] { built = answer(); });
    return std::move(built).value();
  }
  write({});
  return answer();
}

// The labelled GEDCOM lines kept for the person, then for each event, then for
// each union, each map in its own order; slots beginning with "_" and empty
// texts left out.
std::vector<schemas::KeptGedcom> kept_gedcom(const domain::models::Person& person,
                                             const std::vector<domain::models::PersonEvent>& events,
                                             const std::vector<domain::models::Union>& unions);

// The Person described by a request, under `identifier` with that photo file
// name; provenance user, no kept lines. Converts, in order, the birth, the
// death, the situations, the birth from an age and the source, then builds
// the Person, which checks itself; the first refusal (DomainError) ends it.
domain::models::Person person_from_input(const schemas::PersonInput& data, const std::string& identifier,
                                         const std::optional<std::string>& photo_file_name);

// The handlers of the person routes.
schemas::PersonDetail read_person(const std::string& identifier, FamilyRepository& repository,
                                  std::string_view base_url);
// Replaces the person's own data, keeping its photo (and, in the store, its
// provenance and kept lines); the lock is held from the read of the photo
// name to the write, so a photo stored meanwhile by another request is not
// overwritten by the older name.
schemas::PersonDetail update_person(const std::string& identifier, const schemas::PersonInput& data,
                                    FamilyRepository& repository, std::string_view base_url);

// Search of persons by name: the repository's page and total; a person's
// summary links its photo under `base_url`.
schemas::PersonPage search_persons(FamilyRepository& repository, std::string_view query, std::int64_t limit,
                                   std::int64_t offset, std::string_view base_url);
// Stores a new person under the body's identifier or a fresh one and answers
// its page; DomainError for a broken rule or an identifier in use.
schemas::PersonDetail create_person(const schemas::PersonCreation& data, FamilyRepository& repository,
                                    std::string_view base_url);
// Deletes the person with everything attached to it, then its stored files
// (documents oldest first, then the photo); a file that cannot be removed is
// left on disk. NotFoundError, with nothing deleted, for nobody. The stored
// row is never read as a person, so a row that another program wrote against
// the person's rules (empty names) can be deleted too.
void delete_person(const std::string& identifier, FamilyRepository& repository, FileStore& files);

// The photo of a person, recognised from the bytes of the uploaded file alone
// (JPEG, PNG, WebP or GIF, within MAXIMUM_PHOTO_BYTES), stored under its real
// extension; the previous photo file is removed once the person names the new
// one. DomainError with nothing stored for a file too large or not an
// accepted image.
schemas::PersonSummary upload_photo(const std::string& identifier, const http::UploadedFile& photo,
                                    FamilyRepository& repository, FileStore& files, std::string_view base_url);
// The stored photo with its image type, the sandboxing policy and a
// permanent Cache-Control when `version` names the current photo ("no-cache"
// otherwise). NotFoundError for a person without photo;
// support::FileNotFoundError for a photo whose file is gone.
http::Response read_photo(const std::string& identifier, const std::optional<std::string>& version,
                          FamilyRepository& repository, FileStore& files);
// Clears the person's photo, then removes its file; nothing is written for a
// person without photo.
void delete_photo(const std::string& identifier, FamilyRepository& repository, FileStore& files);

// A document attached to the person: the uploaded file copied into the store
// in chunks within MAXIMUM_DOCUMENT_BYTES under the sent name's extension,
// titled by `title` (trimmed) or the sent name, typed as declared.
schemas::DocumentSchema upload_document(const std::string& identifier, const http::UploadedFile& document,
                                        std::string_view title, std::string_view description,
                                        FamilyRepository& repository, FileStore& files,
                                        std::string_view base_url);
// The file of a document, delivered as get_document_delivery decides, under
// its download name.
http::Response read_document_file(const std::string& identifier, FamilyRepository& repository,
                                  FileStore& files);
// Deletes the document's record, then tries to remove its file.
void delete_document(const std::string& identifier, FamilyRepository& repository, FileStore& files);

// Declares the person routes on `router` in their order; the state must
// outlive the routes.
void add_routes(http::Router& router, const dependencies::ApplicationState& state);
// The router of the module: PROFILE_PREFIX, tag "persons".
http::Router router(const dependencies::ApplicationState& state);

namespace detail {

// The extension of a file name: its last component from the last dot, dot
// included; empty when that component has no dot or its last dot is its
// first or its last character.
std::string file_extension(std::string_view file_name);

// The Content-Disposition of a served file: the disposition type, then
// `; filename="name"` when percent-encoding the name as UTF-8 (letters,
// digits and "_.-~/" kept) leaves it as it is, else
// `; filename*=utf-8''` and the encoded name.
std::string content_disposition(std::string_view disposition, std::string_view file_name);

// The word naming `sibling` as seen from `identifier`: the label of the first
// blood relationship between them, or the empty text.
std::string sibling_label(const domain::graph::FamilyGraph& graph, std::string_view identifier,
                          std::string_view sibling);

// The anomaly as shown on the page of `identifier`, one of the persons it
// names: a probable duplicate names the other person (read from the store:
// NotFoundError when it has gone), other anomalies nobody.
schemas::PersonAnomaly person_anomaly(FamilyRepository& repository,
                                      const domain::anomalies::Anomaly& anomaly,
                                      std::string_view identifier);

// (birth year or 10000, month or 0, day or 0, display name): undated
// relatives after every dated one, a year alone before its months. Texts
// compare by code point.
using BirthSortKey = std::tuple<int, int, int, std::string>;
BirthSortKey birth_sort_key(const schemas::PersonSummary& person);

}  // namespace detail

}  // namespace corvanthel::api::persons
