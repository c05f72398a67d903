// The data of the graphical views: the whole family graph of a profile and
// the tree around a focus person, as persons, edges, generation rows, birth
// years and labels. The browser computes every geometry itself.
//
// Every person carries a birth year (recorded, or estimated from the whole
// tree) so that each view can switch to a chronological layering. The
// generation rows and the birth years of the whole profile are cached in the
// profile repository's cache under "generations" and "birth_years" until the
// next change of the database; the map and the dashboard read them there too.
// The whole graph is kept there as well, as its JSON bytes, under
// "graph_response:" followed by the profile's URL prefix (its photo addresses
// depend on it). The tree view is computed at each request.
//
// Threads: the functions only read the shared graph, persons and cached
// values; the cached values are computed under the repository's re-entrant
// lock and then shared read-only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvanthel/api/dependencies.hpp"
#include "corvanthel/api/schemas.hpp"
#include "corvanthel/domain/chronology.hpp"
#include "corvanthel/domain/graph.hpp"
#include "corvanthel/domain/layering.hpp"
#include "corvanthel/http/router.hpp"

namespace corvanthel::api::graph {

using domain::chronology::BirthYears;
using domain::layering::Generations;
using storage::repository::FamilyRepository;

// A parent-to-child edge; in the answers of this module always a filiation
// link (biological or adoptive), with the provenance stored with it.
struct ParentLinkSchema {
  std::string parent_identifier;
  std::string child_identifier;
  domain::models::ParentLinkKind kind = domain::models::ParentLinkKind::BIOLOGICAL;  // required
  domain::models::Provenance provenance = domain::models::Provenance::USER;

  static ParentLinkSchema from_domain(const domain::models::ParentLink& link);
  static const http::Record<ParentLinkSchema>& record();
};

// Where a person stands on the chronological axis: the recorded birth year
// or an estimate; null only when the profile holds no date at all.
struct ChronologyFields {
  std::optional<std::int64_t> birth_year;
  bool birth_year_estimated = false;

  static const http::Record<ChronologyFields>& record();
};

// A person of the whole graph with its generation row (0 the top row of its
// connected group).
struct GraphNode : ChronologyFields {
  schemas::PersonSummary person;
  std::int64_t generation = 0;  // required

  static const http::Record<GraphNode>& record();
};

struct GraphResponse {
  std::vector<GraphNode> persons;
  std::vector<ParentLinkSchema> parent_links;
  std::vector<schemas::UnionSchema> unions;

  static const http::Record<GraphResponse>& record();
};

// A person of the tree view, named as seen from the focus person ("" for the
// focus person and for a person no relationship names).
struct TreeNode : ChronologyFields {
  schemas::PersonSummary person;
  std::string label;

  static const http::Record<TreeNode>& record();
};

struct TreeResponse {
  std::string focus_identifier;
  std::int64_t ancestor_depth = 0;
  std::int64_t descendant_depth = 0;
  std::vector<std::string> sibling_identifiers;
  std::vector<TreeNode> persons;
  std::vector<ParentLinkSchema> parent_links;
  std::vector<schemas::UnionSchema> unions;

  static const http::Record<TreeResponse>& record();
};

// The tree view's default depths.
inline constexpr int DEFAULT_ANCESTOR_DEPTH = 2;
inline constexpr int DEFAULT_DESCENDANT_DEPTH = 1;

// The generation row of every person of the profile, cached under
// "generations".
std::shared_ptr<const Generations> whole_graph_generations(FamilyRepository& repository);
// The birth year of every person of the profile, recorded or estimated with
// the current year of the machine as the upper bound, cached under
// "birth_years"; empty when the profile holds no birth date, death date or
// dated union start.
std::shared_ptr<const BirthYears> whole_graph_years(FamilyRepository& repository);

// The whole graph, from the repository's cache when nothing changed: the
// answer kept under "graph_response:" + base_url as deflated pieces (runs of
// persons cut after persons of chosen identifier hashes, then runs of links
// and of unions cut the same way), gzip-encoded for a request that accepts
// it. After a write of this repository that names few persons (adding or
// removing persons, links and unions included), only the runs holding the
// persons it names, the persons whose rows or birth years moved, and the
// links and unions of the persons it names are written again; the bytes are
// those of the answer made afresh.
http::Response read_graph(FamilyRepository& repository, const std::string& base_url, const http::Request& request);

// The persons around `identifier` with their labels and birth years, the
// edges among them and the focus person's siblings. NotFoundError for an
// identifier of nobody; the depths are taken as given (the route checks them).
TreeResponse read_tree(FamilyRepository& repository, const std::string& base_url, const std::string& identifier,
                       int ancestors, int descendants);

// The router of the module: GET at "/api/profiles/{profile_identifier}/graph"
// and GET ".../graph/tree/{identifier}", tag "graph". The state must outlive it.
http::Router router(const dependencies::ApplicationState& state);

namespace detail {

struct Edges {
  std::vector<ParentLinkSchema> parent_links;
  std::vector<schemas::UnionSchema> unions;
};

// The edges whose ends are all members: the filiation links by ascending
// child identifier (for one child in the graph's order), then every union
// once, at the turn of its partner with the smaller identifier. Members need
// no order; repeats count once. Care links are never edges.
Edges edges_within(const domain::graph::FamilyGraph& graph, const std::vector<std::string_view>& members);

// The year and the estimated flag of an identifier's entry; none and false
// without one.
std::optional<std::int64_t> year_of(const BirthYears& years, std::string_view identifier);
bool is_estimated(const BirthYears& years, std::string_view identifier);

// The whole graph of the profile, built anew at each call (the generation
// rows and birth years come from the cache). The graph editor calls it for
// another tree or for a staged file (base URL "", photo addresses to drop).
GraphResponse build_graph_response(FamilyRepository& repository, std::string_view base_url);

// The JSON text of the whole graph, as read_graph keeps it.
std::string graph_response_json(FamilyRepository& repository, std::string_view base_url);

}  // namespace detail

}  // namespace corvanthel::api::graph
