// The edges of one tree's family graph over HTTP: attaching, retyping and
// detaching a parent, creating, replacing and deleting a union, and naming
// every kinship between two persons.
//
// The routes check no genealogical rule themselves: the domain records refuse
// malformed values when built, the repository checks existence and the graph
// rules; the routes fix the order of those steps, and so which refusal comes
// first. Every route makes at most one write. The parent-link routes answer
// the child's page, read after the write; the union routes the union as built
// from the request (its provenance "user" even where the store keeps "ai").
//
// The kinship answer reads as one state of the database
// (FamilyRepository::read_snapshot, without holding the lock), so the
// persons a relationship names are always there to be shown.
//
// Router order: add_parent, update_parent, remove_parent, create_union,
// update_union, delete_union, read_kinship. Nothing here keeps state.
#pragma once

#include <string>
#include <string_view>

#include "corvanthel/api/dependencies.hpp"
#include "corvanthel/api/schemas.hpp"
#include "corvanthel/domain/models.hpp"
#include "corvanthel/http/router.hpp"

namespace corvanthel::api::family {

using storage::repository::FamilyRepository;

// The union a request describes under `identifier`: start, then end
// converted, then the Union built (identifiers, distinct partners, end not
// before start); provenance user, no kept lines.
domain::models::Union union_from_input(const schemas::UnionInput& data, const std::string& identifier);

// Every relationship of `second` (B) as seen from `first` (A), with the
// persons they name. NotFoundError for an unknown person, `first` looked up
// first.
schemas::KinshipResponse build_kinship(FamilyRepository& repository, const std::string& first,
                                       const std::string& second, bool include_adoptive,
                                       std::string_view base_url);

// The handlers.
schemas::PersonDetail add_parent(const std::string& child_identifier, const schemas::ParentLinkInput& data,
                                 FamilyRepository& repository, std::string_view base_url);
schemas::PersonDetail update_parent(const std::string& child_identifier, const std::string& parent_identifier,
                                    const schemas::ParentLinkChange& data, FamilyRepository& repository,
                                    std::string_view base_url);
schemas::PersonDetail remove_parent(const std::string& child_identifier, const std::string& parent_identifier,
                                    FamilyRepository& repository, std::string_view base_url);
schemas::UnionSchema create_union(const schemas::UnionInput& data, FamilyRepository& repository);
schemas::UnionSchema update_union(const std::string& identifier, const schemas::UnionInput& data,
                                  FamilyRepository& repository);
void delete_union(const std::string& identifier, FamilyRepository& repository);

// The router of the module: PROFILE_PREFIX, tag "family"; the state must
// outlive the routes.
http::Router router(const dependencies::ApplicationState& state);

}  // namespace corvanthel::api::family
