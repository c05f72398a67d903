// The root of a tree over HTTP: its reference person, the one the tree opens
// on, or, when none is set, a suggestion (the person with the most known
// ancestors). GET "/root" answers it; PUT "/root" sets or removes the root and
// answers the same way. Nothing here keeps state between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvanthel/api/dependencies.hpp"
#include "corvanthel/api/schemas.hpp"
#include "corvanthel/http/router.hpp"

namespace corvanthel::api::root {

using storage::repository::FamilyRepository;

// The root of a tree, or a suggestion when none is set.
struct RootSchema {
  std::optional<schemas::PersonSummary> root;        // required, may be null
  std::optional<schemas::PersonSummary> suggestion;  // set only without a root
  std::int64_t suggestion_ancestors = 0;             // 0 without a suggestion

  static const http::Record<RootSchema>& record();
};

// The person to make the root, or null to remove the root.
struct RootInput {
  std::optional<std::string> identifier;

  static const http::Record<RootInput>& record();
};

// The root person when the setting names a person that exists; otherwise the
// suggestion, computed afresh from every person and the graph as stored now.
RootSchema root_answer(FamilyRepository& repository, std::string_view base_url);

// Sets the root (null removes it; NotFoundError, with the setting unchanged,
// for an identifier that names nobody), then answers as root_answer.
RootSchema set_root(const RootInput& data, FamilyRepository& repository, std::string_view base_url);

// The router: prefix PROFILE_PREFIX, tag "racine"; GET then PUT "/root". The
// state must outlive it.
http::Router router(const dependencies::ApplicationState& state);

}  // namespace corvanthel::api::root
