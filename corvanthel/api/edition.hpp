// The routes of the graph editor, POST under
// "/api/profiles/{profile_identifier}/edition": "/sources" stages a GEDCOM
// file (or a ZIP archive with its media) without creating a tree, "/match"
// answers another graph with the persons it shares with the tree, "/preview"
// counts what a deletion would remove, "/apply" writes an edition into the
// tree or into a new copy of it.
//
// The browser holds the whole state of an edition; between requests the
// server keeps only the staged files. A staged graph resolved by a request is
// held by it until the request ends, even if newer stagings drop it from the
// table meanwhile.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/api/dependencies.hpp"
#include "corvanthel/api/graph.hpp"
#include "corvanthel/api/schemas_profiles.hpp"
#include "corvanthel/http/record.hpp"
#include "corvanthel/http/router.hpp"

namespace corvanthel::editor::staging {
struct StagedGraph;
}

namespace corvanthel::api::edition {

// The most items in one list of an edition request.
inline constexpr std::size_t MAXIMUM_PERSONS = 200000;
inline constexpr std::size_t MAXIMUM_UNIONS = 20;
// The largest body of "/apply" that the limits of its records admit, written
// as clients write JSON with a blank after every comma and colon: a quoted
// identifier is 34 bytes and a pair 72, each followed by its separator; every
// list at its most (MAXIMUM_UNIONS unions of MAXIMUM_PERSONS pairs and
// MAXIMUM_PERSONS kept persons, MAXIMUM_PERSONS removed persons); and 64 KiB
// for the keys, the sources, the target and a name of the most characters
// however escaped.
inline constexpr std::uint64_t APPLY_IDENTIFIER_BYTES = 34 + 2;
inline constexpr std::uint64_t APPLY_PAIR_BYTES = 1 + 34 + 2 + 34 + 1 + 2;
inline constexpr std::uint64_t APPLY_FRAME_BYTES = 64u << 10;
inline constexpr std::uint64_t MAXIMUM_APPLY_BYTES =
    MAXIMUM_UNIONS * MAXIMUM_PERSONS * (APPLY_PAIR_BYTES + APPLY_IDENTIFIER_BYTES) +
    MAXIMUM_PERSONS * APPLY_IDENTIFIER_BYTES + APPLY_FRAME_BYTES;
// The upload cap of "/sources": the import route's.
inline constexpr std::uint64_t MAXIMUM_SOURCE_BYTES = 4ull << 30;
inline constexpr std::uint64_t MULTIPART_OVERHEAD_BYTES = 64u << 10;
// The name an upload without file name is staged under, before its extension goes.
inline constexpr std::string_view DEFAULT_SOURCE_NAME = "fichier.ged";
// The end of the default name of a new tree.
inline constexpr std::string_view NEW_TREE_SUFFIX = " (édition)";

inline constexpr std::string_view SAME_TREE_MESSAGE = "Choisissez un autre arbre que celui en cours d'édition.";
inline constexpr std::string_view STAGED_GONE_MESSAGE =
    "Le fichier chargé n'est plus disponible : chargez-le de nouveau.";
inline constexpr std::string_view NO_SOURCE_MESSAGE = "Indiquez l'autre graphe : un arbre ou un fichier.";
// The start of the answer when the stored files of a new tree cannot be
// copied; the system's reason follows.
inline constexpr std::string_view COPY_FAILED_MESSAGE = "La copie de l'arbre ne peut pas être écrite : ";
// The start of the answer when a stored file that the deletion left without
// user cannot be removed; the system's reason follows.
inline constexpr std::string_view REMOVAL_FAILED_MESSAGE = "Les fichiers de l'arbre ne peuvent pas être supprimés : ";

// An identifier of a request: 32 lowercase hexadecimal digits, held in
// place (an apply request may carry millions of them).
struct PersonIdentifier {
  std::array<char, 32> digits{};
  std::string_view view() const { return {digits.data(), digits.size()}; }
  std::string text() const { return std::string(view()); }
  friend bool operator==(const PersonIdentifier&, const PersonIdentifier&) = default;
};

// A pair of a union: the person of the tree, then the person of the other graph.
struct IdentifierPair {
  PersonIdentifier tree;
  PersonIdentifier other;
};

enum class EditionTarget { OVERWRITE, NEW_TREE };

struct GraphSource {
  std::optional<PersonIdentifier> profile;
  std::optional<PersonIdentifier> token;
  static const http::Record<GraphSource>& record();
};

struct MatchInput {
  GraphSource source;
  std::optional<std::vector<PersonIdentifier>> present;
  static const http::Record<MatchInput>& record();
};

struct UnionInput {
  GraphSource source;
  std::vector<IdentifierPair> matches;
  std::vector<PersonIdentifier> kept;
  static const http::Record<UnionInput>& record();
};

struct RemovalInput {
  std::vector<PersonIdentifier> removed;
  static const http::Record<RemovalInput>& record();
};

struct ApplyInput : RemovalInput {
  EditionTarget target = EditionTarget::OVERWRITE;
  std::optional<std::string> name;
  std::vector<UnionInput> unions;
  static const http::Record<ApplyInput>& record();
};

struct StagedSource {
  std::string token;
  std::string name;
  std::int64_t person_count = 0;
  static const http::Record<StagedSource>& record();
};

struct MatchSchema {
  std::string local;
  std::string foreign;
  double score = 0.0;
  bool sure = false;
  std::vector<std::string> reasons;
  static const http::Record<MatchSchema>& record();
};

struct MatchResponse {
  std::string name;
  graph::GraphResponse graph;
  std::vector<MatchSchema> matches;
  static const http::Record<MatchResponse>& record();
};

struct RemovalSummarySchema {
  std::int64_t persons = 0;
  std::int64_t handmade_persons = 0;
  std::int64_t photos = 0;
  std::int64_t parent_links = 0;
  std::int64_t unions = 0;
  std::int64_t events = 0;
  std::int64_t documents = 0;
  bool root_removed = false;
  static const http::Record<RemovalSummarySchema>& record();
};

struct UnionReportSchema {
  std::int64_t added_persons = 0;
  std::int64_t completed_persons = 0;
  std::int64_t added_links = 0;
  std::int64_t added_unions = 0;
  std::int64_t skipped_links = 0;
  static const http::Record<UnionReportSchema>& record();
};

struct ApplyResult {
  schemas::ProfileSchema profile;
  RemovalSummarySchema summary;
  UnionReportSchema union_report;
  static const http::Record<ApplyResult>& record();
};

// The other graph of a request, held until the request ends.
struct ResolvedGraph {
  std::shared_ptr<dependencies::FamilyRepository> repository;
  std::shared_ptr<dependencies::FileStore> file_store;
  std::string name;
  std::optional<std::string> base_url;  // none for a staged file
  std::shared_ptr<editor::staging::StagedGraph> staged;  // keeps a staged file alive
};

// Opens the other graph: another tree (DomainError SAME_TREE_MESSAGE for the
// edited one, NotFoundError for an unknown one; a token beside it is not
// looked up), else a staged file (DomainError STAGED_GONE_MESSAGE when its
// token is unknown), else DomainError NO_SOURCE_MESSAGE.
ResolvedGraph resolve(const GraphSource& source, std::string_view profile_identifier,
                      dependencies::ProfileManager& profiles, editor::staging::StagedGraphs& staged);

// The name a file is staged under: its last path component without its last
// extension (leading dots are not an extension); "fichier" without a name.
std::string staged_name(std::string_view file_name);

// Applies the edition; a file that cannot be written into the tree's own
// store (the copy of a new tree's files included), or removed from it after
// the deletion, fails it with HttpError 500 and a French detail naming the
// system's reason.
// Takes no lock: the route runs the applies into one profile one at a time.
ApplyResult apply_edition(std::string_view profile_identifier, const ApplyInput& data,
                          dependencies::ProfileManager& profiles, editor::staging::StagedGraphs& staged);

// The four routes. The state (and its staged graphs) must outlive them.
http::Router router(const dependencies::ApplicationState& state);

}  // namespace corvanthel::api::edition

namespace corvanthel::http {
template <>
struct EnumNames<api::edition::EditionTarget> {
  static constexpr std::string_view name = "EditionTarget";
  static constexpr std::string_view description = "Where the result of an edition is written.";
  static const std::vector<std::pair<api::edition::EditionTarget, std::string_view>>& values();
};
template <>
struct Codec<api::edition::PersonIdentifier> {
  static bool read(JsonView input, api::edition::PersonIdentifier& out, const detail::Context& c);
  static void write(const api::edition::PersonIdentifier& value, JsonWriter& w) { w.string(value.view()); }
  static JsonValue schema(SchemaRegistry& registry, const FieldOptions& options);
};
template <>
struct Codec<api::edition::IdentifierPair> {
  static bool read(JsonView input, api::edition::IdentifierPair& out, const detail::Context& c);
  static void write(const api::edition::IdentifierPair& value, JsonWriter& w);
  static JsonValue schema(SchemaRegistry& registry, const FieldOptions& options);
};
}  // namespace corvanthel::http
