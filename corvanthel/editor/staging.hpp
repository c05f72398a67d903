// The GEDCOM files given to the graph editor, each imported into a temporary
// database of its own without creating a tree, and named by a random token.
//
// A staged graph lives in a new directory "corvanthel-edition-P-S-XXXXXX" of
// the system's directory for temporary files (P and S: the id and start time
// of the process that staged it), holding the database "family.db" and the
// file store "files". What a killed process left is removed when a table is
// made (remove_abandoned_stagings). The table keeps the MAXIMUM_STAGED most recent
// graphs, in the order of staging (a lookup does not make a graph newer).
// A staging writes what an import into a tree writes: an archive entry once
// however many names point at it, and at most storage::files::
// MAXIMUM_UPLOAD_BYTES of media.
//
// Ownership: the table and every request that looked a graph up share it.
// Discarding a graph (the oldest when a seventh is staged, or all of them at
// close) takes it out of the table at once, so its token is unknown from then
// on; its repository is closed and its directory removed when the last holder
// lets it go, so a request reading it meanwhile finishes on a usable graph.
//
// Threads: stage, get, size and close may be called from every worker thread.
// The plain lock guards the table only; the import runs outside it. Once
// close has begun, a staging that finishes discards its own graph and fails.
#pragma once

#include <cstddef>
#include <filesystem>
#include <istream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanthel::storage::repository {
class FamilyRepository;
}
namespace corvanthel::storage::files {
class FileStore;
}

namespace corvanthel::editor::staging {

// Removes the staging directories of the temporary directory whose owner is
// known to have ended (storage::leftovers::owner_known_dead: no process of
// that id, or one started at another time; an owner whose start time is
// unknown or cannot be read is never taken for ended while its id runs):
// only directories of this user whose name is DIRECTORY_PREFIX, the owner's
// id and start time and six characters. Errors are passed over.
void remove_abandoned_stagings() noexcept;

// The number of staged graphs kept; staging one more discards the oldest.
inline constexpr std::size_t MAXIMUM_STAGED = 6;
// The start of the name of every temporary directory.
inline constexpr std::string_view DIRECTORY_PREFIX = "corvanthel-edition-";
inline constexpr std::string_view DATABASE_FILE_NAME = "family.db";
inline constexpr std::string_view FILES_DIRECTORY_NAME = "files";
// The refusal of a staging that finished after the shutdown began.
inline constexpr std::string_view STOPPING_MESSAGE =
    "L'application s'arrête : le fichier n'a pas été chargé.";

// A graph loaded from a file. Its repository is closed and its directory
// removed (removal errors ignored) when the record is destroyed.
struct StagedGraph {
  StagedGraph(std::string token, std::string name, std::shared_ptr<storage::repository::FamilyRepository> repository,
              std::shared_ptr<storage::files::FileStore> file_store, std::filesystem::path directory);
  ~StagedGraph();
  StagedGraph(const StagedGraph&) = delete;
  StagedGraph& operator=(const StagedGraph&) = delete;

  const std::string token;  // 32 lowercase hexadecimal digits
  const std::string name;   // the caller's name, also the import's fallback source
  const std::shared_ptr<storage::repository::FamilyRepository> repository;
  const std::shared_ptr<storage::files::FileStore> file_store;
  const std::filesystem::path directory;
};

// The graphs loaded from files, by token.
class StagedGraphs {
 public:
  // Removes the staging directories that no running process owns first.
  StagedGraphs();
  StagedGraphs(const StagedGraphs&) = delete;
  StagedGraphs& operator=(const StagedGraphs&) = delete;

  // Imports the stream (a GEDCOM file, or a ZIP archive holding one) into a
  // new temporary graph and adds it as the newest. A failed import passes its
  // exception on unchanged and leaves no directory behind. DomainError
  // STOPPING_MESSAGE when close began before the import finished.
  std::shared_ptr<StagedGraph> stage(std::istream& stream, const std::string& name);
  // The staged graph of the token; NotFoundError carrying the token when
  // it is unknown (discarded, or never staged in this run).
  std::shared_ptr<StagedGraph> get(std::string_view token) const;
  std::size_t size() const;
  bool closed() const;
  // Discards every staged graph, oldest first, and empties the table; from
  // then on a staging that finishes discards its own graph.
  void close();

 private:
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<StagedGraph>> staged_;  // oldest first
  bool closed_ = false;
};

// 16 bytes of the system's secure random source as 32 lowercase hexadecimal digits.
std::string new_token();

}  // namespace corvanthel::editor::staging
