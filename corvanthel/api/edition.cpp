/*
 * Serves the tree editor: it stages an uploaded file, matches the persons of two graphs, previews
 * a removal and writes the finished edition. The codecs and records at the top define the JSON
 * that the routes at the bottom read and answer. Matching and applying both go through resolve,
 * which turns a named profile or a staged token into an opened graph. apply_edition then merges
 * the unions, removes persons and reports, in that order. It takes no lock itself: the /apply
 * handler holds the profile's lock around it, and any other caller would have to do the same.
 */
#include "corvanthel/api/edition.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "corvanthel/api/profiles.hpp"
#include "corvanthel/domain/matching.hpp"
#include "corvanthel/domain/models.hpp"
#include "corvanthel/editor/graph_union.hpp"
#include "corvanthel/storage/files.hpp"
#include "corvanthel/storage/profiles.hpp"
#include "corvanthel/storage/repository.hpp"
#include "corvanthel/storage/sqlite.hpp"
#include "corvanthel/editor/staging.hpp"
#include "corvanthel/support/errors.hpp"
#include "corvanthel/support/file_descriptors.hpp"
#include "corvanthel/support/system_errors.hpp"

namespace corvanthel::http {

const std::vector<std::pair<api::edition::EditionTarget, std::string_view>>&
EnumNames<api::edition::EditionTarget>::values() {
  // These texts are the JSON values of the target, so changing one changes what clients have to
  // send.
  static const std::vector<std::pair<api::edition::EditionTarget, std::string_view>> table{
      {api::edition::EditionTarget::OVERWRITE, "overwrite"}, {api::edition::EditionTarget::NEW_TREE, "new_tree"}};
  return table;
}

namespace {
// Reading and schema share these options, so the pattern that is published is also the one that is
// enforced.
const FieldOptions& identifier_options() {
  static const FieldOptions options{.pattern = &hexadecimal_identifier_pattern()};
  return options;
}
}  // namespace

namespace {
// Reads one identifier; the pattern admits exactly 32 digits.
bool read_identifier(JsonView input, api::edition::PersonIdentifier& out, const detail::Context& c) {
  std::string text;
  // The new context keeps the caller's location and issue list and changes only the options, so a
  // bad identifier is reported at its place in the body.
  if (!detail::read_text(input, text, detail::Context{c.loc, c.issues, identifier_options()})) return false;
  // The digits go into a buffer of fixed size. Were the pattern ever to admit a longer text, the
  // copy below would write past its end; a shorter one would leave old digits in the tail.
  if (text.size() != out.digits.size()) throw std::logic_error("an identifier passed its pattern with another length");
  std::copy(text.begin(), text.end(), out.digits.begin());
  return true;
}
}  // namespace

bool Codec<api::edition::PersonIdentifier>::read(JsonView input, api::edition::PersonIdentifier& out,
                                                 const detail::Context& c) {
  return read_identifier(input, out, c);
}

JsonValue Codec<api::edition::PersonIdentifier>::schema(SchemaRegistry&, const FieldOptions&) {
  return detail::text_schema(identifier_options());
}

bool Codec<api::edition::IdentifierPair>::read(JsonView input, api::edition::IdentifierPair& out,
                                               const detail::Context& c) {
  if (!input.is_array()) {
    c.fail("tuple_type", "Input should be a valid tuple", input);
    return false;
  }
  // A bad item clears ok without ending the loop, so a pair with two malformed identifiers reports
  // both, at positions 0 and 1, in a single answer.
  bool ok = true;
  api::edition::PersonIdentifier values[2];
  std::size_t size = 0;
  for (const JsonView item : input.items()) {
    // Items after the second are counted but not read: an array of 5 is refused as "not 5", with
    // no identifier issue for items 2 to 4.
    if (size < 2) {
      c.loc.emplace_back(static_cast<std::int64_t>(size));
      if (!read_identifier(item, values[size], c)) ok = false;
      c.loc.pop_back();
    }
    ++size;
  }
  if (size < 2) {
    // The location is that of the first absent item. An empty array is reported as missing at 0
    // only, and an array of one item at 1. The location is popped again because the list is shared
    // with the caller.
    c.loc.emplace_back(static_cast<std::int64_t>(size));
    c.fail("missing", "Field required", input);
    c.loc.pop_back();
    return false;
  }
  if (size > 2) {
    c.fail("too_long", "Tuple should have at most 2 items after validation, not " + std::to_string(size),
           input);
    return false;
  }
  if (!ok) return false;
  // The output is assigned only once the whole pair is valid; on every failure above it is left as
  // it was.
  out.tree = values[0];
  out.other = values[1];
  return true;
}

void Codec<api::edition::IdentifierPair>::write(const api::edition::IdentifierPair& value, JsonWriter& w) {
  w.begin_array();
  // The tree's person comes first, as in read, so a written pair reads back unchanged.
  w.string(value.tree.view());
  w.string(value.other.view());
  w.end_array();
}

JsonValue Codec<api::edition::IdentifierPair>::schema(SchemaRegistry&, const FieldOptions&) {
  const JsonValue item = detail::text_schema(identifier_options());
  // The equal minimum and maximum state the exact length that read enforces; prefixItems alone
  // would allow shorter or longer arrays.
  return JsonValue(JsonObject{{"type", JsonValue("array")},
                              {"prefixItems", JsonValue(JsonArray{item, item})},
                              {"minItems", JsonValue(std::int64_t{2})},
                              {"maxItems", JsonValue(std::int64_t{2})}});
}

}  // namespace corvanthel::http

namespace corvanthel::api::edition {
namespace {
using editor::graph_union::UnionReport;
using editor::staging::StagedGraphs;

const http::FieldOptions& persons_list() {
  // An omitted list passes and a given one is capped, which bounds the sets that the handlers
  // build from it.
  static const http::FieldOptions options{.required = false, .max_length = MAXIMUM_PERSONS};
  return options;
}

std::set<std::string> identifier_set(const std::vector<PersonIdentifier>& identifiers) {
  // An identifier sent twice appears once in the set, so a repeated person is neither counted nor
  // removed twice.
  std::set<std::string> result;
  for (const PersonIdentifier& identifier : identifiers) result.insert(identifier.text());
  return result;
}

RemovalSummarySchema summary_schema(const storage::repository::RemovalSummary& summary) {
  // The values go in by position, so their order here has to follow that of the schema's members.
  return RemovalSummarySchema{summary.persons, summary.handmade_persons, summary.photos, summary.parent_links,
                              summary.unions,  summary.events,           summary.documents, summary.root_removed};
}

StagedGraphs& staged_of(const std::shared_ptr<StagedGraphs>& staged) {
  if (!staged) throw std::logic_error("the application holds no staged graphs");
  return *staged;
}

// One lock per profile for the applies into it: each apply loads the tree
// before it writes, so two at once would both insert what neither saw. An
// entry lives while a request holds or waits for it.
class ProfileLocks {
  struct Entry {
    std::mutex lock;
    // Counts the requests that hold the lock and those that wait for it. It is read and changed
    // only under table_lock_, not under the entry's own lock.
    std::size_t users = 0;
  };
  // Pointers to the elements of an unordered_map stay valid while other
  // keys come and go.
  using Entries = std::unordered_map<std::string, Entry>;

 public:
  // Holds the lock of one profile while alive.
  class Hold {
   public:
    Hold(ProfileLocks& owner, const std::string& identifier) : owner_(owner) {
      {
        // The table lock covers only the lookup and the count. Waiting for the entry's lock while
        // still holding it would stall the applies into all other profiles behind one slow apply.
        std::lock_guard guard(owner_.table_lock_);
        // The entry is built in place, as a mutex can be neither copied nor moved. The pointer is
        // kept instead of the iterator because a rehash caused by another profile invalidates
        // iterators but not pointers.
        entry_ = &*owner_.entries_.try_emplace(identifier).first;
        // Counted before waiting, so that a holder leaving in the meantime sees this request and
        // keeps the entry it is about to lock.
        ++entry_->second.users;
      }
      entry_->second.lock.lock();
    }
    ~Hold() {
      // The mutex is released before the count goes down, since a locked mutex must not be
      // destroyed. With one request holding and one waiting, users is 2: the first to leave makes
      // it 1 and the entry stays, the second makes it 0 and erases it.
      entry_->second.lock.unlock();
      std::lock_guard guard(owner_.table_lock_);
      // The key passed to find lives inside the element itself; erasing by iterator means that the
      // key is no longer needed while its element is destroyed.
      if (--entry_->second.users == 0) owner_.entries_.erase(owner_.entries_.find(entry_->first));
    }
    // A copy would unlock the same mutex a second time and count the same user down twice.
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    ProfileLocks& owner_;
    Entries::value_type* entry_ = nullptr;
  };

 private:
  std::mutex table_lock_;
  Entries entries_;
};

}  // namespace

// ---- records ------------------------------------------------------------------

const http::Record<GraphSource>& GraphSource::record() {
  // A static local is built once, on the first call, even when several threads arrive together;
  // later calls return the same table. The other records below work the same way.
  static const http::Record<GraphSource> table{
      "GraphSource", "The other graph of a union or an intersection: another tree, or a file loaded on the fly.",
      {http::field("profile", &GraphSource::profile, {.required = false}),
       http::field("token", &GraphSource::token, {.required = false})}};
  return table;
}

const http::Record<MatchInput>& MatchInput::record() {
  static const http::Record<MatchInput> table{
      "MatchInput",
      "Ask which persons of the tree are also in another graph.\n\n``present`` restricts the persons of the tree "
      "that may be matched (those\nstill in the edited graph); every person when omitted.",
      {http::field("source", &MatchInput::source), http::field("present", &MatchInput::present, persons_list())}};
  return table;
}

const http::Record<UnionInput>& UnionInput::record() {
  static const http::Record<UnionInput> table{
      "EditionUnionInput", "A union made in the editor: the other graph, the pairs merged and the persons added.",
      {http::field("source", &UnionInput::source), http::field("matches", &UnionInput::matches, persons_list()),
       http::field("kept", &UnionInput::kept, persons_list())}};
  return table;
}

const http::Record<RemovalInput>& RemovalInput::record() {
  static const http::Record<RemovalInput> table{
      "RemovalInput", "Persons removed in the editor.", {http::field("removed", &RemovalInput::removed, persons_list())}};
  return table;
}

const http::Record<ApplyInput>& ApplyInput::record() {
  // The record of RemovalInput is passed in as the base, so the removed list is described once,
  // with the same cap for the preview and for the apply.
  static const http::Record<ApplyInput> table{
      "ApplyInput",
      "Result of an edition session and where to write it.\n\n``matches`` of a union are (person of the tree, "
      "person of the other graph).\n``name`` is required for a new tree.",
      RemovalInput::record(),
      {http::field("target", &ApplyInput::target),
       http::field("name", &ApplyInput::name,
                   {.required = false, .min_length = 1, .max_length = schemas::PROFILE_NAME_MAXIMUM_LENGTH}),
       http::field("unions", &ApplyInput::unions, {.required = false, .max_length = MAXIMUM_UNIONS})}};
  return table;
}

const http::Record<StagedSource>& StagedSource::record() {
  static const http::Record<StagedSource> table{
      "StagedSource", "A file loaded for the editor.",
      {http::field("token", &StagedSource::token), http::field("name", &StagedSource::name),
       http::field("person_count", &StagedSource::person_count)}};
  return table;
}

const http::Record<MatchSchema>& MatchSchema::record() {
  static const http::Record<MatchSchema> table{
      "MatchSchema", "Two persons recognised as possibly the same.",
      {http::field("local", &MatchSchema::local), http::field("foreign", &MatchSchema::foreign),
       http::field("score", &MatchSchema::score), http::field("sure", &MatchSchema::sure),
       http::field("reasons", &MatchSchema::reasons)}};
  return table;
}

const http::Record<MatchResponse>& MatchResponse::record() {
  static const http::Record<MatchResponse> table{
      "MatchResponse", "The other graph and the persons it shares with the tree.",
      {http::field("name", &MatchResponse::name), http::field("graph", &MatchResponse::graph),
       http::field("matches", &MatchResponse::matches)}};
  return table;
}

const http::Record<RemovalSummarySchema>& RemovalSummarySchema::record() {
  // Both the preview and the apply answer with this record, so a field added here also has to be
  // filled in by summary_schema.
  static const http::Record<RemovalSummarySchema> table{
      "RemovalSummarySchema", "What the deletion removes with the persons (the warnings shown before overwriting).",
      {http::field("persons", &RemovalSummarySchema::persons),
       http::field("handmade_persons", &RemovalSummarySchema::handmade_persons),
       http::field("photos", &RemovalSummarySchema::photos),
       http::field("parent_links", &RemovalSummarySchema::parent_links),
       http::field("unions", &RemovalSummarySchema::unions), http::field("events", &RemovalSummarySchema::events),
       http::field("documents", &RemovalSummarySchema::documents),
       http::field("root_removed", &RemovalSummarySchema::root_removed)}};
  return table;
}

const http::Record<UnionReportSchema>& UnionReportSchema::record() {
  static const http::Record<UnionReportSchema> table{
      "UnionReportSchema", "What the unions added to the tree.",
      {http::field("added_persons", &UnionReportSchema::added_persons, {.required = false}),
       http::field("completed_persons", &UnionReportSchema::completed_persons, {.required = false}),
       http::field("added_links", &UnionReportSchema::added_links, {.required = false}),
       http::field("added_unions", &UnionReportSchema::added_unions, {.required = false}),
       http::field("skipped_links", &UnionReportSchema::skipped_links, {.required = false})}};
  return table;
}

const http::Record<ApplyResult>& ApplyResult::record() {
  // The JSON key is "union", a word C++ reserves, which is why the member behind it has another
  // name.
  static const http::Record<ApplyResult> table{
      "ApplyResult", "The tree written, what was added to it and what was removed from it.",
      {http::field("profile", &ApplyResult::profile), http::field("summary", &ApplyResult::summary),
       http::field("union", &ApplyResult::union_report)}};
  return table;
}

// ---- operations -----------------------------------------------------------------

ResolvedGraph resolve(const GraphSource& source, std::string_view profile_identifier,
                      dependencies::ProfileManager& profiles, StagedGraphs& staged) {
  // When a source gives both a profile and a token, the profile wins and the token is not looked
  // at; a source with neither ends in the error at the bottom.
  if (source.profile) {
    const std::string identifier = source.profile->text();
    // Plain text comparison is enough, because both sides passed a pattern that leaves one
    // spelling per identifier. The check comes before any lookup in the manager.
    if (identifier == profile_identifier) throw domain::models::DomainError(std::string(SAME_TREE_MESSAGE));
    const storage::profiles::Profile profile = profiles.get_profile(identifier);
    return ResolvedGraph{profiles.repository(identifier), profiles.file_store(identifier), profile.name,
                         std::string(dependencies::PROFILES_PATH) + identifier, nullptr};
  }
  if (source.token) {
    std::shared_ptr<editor::staging::StagedGraph> graph;
    try {
      graph = staged.get(source.token->view());
    } catch (const support::NotFoundError&) {
      // Changed into a domain error with its own message, so that a token that is gone is not
      // answered like a profile that does not exist.
      throw domain::models::DomainError(std::string(STAGED_GONE_MESSAGE));
    }
    // The absent URL prefix is what later marks this graph as staged: the match route tests it to
    // drop the photo addresses. The staged graph itself goes along, so that it stays held while
    // its repository is in use.
    return ResolvedGraph{graph->repository, graph->file_store, graph->name, std::nullopt, graph};
  }
  throw domain::models::DomainError(std::string(NO_SOURCE_MESSAGE));
}

// Makes a display name from an uploaded file's name: the part after the last slash or backslash,
// without its last extension. "family/tree.v2.ged" gives "tree.v2", and "tree" stays as it is.
// Both separators are cut whatever system the server runs on, since the name comes from the
// client's machine.
std::string staged_name(std::string_view file_name) {
  std::string_view name = file_name.empty() ? DEFAULT_SOURCE_NAME : file_name;
  if (const std::size_t separator = name.find_last_of("/\\"); separator != std::string_view::npos) {
    name = name.substr(separator + 1);
  }
  // Leading dots do not start an extension. For ".ged", first is 1 and dot is 0, so nothing is
  // cut; without the comparison the name would become empty. A name made only of dots has no first
  // and is also kept whole.
  const std::size_t first = name.find_first_not_of('.');
  const std::size_t dot = name.rfind('.');
  if (first != std::string_view::npos && dot != std::string_view::npos && dot > first) name = name.substr(0, dot);
  return std::string(name);
}

namespace {

// The system's reason behind a failed database copy.
std::error_code copy_failure(const storage::sqlite::DatabaseError& error) {
  // The system's own error number is the most precise reason and is preferred. Without one,
  // SQLite's code tells only a full disk apart, and anything else counts as an input or output
  // error.
  if (error.system_error() != 0) return {error.system_error(), std::generic_category()};
  return std::make_error_code(error.code() == SQLITE_FULL ? std::errc::no_space_on_device : std::errc::io_error);
}

}  // namespace

ApplyResult apply_edition(std::string_view profile_identifier, const ApplyInput& data,
                          dependencies::ProfileManager& profiles, StagedGraphs& staged) {
  // Every other graph is opened before anything is read from or written to the tree.
  std::vector<ResolvedGraph> graphs;
  // Filled in the order of data.unions, so that graphs[i] belongs to data.unions[i] in the merge
  // loop. A source that cannot be resolved throws here, before a new tree has been copied.
  graphs.reserve(data.unions.size());
  for (const UnionInput& union_input : data.unions) {
    graphs.push_back(resolve(union_input.source, profile_identifier, profiles, staged));
  }

  // Names the profile that the rest of the function writes into. It starts as the profile of the
  // path and is replaced by the copy for a new tree, so the steps after the copy are the same for
  // both targets.
  storage::profiles::Profile written = profiles.get_profile(profile_identifier);
  if (data.target == EditionTarget::NEW_TREE) {
    // Without a name in the request, the copy takes the tree's own name followed by the suffix.
    // This has to be read before written is replaced below.
    const std::string name = data.name ? *data.name : written.name + std::string(NEW_TREE_SUFFIX);
    // Whatever fails, no new profile is left. A source deleted during the copy
    // is not found (404); the lack of descriptors goes to its own answer
    // (503); any other failure of the copy is the server's, said in French.
    try {
      written = profiles.duplicate_profile(profile_identifier, name, written.description);
    } catch (const std::filesystem::filesystem_error& error) {
      if (support::lacks_descriptors(error.code())) throw;
      throw http::HttpError(500, std::string(COPY_FAILED_MESSAGE) + support::french_reason(error.code()) + ".");
    } catch (const storage::sqlite::DatabaseError& error) {
      // A database closed under the copy is no failure of the copy.
      if (support::lacks_descriptors(error.system_error()) || error.code() == SQLITE_MISUSE) throw;
      throw http::HttpError(500, std::string(COPY_FAILED_MESSAGE) + support::french_reason(copy_failure(error)) + ".");
    }
  }
  // Both pointers are held until the answer is ready, which keeps the manager from closing the
  // repository or the store in the middle of the work.
  const std::shared_ptr<dependencies::FamilyRepository> repository = profiles.repository(written.identifier);
  const std::shared_ptr<dependencies::FileStore> file_store = profiles.file_store(written.identifier);

  UnionReport total;
  for (std::size_t i = 0; i < data.unions.size(); ++i) {
    const UnionInput& union_input = data.unions[i];
    editor::graph_union::Matches pairs;
    // The request puts the tree's person first, while the merge looks up by the other graph's
    // person, so the two sides are swapped here. Both are plain strings, so the compiler would not
    // notice them the wrong way round.
    for (const IdentifierPair& pair : union_input.matches) pairs.assign(pair.other.text(), pair.tree.text());
    try {
      // Unions are merged one after another into the same repository, in the order of the request,
      // and total gathers their reports into one.
      total += editor::graph_union::merge_graph(*repository, *file_store, *graphs[i].repository,
                                                graphs[i].file_store.get(), pairs, identifier_set(union_input.kept));
    } catch (const editor::graph_union::TargetStoreError& error) {
      // The server's own store failed, not the request: a server error, said
      // in French; but for the lack of descriptors, with its own answer.
      if (support::lacks_descriptors(error.code())) throw std::system_error(error.code(), error.what());
      throw http::HttpError(500, error.what());
    }
  }

  const std::set<std::string> removed = identifier_set(data.removed);
  // Counted before the deletion, while the rows still exist, and after the unions, so it describes
  // the tree as the merges left it.
  const storage::repository::RemovalSummary summary = repository->removal_summary(removed);
  // The files take their unfinished names before the commit (see
  // PendingRemoval): a crash at any moment leaves no file that no row names.
  storage::files::PendingRemoval removal(*file_store);
  // The deletion passes the names of the files concerned to the callback while it runs. finish
  // comes only after it has returned, so an exception from the deletion skips finish.
  repository->delete_persons(removed, [&](const std::vector<std::string>& file_names) {
    removal.mark(file_names);
  });
  try {
    removal.finish();
  } catch (const std::filesystem::filesystem_error& error) {
    // The persons are deleted; this file and those after it stay on disk.
    throw http::HttpError(500, std::string(REMOVAL_FAILED_MESSAGE) + support::french_reason(error.code()) + ".");
  }

  ApplyResult result;
  // The profile is read again because written was loaded before the merges and the deletion.
  result.profile = profiles::profile_schema(profiles, profiles.get_profile(written.identifier));
  result.summary = summary_schema(summary);
  // Filled by position, like the removal summary: the order must match the members of the schema.
  result.union_report = UnionReportSchema{total.added_persons, total.completed_persons, total.added_links,
                                          total.added_unions, total.skipped_links};
  return result;
}

// ---- routes ---------------------------------------------------------------------

http::Router router(const dependencies::ApplicationState& state) {
  http::Router result(std::string(dependencies::PROFILE_PREFIX) + "/edition", {"edition"});
  // The handlers copy this pointer, so they share the staged graphs with the application. The
  // dependencies, by contrast, keep a reference to state.
  const std::shared_ptr<StagedGraphs> staged = state.staged_graphs;
  // One table for all requests: each call of the handler uses the same object through its copy of
  // the pointer. A table made inside the handler would lock nobody out.
  const auto apply_locks = std::make_shared<ProfileLocks>();
  // These routes open repositories themselves, because they may need one besides that of the path:
  // the other graph, or the new copy.
  const dependencies::Needs manager_only{.profile_manager = true};

  result
      .add({.method = "POST",
            .path = "/sources",
            .name = "stage_source",
            .description = "Load a GEDCOM file (or a zip archive with its media) for the editor, without creating a tree.",
            .parameters = {http::Parameter::file("gedcom", MAXIMUM_SOURCE_BYTES)},
            .handler =
                [staged](http::RequestContext& context) {
                  const http::UploadedFile* upload = context.file("gedcom");
                  // The upload is a declared parameter of this route, so its absence at this point
                  // would be a fault of the server and not of the client.
                  if (upload == nullptr) throw std::logic_error("the gedcom part is required");
                  std::ifstream stream = support::open_input_file(upload->path);
                  const std::shared_ptr<editor::staging::StagedGraph> graph =
                      staged_of(staged).stage(stream, staged_name(upload->filename));
                  return http::json_response(
                      StagedSource{graph->token, graph->name, graph->repository->count_persons()});
                },
            .dependencies = dependencies::profile_route_dependencies(state, {})})
      .limit_body(MAXIMUM_SOURCE_BYTES + MULTIPART_OVERHEAD_BYTES, true)
      .answer<StagedSource>();

  result
      .add({.method = "POST",
            .path = "/match",
            .name = "match_graphs",
            .description = "Return another graph and the persons it has in common with the tree.",
            .handler =
                [staged](http::RequestContext& context) {
                  const MatchInput& data = context.body<MatchInput>();
                  const std::string& identifier = dependencies::profile_identifier(context);
                  dependencies::ProfileManager& profiles = dependencies::profile_manager(context);
                  const ResolvedGraph other = resolve(data.source, identifier, profiles, staged_of(staged));
                  const std::shared_ptr<dependencies::FamilyRepository> tree = profiles.repository(identifier);

                  // Held in a variable because local may refer to the vector behind it until the
                  // matching is done.
                  const auto tree_persons = tree->shared_persons();
                  std::vector<domain::models::Person> candidates;
                  // A list that is given but empty allows no person and so gives no candidates,
                  // unlike an omitted one, which allows the whole tree.
                  if (data.present) {
                    std::unordered_set<std::string> present;
                    present.reserve(data.present->size());
                    for (const PersonIdentifier& person : *data.present) present.insert(person.text());
                    // Walking the tree and not the request keeps the tree's order and drops
                    // repeated or unknown identifiers. With persons 1, 2 and 3 in the tree and 3,
                    // 9, 3 in the request, only 3 becomes a candidate, once.
                    for (const domain::models::Person& person : *tree_persons) {
                      if (present.contains(person.identifier)) candidates.push_back(person);
                    }
                  }
                  // Both branches name existing vectors, so this binds a reference and does not
                  // copy the persons of the whole tree.
                  const std::vector<domain::models::Person>& local = data.present ? candidates : *tree_persons;
                  // The graph passed in is that of the whole tree even when present narrows the
                  // persons. The shared pointers made in the arguments live until the end of this
                  // statement, which covers the call.
                  const std::vector<domain::matching::Match> found = domain::matching::find_matches(
                      local, *tree->shared_graph(), *other.repository->shared_persons(),
                      *other.repository->shared_graph());

                  MatchResponse answer;
                  answer.name = other.name;
                  // A staged graph has no URL prefix; the photo addresses built without one are
                  // dropped just below.
                  answer.graph = graph::detail::build_graph_response(*other.repository, other.base_url.value_or(""));
                  // A staged file's stored files are served by no route.
                  if (!other.base_url) {
                    for (graph::GraphNode& node : answer.graph.persons) node.person.photo_url.reset();
                  }
                  answer.matches.reserve(found.size());
                  for (const domain::matching::Match& match : found) {
                    answer.matches.push_back(MatchSchema{match.local, match.foreign, match.score, match.sure,
                                                         match.reasons});
                  }
                  return http::json_response(answer);
                },
            .dependencies = dependencies::profile_route_dependencies(state, manager_only)})
      .body<MatchInput>()
      .answer<MatchResponse>();

  result
      .add({.method = "POST",
            .path = "/preview",
            .name = "preview_edition",
            .description = "Count what validating the edition would delete from the tree, without writing.",
            .handler =
                [](http::RequestContext& context) {
                  const RemovalInput& data = context.body<RemovalInput>();
                  dependencies::ProfileManager& profiles = dependencies::profile_manager(context);
                  const auto tree = profiles.repository(dependencies::profile_identifier(context));
                  // Counts on the tree as stored now. An apply counts after its unions are merged,
                  // so its summary can differ from this one.
                  return http::json_response(summary_schema(tree->removal_summary(identifier_set(data.removed))));
                },
            .dependencies = dependencies::profile_route_dependencies(state, manager_only)})
      .body<RemovalInput>()
      .answer<RemovalSummarySchema>();

  result
      .add({.method = "POST",
            .path = "/apply",
            .name = "apply_edition",
            .description = "Write the edition: add the persons of the unions, delete the removed ones, in the tree or "
                           "in a new copy of it.",
            .handler =
                [staged, apply_locks](http::RequestContext& context) {
                  // The lock goes by the profile in the path, also for a new tree: the copy is
                  // then made while no other apply changes its source.
                  const std::string& identifier = dependencies::profile_identifier(context);
                  // Applies into one profile run one after another, each
                  // answering what it would answer alone.
                  const ProfileLocks::Hold hold(*apply_locks, identifier);
                  // The answer is built while the lock is still held, as hold is released only
                  // when the handler returns or throws.
                  return http::json_response(apply_edition(identifier, context.body<ApplyInput>(),
                                                           dependencies::profile_manager(context), staged_of(staged)));
                },
            .dependencies = dependencies::profile_route_dependencies(state, manager_only)})
      .limit_body(MAXIMUM_APPLY_BYTES)
      .body<ApplyInput>()
      .answer<ApplyResult>();
  return result;
}

}  // namespace corvanthel::api::edition
