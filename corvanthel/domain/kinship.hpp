// Every relationship of one person B (`second`, the person named) as seen from
// another person A (`first`, the point of view), from their positions in the
// family graph alone, never from dates: blood lines through the closest common
// ancestors (every line of a collapsed pedigree), partners, and, only when no
// blood line exists, in-laws, step-parents, step-children and step-siblings,
// each named in French.
//
// Only filiation links (biological, and adoptive unless excluded) and unions
// count; foster and guardian links never make a relationship.
//
// Pure functions over a FamilyGraph that they never modify; every call keeps
// its working memory to itself, so several threads may run them on one shared
// graph at once. A Workspace carries working memory from one call to the next
// and belongs to one thread.
//
// Stored links may hold a filiation cycle (the link rules are not checked again
// when a graph is built from stored data): the search then still ends, and on
// acyclic links its guards never change a result.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/domain/graph.hpp"
#include "corvanthel/support/ordered_map.hpp"

namespace corvanthel::domain::kinship {

// The most paths of one length ending at one person that are extended further
// up. It keeps the enumeration polynomial in a collapsed pedigree while leaving
// enough alternatives to find the lines that meet only at their ancestor.
inline constexpr int MAXIMUM_PATH_VARIANTS = 4;

// The most relationships returned for one pair.
inline constexpr std::size_t MAXIMUM_RELATIONSHIPS = 20;

// One blood relation between A and B through their closest common ancestors.
struct BloodPath {
  int up_from_first = 0;   // generations from A up to the ancestors; 0 when A is one
  int up_from_second = 0;  // the same from B
  std::vector<std::string> common_ancestors;  // ascending; one person or a couple
  // The person of A's line just below the ancestors (A itself when A is their
  // child); none when A is the ancestor. The same for B.
  std::optional<std::string> first_branch_child;
  std::optional<std::string> second_branch_child;
  bool half = false;  // known to go through one parent only

  // The degree of kinship of French civil law.
  int civil_degree() const { return up_from_first + up_from_second; }

  friend bool operator==(const BloodPath&, const BloodPath&) = default;
};

enum class RelationshipCategory {
  CONSANGUINITY,  // "consanguinity": blood relation through common ancestors
  PARTNERSHIP,    // "partnership": B is a partner of A in a union
  AFFINITY,       // "affinity": through exactly one union, or step-sibling
};
// The lowercase value under which a category is stored and transmitted.
std::string_view to_value(RelationshipCategory category);

// A named relationship of B to A, fields in the order the answers show them.
struct Relationship {
  RelationshipCategory category = RelationshipCategory::CONSANGUINITY;
  std::string label;
  std::optional<int> civil_degree;    // blood relations only
  std::optional<int> up_from_first;   // from A, or from A's partner through that partner
  std::optional<int> up_from_second;  // from B, or from B's partner through A's relative
  std::vector<std::string> common_ancestors;
  std::optional<std::string> through_identifier;  // A's partner, A's relative or the step-parent
  bool half = false;
  bool ended = false;  // a union on the way ended by divorce or separation

  friend bool operator==(const Relationship&, const Relationship&) = default;
};

class Workspace;

namespace detail {

class SearchState;

// Asked after each civil degree with the relations found so far, complete and
// in their final order up to that degree: true when the caller needs no more.
using EnoughPaths = std::function<bool(const std::vector<BloodPath>&)>;

// The first `limit` entries of blood_paths, found without searching further
// than the civil degree at which they are complete, or at which `enough`
// (when given) says so: then the beginning of the full list, up to that degree.
std::vector<BloodPath> closest_blood_paths(Workspace& workspace, std::string_view first,
                                           std::string_view second, bool include_adoptive,
                                           std::size_t limit,
                                           const EnoughPaths* enough = nullptr);

}  // namespace detail

// Working memory for many kinship computations on one graph (the tree view
// names every person it shows). Results never depend on what the workspace saw
// before. Not for use by two threads at once; the graph must outlive it.
class Workspace {
 public:
  explicit Workspace(const graph::FamilyGraph& graph);
  ~Workspace();
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  const graph::FamilyGraph& graph() const;

 private:
  friend std::vector<BloodPath> detail::closest_blood_paths(Workspace&, std::string_view,
                                                            std::string_view, bool, std::size_t,
                                                            const detail::EnoughPaths*);
  std::unique_ptr<detail::SearchState> state_;
};

// Every blood relation between A and B, closest first: sorted on (civil degree,
// up_from_first, half, common ancestors), stable. Empty when A equals B or when
// they share no known ancestor.
std::vector<BloodPath> blood_paths(const graph::FamilyGraph& graph, std::string_view first,
                                   std::string_view second, bool include_adoptive = true);

// Every named relationship of B as seen from A, at most MAXIMUM_RELATIONSHIPS:
// blood relations closest first, then partnerships in the order of A's unions,
// then (only without a blood relation) the affinity relations, those through a
// union not ended first, then the fewest generations.
std::vector<Relationship> relationships_between(const graph::FamilyGraph& graph,
                                                std::string_view first, std::string_view second,
                                                bool include_adoptive = true);
// The same, reusing a workspace's memory.
std::vector<Relationship> relationships_between(Workspace& workspace, std::string_view first,
                                                std::string_view second,
                                                bool include_adoptive = true);

namespace detail {

// The persons among `start` and its ancestors from which a member of `common`
// can be reached going up (a member counts itself).
graph::IdentifierSet ancestors_leading_to(const graph::FamilyGraph& graph, std::string_view start,
                                          const graph::IdentifierSet& common,
                                          bool include_adoptive);
// For each common ancestor reached from `start`, its upward paths (identifiers
// from `start` up to the ancestor), shortest first, at most
// MAXIMUM_PATH_VARIANTS of one length ending at one person being extended.
support::OrderedMap<std::string, std::vector<std::vector<std::string>>> upward_paths(
    const graph::FamilyGraph& graph, std::string_view start, const graph::IdentifierSet& common,
    bool include_adoptive);
// Whether a single-ancestor relation is half: both branch children have another
// known parent (adoptive ones included) and they share none of them.
bool is_half(const graph::FamilyGraph& graph, std::string_view ancestor,
             const std::optional<std::string>& first_child,
             const std::optional<std::string>& second_child);

// The relationship of category CONSANGUINITY that names a blood path, B having
// `gender`.
Relationship blood_relationship(const BloodPath& path, models::Gender gender);

// The partnerships of A and B, in the order of A's unions.
std::vector<Relationship> partnership_relationships(const graph::FamilyGraph& graph,
                                                    std::string_view first,
                                                    std::string_view second);
// Every affinity relation, step-siblings included, already sorted (each blood
// search under it complete).
std::vector<Relationship> affinity_relationships(const graph::FamilyGraph& graph,
                                                 std::string_view first, std::string_view second,
                                                 bool include_adoptive);
// B as a child of a partner of A's parent, once per step-parent.
std::vector<Relationship> step_sibling_relationships(const graph::FamilyGraph& graph,
                                                     std::string_view first,
                                                     std::string_view second);

}  // namespace detail

}  // namespace corvanthel::domain::kinship
