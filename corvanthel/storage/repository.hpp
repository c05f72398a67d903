// Persistence of the family graph in SQLite.
//
// FamilyRepository is the store of one profile and the only way in and out of
// its database. It owns one connection (made by open_database) and guards every
// use of it with one re-entrant lock, so that the HTTP worker threads may call
// any operation at once. Reads may also run on read connections of a small
// pool instead: a thread that holds a read snapshot (read_snapshot) reads on
// a connection of its own, at the state of the snapshot, without the lock, so
// that the pages of one profile are built side by side. Every write runs on
// the main connection in one transaction (transaction(): commit at the end,
// rollback and the same error on failure, one write counted either way).
// Whole-profile values (the family graph, the list of persons, the anomaly
// report...) are computed at most once per state of the database by cached()
// (a read snapshot at an older state takes that state's value while it is
// kept) and shared read-only as shared_ptr<const T>; the state is the pair of this
// repository's write count and SQLite's data_version, which moves when
// another connection (the outside assistant) commits. Across this
// repository's own writes the changed rows are noted (StateChanges), and a
// value cached with an update is brought up to date from the previous
// state's value instead of computed again; values superseded are freed on a
// thread of their own, off the requests' path. search_persons
// keeps its folded name index beside the cache: this repository's own writes
// are taken into it, another connection's commit makes it built again.
//
// The file also holds the records the operations take and give
// (RemovalSummary, ImportRecords...); a missing record is
// support::NotFoundError. The row vocabulary (column lists, row readers and
// writers that need nothing of the repository but a connection) is internal
// to the storage package: repository_rows.hpp.
//
// The operations are spread over several files: repository.cpp (the core:
// lock, transactions, the way to the kept values, which value_cache.hpp
// holds with its locking rules), repository_snapshot.cpp (snapshots and the
// pool of read connections), repository_rows.cpp (row mapping),
// repository_persons.cpp (births from an age, storing and reading persons);
// the other operations add files of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "corvanthel/domain/models.hpp"
#include "corvanthel/storage/sqlite.hpp"
#include "corvanthel/storage/state_changes.hpp"
#include "corvanthel/storage/value_cache.hpp"
#include "corvanthel/support/errors.hpp"
#include "corvanthel/support/ordered_map.hpp"

namespace corvanthel::domain::graph {
class FamilyGraph;
}
namespace corvanthel::domain::places {
struct Place;
}

namespace corvanthel::storage::repository {

using domain::models::BirthFromAge;
using domain::models::GedcomExtra;
using domain::models::LifeEvent;
using domain::models::PartialDate;
using domain::models::Person;
using domain::models::PersonSituation;

// ---------------------------------------------------------------------------
// The value type of the cache

namespace detail {
struct SearchIndex;
}

// The shared value type of what FamilyRepository::cached returns: T for a T, U
// for a shared_ptr<U> or shared_ptr<const U>.
template <class R>
struct CachedTypeOf {
  using type = std::remove_cv_t<R>;
};
template <class U>
struct CachedTypeOf<std::shared_ptr<U>> {
  using type = std::remove_cv_t<U>;
};
template <class Compute>
using CachedValue = typename CachedTypeOf<std::decay_t<std::invoke_result_t<Compute&>>>::type;

// ---------------------------------------------------------------------------
// Records of the repository operations (whole tree, links, unions, events,
// places, documents, imports, review, deletion)

// What deleting a set of persons removes with them.
struct RemovalSummary {
  std::int64_t persons = 0;
  std::int64_t handmade_persons = 0;
  std::int64_t photos = 0;
  std::int64_t parent_links = 0;
  std::int64_t unions = 0;
  std::int64_t events = 0;
  std::int64_t documents = 0;
  bool root_removed = false;
  friend bool operator==(const RemovalSummary&, const RemovalSummary&) = default;
};

// One person's reference in an imported file: (person identifier, source,
// reference), the source being "<name>@<content hash>".
struct ExternalReference {
  std::string person_identifier;
  std::string source;
  std::string reference;
};

// A top-level GEDCOM record kept unchanged for the export.
struct KeptRecord {
  std::optional<std::string> xref;
  std::string tag;
  std::string text;
  friend bool operator==(const KeptRecord&, const KeptRecord&) = default;
};

// The imported file itself: its content hash and its source name.
struct ImportedFile {
  std::string content_hash;
  std::string source;
};

// What import_records writes, all or nothing. Named fields, since its two
// callers fill different subsets (an empty list writes nothing).
struct ImportRecords {
  std::vector<Person> persons{};
  std::vector<domain::models::ParentLink> parent_links{};
  std::vector<domain::models::Union> unions{};
  std::vector<ExternalReference> references{};
  std::vector<domain::models::PersonEvent> events{};
  std::optional<ImportedFile> imported_file{};
  std::vector<domain::models::Document> documents{};
  std::vector<KeptRecord> gedcom_records{};
};

using EventsByPerson = support::OrderedMap<std::string, std::vector<domain::models::PersonEvent>>;
using DocumentsByPerson = support::OrderedMap<std::string, std::vector<domain::models::Document>>;
using ReferencesByPerson = support::OrderedMap<std::string, std::vector<std::string>>;
using PlacesByKey = support::OrderedMap<std::string, domain::places::Place>;
// Kind of piece ("parent_link", "union", "event", "document") to provenances.
using ProvenancesByKind = support::OrderedMap<std::string, std::vector<domain::models::Provenance>>;

// ---------------------------------------------------------------------------
// The repository

class FamilyRepository {
 public:
  // The name of the index that search_persons scans (detail::SearchIndex of
  // repository_rows.hpp), for lists of what a write keeps. The repository
  // keeps that index itself, apart from cached() values: across its own
  // writes (which it takes in) and until another connection commits.
  static constexpr std::string_view SEARCH_INDEX_NAME = "search_index";

  // The pair (write count, data_version) that identifies a database state.
  using Version = ValueCache::Version;

  // Wraps a connection made by open_database; runs no statement.
  explicit FamilyRepository(sqlite::Connection connection);
  ~FamilyRepository();
  FamilyRepository(const FamilyRepository&) = delete;
  FamilyRepository& operator=(const FamilyRepository&) = delete;

  // Waits for the operation in progress and for the read snapshots that other
  // threads hold (a read snapshot of the calling thread is ended), then
  // closes the connections for good; every later operation fails with
  // sqlite::DatabaseError and changes nothing. Never called while the
  // calling thread holds a lock snapshot (hold_snapshot).
  void close();
  // The same, done only when nothing waits: when no other thread holds the
  // repository's lock nor a read snapshot of it; false (nothing closed)
  // otherwise. Never waits for the lock, so that it may be called while
  // other locks are held (the release of descriptors).
  bool close_if_free();

  // Closes the read connections that no read uses and that have not been
  // used for `idle` (every unused one for zero): those that read tables in
  // parallel and the pool's idle ones; the next read that needs them opens
  // them again. Never waits for the repository's lock: while another thread
  // holds it, the parallel readers stay open. (repository_parallel.cpp)
  void release_idle_readers(std::chrono::steady_clock::duration idle) noexcept;

  // One state of the database over several reads on this thread, in two
  // kinds. Move-only; released on the thread that took it.
  // (repository_snapshot.cpp)
  //
  // hold_snapshot(), for a read followed by a write (an update, a deletion):
  // holds the repository's re-entrant lock, so no write of another thread
  // comes in between, and inside it one read transaction on the connection,
  // so no commit of another connection (the outside assistant) is seen
  // either: in WAL mode a read transaction sees the state of its first read
  // until it ends. The read transaction is opened when none is open and ended
  // by the snapshot that opened it; nested snapshots share it. A write on the
  // holding thread ends it first (the write then sees and commits the latest
  // state); a snapshot taken after that write opens a new one. Taken on a
  // thread that holds a read snapshot, it ends that one's reads first, as a
  // write would.
  //
  // read_snapshot(), for reads alone (a person page, a kinship answer): a
  // read connection of the pool, whose read transaction begins at a known
  // state (the Version of that moment: no write of this repository and no
  // commit of another connection falls between the two), and no lock: the
  // other threads read and write meanwhile. Every read operation of the
  // holding thread runs on that connection and sees that state, whatever is
  // written since; a whole-profile value is taken from the cache only when it
  // belongs to that state (see cached()). Nested snapshots share it. A write on the holding
  // thread (or a hold_snapshot) ends its reads first: the write sees and
  // commits the latest state, and the later reads of the thread, until the
  // snapshot is released, run on the main connection under the lock and see
  // the latest state; a read snapshot taken after that write opens a new
  // one. Taken while the thread holds a lock snapshot or a transaction (or
  // on a database in memory, or when no reader can begin at a known state
  // at once), it is a hold_snapshot().
  //
  // read_snapshot(values) names the kept values (cached()) the reads will
  // ask for, a name ending in "*" for every name that begins with the text
  // before it. While a read snapshot's thread computes one of them at an
  // older state than the latest, the new snapshot waits for that computation
  // first (a second at most), so that the snapshots begun after it share one
  // computation of the state they then see: commits in quick succession cost
  // one computation, not one each. A snapshot waits for no other value: one
  // that names none begins at once.
  class Snapshot {
   public:
    Snapshot(Snapshot&& other) noexcept;
    Snapshot& operator=(Snapshot&&) = delete;
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;
    ~Snapshot();

   private:
    friend class FamilyRepository;
    struct Read;
    Snapshot(FamilyRepository& repository, std::unique_lock<std::recursive_mutex> lock, bool owns_read);
    Snapshot(FamilyRepository& repository, std::unique_ptr<Read> read);
    FamilyRepository* repository_;
    std::unique_lock<std::recursive_mutex> lock_;
    bool owns_read_;
    // The read of a read snapshot that opened one; none when nested.
    std::unique_ptr<Read> read_;
  };
  [[nodiscard]] Snapshot hold_snapshot();
  [[nodiscard]] Snapshot read_snapshot(std::initializer_list<std::string_view> values = {});

  // A whole-profile value under a name, computed once per database state and
  // shared read-only. `compute` takes no argument and returns a T (or a
  // shared_ptr to one); a name always stands for one computation. A value
  // computed while the state moved (another connection committed, or the
  // computation wrote) is returned but not kept.
  //
  // On a thread in a read snapshot the value is that of the snapshot's
  // state: the cache's when the cache is at that state, else the value kept
  // for that state while snapshots read it (the values of the latest states
  // but one or two stay beside the cache's). When none is kept, it is
  // computed without the lock, once: the threads of the same state that ask
  // meanwhile wait for it and take it. Elsewhere (no read snapshot, or
  // inside an update or a computation that runs under the lock) it is
  // computed under the lock. Inside a write's transaction (a write's
  // before_commit) it is computed under the lock from the rows the
  // transaction sees, and neither taken from the cache nor kept: those rows
  // belong to no state until the commit, and may be rolled back.
  template <class Compute>
  std::shared_ptr<const CachedValue<Compute>> cached(std::string_view name,
                                                            Compute&& compute);
  // The same, brought up to date when it can be: when the value of an
  // earlier state of this repository is at hand and the changes since are
  // known (only this repository's own writes, not too many rows), `update`
  // is called under the lock with that value and the changes, and returns
  // the current value, or nullptr when it cannot (then `compute` runs). It
  // must give exactly what `compute` would. It takes
  // std::shared_ptr<const T>& (which it may empty, see take_cached) and
  // const StateChanges&.
  template <class Compute, class Update>
  std::shared_ptr<const CachedValue<Compute>> cached(std::string_view name, Compute&& compute,
                                                     Update&& update);
  // The previous value handed to an update, as a T of one's own: moved out
  // when nobody else holds it (the cache made it from a T), copied when not.
  // Other holders are often superseded values that the releasing thread is
  // about to free: it is given a moment to, before the copy.
  template <class T>
  static T take_cached(std::shared_ptr<const T>& previous) {
    std::shared_ptr<const T> held = std::move(previous);
    if (held.use_count() > 1) await_releases([&held] { return held.use_count() == 1; });
    if (held.use_count() == 1) {
      // The count is read without ordering: taking and dropping a reference,
      // a read-modify-write of the same count that acquires, orders every
      // former holder's release (and its last reads) before the move. No new
      // holder can appear meanwhile: the value is out of the cache.
      { const std::shared_ptr<const T> ordering = held; }
      if (held.use_count() == 1) return std::move(const_cast<T&>(*held));
    }
    return T(*held);
  }
  // Waits, for a short while at most, until the releasing thread has freed
  // what it was given or `done` holds (value_cache.cpp).
  static void await_releases(const std::function<bool()>& done) { ValueCache::await_releases(done); }

  // The state of the database that cached values belong to: this
  // repository's write count and SQLite's data_version. Takes the lock. On a
  // thread that reads in a read snapshot, the state of the snapshot.
  Version state();

  // Keeps cached values across writes that cannot change them. The caller
  // holds hold_snapshot() from before it read `before` (state()) until after
  // this call, and made in between only writes that change none of the values
  // named in `kept` (marking an anomaly as correct changes no person, link,
  // union or event); a name ending in "*" stands for every name that begins
  // with the text before it. When the cache held the values of `before` and no other
  // connection committed since, the named values present become those of the
  // current state and every other value is dropped, as after any write; when
  // not, nothing is kept. Returns whether the values were kept.
  // (repository_snapshot.cpp)
  bool carry_cached_over(const Version& before, const std::vector<std::string_view>& kept);

  // The family graph cached under "graph" (load_graph) and every person cached
  // under "persons" (all_persons). Read only.
  std::shared_ptr<const domain::graph::FamilyGraph> shared_graph();
  std::shared_ptr<const std::vector<Person>> shared_persons();
  // Every event by person (events_by_person) cached under "events_by_person".
  // Read only.
  std::shared_ptr<const EventsByPerson> shared_events_by_person();

  // Persons. The Person given is never modified: the stored person, with its
  // birth calculated from an age when it has one, is returned.
  //
  // The writes that take `before_commit` (these two, the parent links' and
  // set_root) call it, when given, inside their transaction once their rows
  // are written, before the commit: the reads of this thread see the rows
  // written, and every whole-profile value asked for meanwhile is computed
  // for it alone (see cached()). A throw of it rolls the write back and
  // passes on. It lets an answer that only the written rows make readable be
  // built before the write is kept.
  Person add_person(Person person, const std::function<void()>& before_commit = {});
  Person update_person(Person person, const std::function<void()>& before_commit = {});
  // The photo file name of the person's row, read alone: a row that cannot
  // be read as a person gives it too. NotFoundError when nobody has the
  // identifier.
  std::optional<std::string> stored_photo_file_name(const std::string& identifier);

  // NotFoundError carrying the identifier when nobody has it.
  Person get_person(const std::string& identifier);
  // In the order asked (repeats repeated), identifiers of nobody skipped.
  std::vector<Person> get_persons(const std::vector<std::string>& identifiers);
  // The page (limit persons after offset) of the persons whose folded first
  // or last name holds every folded word of the query, in the order: last
  // name "?" last, last name under NOCASE, first name "?" last, first name
  // under NOCASE; and the number of all matching persons.
  std::pair<std::vector<Person>, std::int64_t> search_persons(std::string_view query = "",
                                                              std::int64_t limit = 50,
                                                              std::int64_t offset = 0);
  std::int64_t count_persons();
  // support::ValueError (text: the name as given) for a table outside
  // COUNTED_TABLES.
  std::int64_t count_rows(std::string_view table);
  std::optional<std::string> last_modified();
  std::vector<std::pair<std::string, std::string>> recently_updated(std::int64_t limit);

  // Whole-tree loading (every person sorted for display; the family graph),
  // defined with the other whole-tree operations; shared_graph and
  // shared_persons link once they are.
  std::vector<Person> all_persons();
  domain::graph::FamilyGraph load_graph(
      const std::optional<std::pair<std::string, std::string>>& excluded_link = std::nullopt);

  // -------------------------------------------------------------------------
  // Repository operations beyond the core. Every operation takes the lock;
  // every write is one transaction (one write counted, committed or not).
  // Adds and updates return the record they were given.

  // Parent links. NotFoundError "<parent> -> <child>" for a missing link.
  // add and update take the database's write lock before testing the graph
  // rules, so that no other connection changes the tree between test and
  // write; a refusal rolls that back and counts no write. The rules are the
  // family graph's, tested on the stored links around the new one (the links
  // into the child, the filiation links above the parent).
  domain::models::ParentLink get_parent_link(const std::string& parent_identifier,
                                             const std::string& child_identifier);
  domain::models::ParentLink add_parent_link(const domain::models::ParentLink& link,
                                             const std::function<void()>& before_commit = {});
  domain::models::ParentLink update_parent_link(const domain::models::ParentLink& link,
                                                const std::function<void()>& before_commit = {});
  void remove_parent_link(const std::string& parent_identifier, const std::string& child_identifier,
                          const std::function<void()>& before_commit = {});

  // Unions. update keeps the stored provenance and kept lines, and computes
  // again the births derived from an age at the union; remove drops those
  // age links.
  domain::models::Union add_union(const domain::models::Union& union_record);
  domain::models::Union get_union(const std::string& identifier);
  domain::models::Union update_union(const domain::models::Union& union_record);
  void remove_union(const std::string& identifier);

  // The root person (none when unset or when it names nobody) and the keys
  // of the anomalies marked as correct.
  std::optional<std::string> root_identifier();
  void set_root(const std::optional<std::string>& identifier,
                const std::function<void()>& before_commit = {});
  std::set<std::string> ignored_anomalies();
  void set_anomaly_ignored(const std::string& key, bool ignored);

  // Person events, in chronological order (stable; undated last).
  domain::models::PersonEvent add_event(const domain::models::PersonEvent& event);
  domain::models::PersonEvent get_event(const std::string& identifier);
  domain::models::PersonEvent update_event(const domain::models::PersonEvent& event);
  void remove_event(const std::string& identifier);
  std::vector<domain::models::PersonEvent> list_events(const std::string& person_identifier);
  // Entries in the order of each person's first stored event.
  EventsByPerson events_by_person();

  // Places with their coordinates, by place key; save replaces the key's row.
  PlacesByKey all_places();
  domain::places::Place save_place(const domain::places::Place& place);

  // Documents, oldest first (created_at, then insertion). The stored files
  // are never touched here.
  domain::models::Document add_document(const domain::models::Document& document);
  std::vector<domain::models::Document> list_documents(const std::string& person_identifier);
  DocumentsByPerson documents_by_person();
  domain::models::Document get_document(const std::string& identifier);
  domain::models::Document update_document(const domain::models::Document& document);
  void remove_document(const std::string& identifier);
  // The person's documents' file names, oldest first, then its photo (an
  // empty photo name counts as none). NotFoundError for nobody.
  std::vector<std::string> file_names_of_person(const std::string& identifier);
  // Whether a person's photo or a document names the stored file.
  bool names_stored_file(const std::string& file_name);

  // A whole imported tree in one transaction, all or nothing; the database's
  // integrity error (sqlite::DatabaseError) reaches the caller unchanged.
  void import_records(const ImportRecords& records);
  std::vector<KeptRecord> gedcom_records();
  ReferencesByPerson external_references();
  std::optional<std::string> import_date(const std::string& content_hash);
  std::int64_t count_references(const std::string& source);

  // The stored values of a field ("place", "first_name", "last_name") that
  // hold the folded query, best first. support::LookupError for another field.
  std::vector<std::string> suggest(std::string_view field, std::string_view query,
                                   std::int64_t limit = 10);

  // Review of the pieces entered by the outside assistant. kind is one of
  // REVIEWABLE_TABLES or "parent_link" (identifier "<parent>:<child>").
  void set_provenance(std::string_view kind, const std::string& identifier,
                      domain::models::Provenance provenance);
  ProvenancesByKind items_of_person(const std::string& identifier);
  // (person, pieces marked ai counting for it), most first, then by identifier.
  std::vector<std::pair<std::string, std::int64_t>> pending_review();

  // Deletion of persons with what hangs on them. delete_person reads nothing
  // of the person but its rows (a row that breaks a rule of the person is
  // deleted too) and returns the stored file names it had: its documents'
  // files oldest first, then its photo; NotFoundError, with nothing deleted,
  // for nobody. delete_persons returns the stored file names that no
  // remaining row uses, sorted. before_commit, when given, receives the same
  // names inside the transaction, before the commit (a throw rolls it back).
  using FileNamesCall = std::function<void(const std::vector<std::string>&)>;
  std::vector<std::string> delete_person(const std::string& identifier,
                                         const FileNamesCall& before_commit = {});
  RemovalSummary removal_summary(const std::set<std::string>& identifiers);
  std::vector<std::string> delete_persons(const std::set<std::string>& identifiers,
                                          const FileNamesCall& before_commit = {});

  // A complete copy of the database at path, made with SQLite's online
  // backup while this repository waits; the directory must exist.
  void backup_to(const std::filesystem::path& path);

 private:
  // The tests drive transactions directly.
  friend class FamilyRepositoryTest;

  // Runs body(connection) as one transaction under the lock: BEGIN right
  // before its first write, COMMIT at the end, ROLLBACK and the same error on
  // failure (a failing rollback's error replaces it), and one more write
  // counted in every case. Never nested.
  template <class Body>
  decltype(auto) transaction(Body&& body);
  // Ends the read transaction of a snapshot before a write on this thread
  // (the lock snapshot's and this thread's read snapshot's); the caller
  // holds the lock.
  void end_snapshot_read();
  // Ends the reads of this thread's read snapshot (a write or a lock
  // snapshot comes).
  void end_own_read() noexcept;
  // The current version; the caller holds the lock.
  Version version();
  // The same, taking the lock for the moment.
  Version state_under_lock();
  // The open connection; sqlite::DatabaseError once closed. Lock held.
  sqlite::Connection& open_connection();

  // The connection a read operation runs on: the read snapshot's of this
  // thread, without the lock, while its reads go on; else the main
  // connection, the lock held until the object ends or release() is called.
  // sqlite::DatabaseError once closed. (repository_snapshot.cpp)
  class ReadAccess {
   public:
    sqlite::Connection& connection() const noexcept { return *connection_; }
    // Lets the lock go (the connection is no longer used).
    void release() noexcept {
      if (lock_.owns_lock()) lock_.unlock();
    }

   private:
    friend class FamilyRepository;
    ReadAccess(std::unique_lock<std::recursive_mutex> lock, sqlite::Connection& connection)
        : lock_(std::move(lock)), connection_(&connection) {}
    std::unique_lock<std::recursive_mutex> lock_;
    sqlite::Connection* connection_;
  };
  ReadAccess read_access();
  // Whether a person of the current state derives its birth from an age at
  // the event of this reference (the kept references, brought up to date
  // from this repository's writes).
  bool names_age_reference(const std::string& reference);
  // The read snapshot of this thread on this repository whose reads go on,
  // or null; read by the holding thread only.
  Snapshot::Read* own_read() const noexcept;
  // The state of that snapshot, or null (for cached()).
  const Version* own_read_version() const noexcept;
  // A new read connection of the pool, set up as the main one for reads.
  static sqlite::Connection open_snapshot_reader(const std::string& path);
  // Gives the snapshot's connection back to the pool.
  void release_read(std::unique_ptr<Snapshot::Read> read) noexcept;
  // The read snapshots that the calling thread holds, the latest last (a
  // thread may read several profiles at once).
  static std::vector<Snapshot::Read*>& held_reads();

  // Both cached(): the value of `name` at this thread's state, by the type
  // erased kept_value (repository.cpp), which takes one of four paths: the
  // value kept for that state; the earlier value brought up to date (under
  // the lock); the value computed under the lock (no read snapshot, or
  // inside an update or a computation under the lock); computed by a read
  // snapshot's thread without the lock, once per name and state.
  template <class T, class Compute, class Update>
  std::shared_ptr<const T> cached_value(std::string_view name, bool updatable, Compute& compute,
                                        Update& update);
  using MakeValue = std::function<ValueCache::Value()>;
  // Given the earlier value (which it may take, leaving it empty) and the
  // changes since; null when it cannot.
  using UpdateValue = std::function<ValueCache::Value(ValueCache::Value&, const StateChanges&)>;
  ValueCache::Value kept_value(std::string_view name, std::type_index type, const MakeValue& make,
                               const UpdateValue* update);
  // Whether this thread reads in a read snapshot at `at` that goes on.
  bool reads_at(const Version& at) const noexcept;
  // Counts, on this thread, the updates and computations that run under
  // the lock: a cached() inside them computes there too rather than wait
  // for another thread, which may need the lock to finish.
  struct ComputingUnderLock {
    ComputingUnderLock() noexcept { ++depth(); }
    ~ComputingUnderLock() { --depth(); }
    ComputingUnderLock(const ComputingUnderLock&) = delete;
    ComputingUnderLock& operator=(const ComputingUnderLock&) = delete;
    static int& depth() noexcept;
  };
  // The longest a new read snapshot waits for the values it names being
  // computed at older states (read_snapshot).
  std::chrono::milliseconds longest_wait_for_older_values_{1'000};

  // The bookkeeping of changes (repository_changes.cpp). The cache moves to
  // the state `now` with the changes logged since its state when they are
  // known (ValueCache::move_to).
  void move_cache_to(const Version& now, const std::vector<std::string_view>& kept = {});
  // Transactions: the state at which one begins, and after it ends, whether
  // its changes join the log.
  void begin_changes();
  void settle_changes(bool committed) noexcept;
  // The hook's part: one row of `table` changes.
  void note_row_change(sqlite3* database, int operation, std::string_view table,
                       std::int64_t old_rowid, std::int64_t new_rowid) noexcept;
  void watch_row_changes();
  // The updates of the standard values (repository_shared.cpp); nullptr
  // when the changes call for a computation from nothing.
  std::shared_ptr<const std::vector<Person>> updated_persons(
      std::shared_ptr<const std::vector<Person>>& previous, const StateChanges& changes);
  std::shared_ptr<const EventsByPerson> updated_events_by_person(
      std::shared_ptr<const EventsByPerson>& previous, const StateChanges& changes);
  std::shared_ptr<const domain::graph::FamilyGraph> updated_graph(
      std::shared_ptr<const domain::graph::FamilyGraph>& previous, const StateChanges& changes);
  // The persons changed last, kept under "recently_updated"
  // (repository_shared.cpp).
  struct RecentRow {
    std::string updated_at;
    std::int64_t rowid = 0;
    std::string identifier;
  };
  struct RecentPersons {
    std::vector<RecentRow> rows;  // updated_at descending, then rowid descending
    bool every_person = false;    // the rows hold every person of the profile
  };
  std::shared_ptr<const RecentPersons> recent_persons();
  std::shared_ptr<const RecentPersons> updated_recent_persons(std::shared_ptr<const RecentPersons>& previous,
                                                              const StateChanges& changes);
  // The changes of the transaction in progress.
  StateChanges transaction_changes_;
  bool transaction_changes_unknown_ = false;
  Version transaction_start_{};
  // The changes from log_base_ to log_end_ (when log_known_).
  StateChanges logged_changes_;
  std::optional<Version> log_base_;
  std::optional<Version> log_end_;
  bool log_known_ = false;
  // By tracked table, the columns holding person identifiers.
  std::map<std::string, std::vector<int>, std::less<>> person_columns_;

  // Rows of persons and their lists, read under the lock
  // (repository_rows.hpp).
  struct LoadedPersons;
  LoadedPersons load_persons_by_identifier(sqlite::Connection& connection,
                                           const std::vector<std::string>& identifiers);
  // The rows of these rowids in this order, skipping rowids of no row.
  LoadedPersons load_persons_by_rowid(sqlite::Connection& connection,
                                      const std::vector<std::int64_t>& rowids);
  static std::vector<Person> build_persons(LoadedPersons loaded);

  // Read connections whose read transactions all see the one state that the
  // main connection sees when they begin, for reading tables in parallel.
  // SQLite has no snapshot to share: their reads begin while the main
  // connection holds the write lock for a moment, so no commit can fall
  // between them. Empty when that cannot be had at once (a database in
  // memory, a transaction open on this connection, the write lock held by
  // another connection, or a read snapshot of this thread whose state is no
  // longer the latest): the caller then reads on the connection of
  // read_access(), as usual. The read transactions end with the object; the
  // lock is held meanwhile (repository_parallel.cpp).
  class StateReaders {
   public:
    StateReaders() = default;
    StateReaders(StateReaders&& other) noexcept : connections(std::move(other.connections)) {
      other.connections.clear();
    }
    StateReaders& operator=(StateReaders&& other) noexcept {
      end();
      connections = std::move(other.connections);
      other.connections.clear();
      return *this;
    }
    ~StateReaders() { end(); }
    // Ends the read transactions now.
    void end() noexcept;
    explicit operator bool() const noexcept { return !connections.empty(); }
    std::vector<sqlite::Connection*> connections;
  };
  StateReaders readers_at_one_state(std::size_t count);
  // Whole-tree loading on readers of one state (repository_graph.cpp).
  static constexpr std::size_t ALL_PERSONS_READERS = 8;
  static constexpr std::size_t GRAPH_READERS = 8;
  std::vector<Person> all_persons_in_parallel(StateReaders& readers);
  // get_persons of at least this many distinct identifiers reads them on
  // readers of one state (repository_persons.cpp).
  static constexpr std::size_t PARALLEL_GET_PERSONS = 2'000;
  static constexpr std::size_t GET_PERSONS_READERS = 8;
  // The search index is built again on this many readers of one state.
  static constexpr std::size_t SEARCH_INDEX_READERS = 4;
  std::vector<Person> get_persons_in_parallel(StateReaders& readers,
                                              const std::vector<std::string>& keys);
  domain::graph::FamilyGraph load_graph_in_parallel(
      StateReaders& readers, const std::optional<std::pair<std::string, std::string>>& excluded_link,
      std::unique_lock<std::recursive_mutex>& guard);

  std::recursive_mutex lock_;
  // The folded name index of search_persons and the state it describes.
  // This repository's own writes of persons rows are seen as they happen
  // (a hook of the connection gathers the names removed and added); after
  // the commit the index takes them in, so the first search after a change
  // of its own reads no names again. After another connection's commit the
  // changed rows are unknown and the index is built again.
  // (repository_persons.cpp)
  friend struct NameChangeHook;
  struct NameChange {
    std::string first_name;
    std::string last_name;
    int persons;  // +1 added, -1 removed
  };
  void watch_name_changes();
  void settle_search_index(bool committed) noexcept;
  std::shared_ptr<detail::SearchIndex> search_index_;
  std::optional<Version> search_index_version_;
  std::vector<NameChange> name_changes_;
  bool name_changes_unknown_ = false;
  int first_name_column_ = -1;
  int last_name_column_ = -1;

  std::optional<sqlite::Connection> connection_;
  // Opened when first needed, closed with the repository or when unused for
  // a while (release_idle_readers); readers_used_ is their last use.
  std::vector<sqlite::Connection> readers_;
  std::chrono::steady_clock::time_point readers_used_{};
  // The pool of read snapshots: the idle read connections (the last given
  // back is the next taken; fewer than MOST_IDLE_SNAPSHOT_READERS under a low
  // limit of open files; none maps the database, so that many readers never
  // hold it in memory many times over), their last use, the number of read
  // snapshots in use, and whether close() has begun (no read snapshot is
  // handed out from then). Guarded by pool_mutex_, which is never held while
  // taking lock_.
  static constexpr std::size_t MOST_IDLE_SNAPSHOT_READERS = 16;
  std::mutex pool_mutex_;
  std::condition_variable snapshot_released_;
  std::vector<sqlite::Connection> idle_snapshot_readers_;
  std::chrono::steady_clock::time_point snapshot_readers_used_{};
  std::size_t snapshots_in_use_ = 0;
  bool closing_ = false;
  // Set once close() has closed everything: a later close() (the
  // destructor's) returns at once, without taking the lock.
  std::atomic<bool> closed_{false};
  std::int64_t write_count_ = 0;
  bool in_transaction_ = false;
  // A read transaction opened by hold_snapshot is open on the connection.
  bool snapshot_read_open_ = false;
  // The kept values; see its locking rules (value_cache.hpp).
  ValueCache values_;
};

// ---------------------------------------------------------------------------
// Templates

template <class Body>
decltype(auto) FamilyRepository::transaction(Body&& body) {
  std::lock_guard guard(lock_);
  sqlite::Connection& connection = open_connection();
  if (in_transaction_) throw std::logic_error("transaction imbriquée");
  end_snapshot_read();
  watch_name_changes();
  begin_changes();
  // Runs after the commit or the rollback, on every path, before the lock is
  // released.
  struct Finish {
    FamilyRepository& repository;
    sqlite::Connection& connection;
    ~Finish() {
      connection.set_begin_before_writes(false);
      repository.in_transaction_ = false;
      repository.settle_search_index(committed);
      repository.settle_changes(committed);
      ++repository.write_count_;
    }
    bool committed = false;
  } finish{*this, connection};
  in_transaction_ = true;
  connection.set_begin_before_writes(true);
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Body&, sqlite::Connection&>>) {
      body(connection);
      connection.commit_if_open();
      finish.committed = true;
    } else {
      auto result = body(connection);
      connection.commit_if_open();
      finish.committed = true;
      return result;
    }
  } catch (...) {
    connection.set_begin_before_writes(false);
    connection.rollback_if_open();
    throw;
  }
}

template <class Compute>
std::shared_ptr<const CachedValue<Compute>> FamilyRepository::cached(std::string_view name,
                                                                            Compute&& compute) {
  using T = CachedValue<Compute>;
  auto no_update = [](std::shared_ptr<const T>&, const StateChanges&) { return std::shared_ptr<const T>(); };
  return cached_value<T>(name, false, compute, no_update);
}

template <class Compute, class Update>
std::shared_ptr<const CachedValue<Compute>> FamilyRepository::cached(std::string_view name,
                                                                     Compute&& compute,
                                                                     Update&& update) {
  return cached_value<CachedValue<Compute>>(name, true, compute, update);
}

template <class T, class Compute, class Update>
std::shared_ptr<const T> FamilyRepository::cached_value(std::string_view name, bool updatable,
                                                        Compute& compute, Update& update) {
  const MakeValue make = [&compute]() -> ValueCache::Value {
    if constexpr (std::is_same_v<std::decay_t<std::invoke_result_t<Compute&>>, T>) {
      return std::make_shared<T>(compute());
    } else {
      return std::shared_ptr<const T>(compute());
    }
  };
  // The earlier value is moved in and out, never copied: the update may
  // take it as its own (take_cached) only when nobody else holds it.
  const UpdateValue bring_up_to_date = [&update](ValueCache::Value& previous,
                                                 const StateChanges& changes) -> ValueCache::Value {
    std::shared_ptr<const T> typed = std::static_pointer_cast<const T>(std::move(previous));
    std::shared_ptr<const T> value = update(typed, changes);
    previous = std::move(typed);
    return value;
  };
  return std::static_pointer_cast<const T>(
      kept_value(name, typeid(T), make, updatable ? &bring_up_to_date : nullptr));
}

}  // namespace corvanthel::storage::repository
