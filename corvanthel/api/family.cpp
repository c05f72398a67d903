/*
 * Serves the changes to parent links and unions, and the kinship answer, by turning request data
 * into domain records and handing them to the repository. The three parent-link handlers go
 * through persons::answer_after_write, giving it a page check, a write and a page build as
 * separate callables. The union handlers call the repository directly and convert what it returns.
 * build_kinship writes nothing: it loads the persons named by the relationships, then renders the
 * relationships with them. router binds these functions to their paths, with handlers that take
 * what they need from the request context.
 */
#include "corvanthel/api/family.hpp"

#include <set>

#include "corvanthel/api/persons.hpp"
#include "corvanthel/domain/graph.hpp"
#include "corvanthel/domain/kinship.hpp"
#include "corvanthel/storage/repository.hpp"

namespace corvanthel::api::family {

namespace models = domain::models;
namespace kinship = domain::kinship;

// The identifier comes from the argument and not from data, so one conversion serves both callers:
// create_union passes a generated identifier, update_union the one in the path.
models::Union union_from_input(const schemas::UnionInput& data, const std::string& identifier) {
  // Both events are converted before the Union is built, so a refusal by start surfaces before one
  // by end, and either of them before a refusal by the Union itself.
  models::LifeEvent start = data.start.to_domain();
  models::LifeEvent end = data.end.to_domain();
  // Designated initializers must follow the declaration order of UnionFields, or this does not
  // compile. A field not named here keeps its default.
  return models::Union(models::UnionFields{.first_partner_identifier = data.first_partner_identifier,
                                           .second_partner_identifier = data.second_partner_identifier,
                                           .identifier = identifier,
                                           .kind = data.kind,
                                           .start = std::move(start),
                                           .end = std::move(end),
                                           .end_reason = data.end_reason});
}

// Works in two passes: the first gathers the identifiers the relationships mention, so that one
// get_persons call loads them all; the second builds the answer from that map. When no
// relationship is found, the answer still carries both summaries, with an empty list.
schemas::KinshipResponse build_kinship(FamilyRepository& repository, const std::string& first,
                                       const std::string& second, bool include_adoptive,
                                       std::string_view base_url) {
  // Nothing reads this variable again; what counts is that it lives until the function returns. It
  // has to be taken before the first read, and dropping it or narrowing its scope would let a
  // write fall between the reads below.
  const auto snapshot = repository.read_snapshot();
  // Both persons are read before the graph is used, so an unknown identifier is refused here and
  // never reaches relationships_between.
  const models::Person first_person = repository.get_person(first);
  const models::Person second_person = repository.get_person(second);
  // Holding the shared pointer keeps the graph alive while relationships_between works on a plain
  // reference to it.
  const std::shared_ptr<const domain::graph::FamilyGraph> graph = repository.shared_graph();
  const std::vector<kinship::Relationship> relationships =
      kinship::relationships_between(*graph, first, second, include_adoptive);

  // A set, because several relationships can name the same person. With common ancestors {G1, G2}
  // in one relationship and {G1} in another, two identifiers are asked for, not three.
  std::set<std::string> involved;
  for (const kinship::Relationship& relationship : relationships) {
    for (const std::string& ancestor : relationship.common_ancestors) {
      if (!ancestor.empty()) involved.insert(ancestor);
    }
    // An absent value and an empty one are treated alike: neither adds a person to load. The
    // presence test must come first, as the second test dereferences the optional.
    if (relationship.through_identifier && !relationship.through_identifier->empty()) {
      involved.insert(*relationship.through_identifier);
    }
  }
  schemas::PersonsByIdentifier persons;
  for (models::Person& person : repository.get_persons(std::vector<std::string>(involved.begin(), involved.end()))) {
    // The key is copied out first, because the next line moves the whole person, identifier
    // included.
    std::string key = person.identifier;
    persons.emplace(std::move(key), std::move(person));
  }

  schemas::KinshipResponse response;
  response.first = schemas::PersonSummary::from_domain(first_person, base_url);
  response.second = schemas::PersonSummary::from_domain(second_person, base_url);
  response.relationships.reserve(relationships.size());
  for (const kinship::Relationship& relationship : relationships) {
    // The map must be complete by now, since it is what from_domain is given to resolve the
    // persons of a relationship. The order of relationships_between is kept.
    response.relationships.push_back(schemas::RelationshipSchema::from_domain(relationship, persons, base_url));
  }
  return response;
}

// The link is built before answer_after_write is called, so a value refused by ParentLink stops
// the request before the page check and the write. The callables capture link and the parameters
// by reference, so they must not be kept beyond this call. The write has to pass before_commit on,
// or the step answer_after_write supplies would never reach the repository.
schemas::PersonDetail add_parent(const std::string& child_identifier, const schemas::ParentLinkInput& data,
                                 FamilyRepository& repository, std::string_view base_url) {
  const models::ParentLink link(data.parent_identifier, child_identifier, data.kind);
  return persons::answer_after_write<schemas::PersonDetail>(
      [&] { persons::require_readable_page(repository, child_identifier); },
      [&](const std::function<void()>& before_commit) { repository.add_parent_link(link, before_commit); },
      [&] { return persons::build_person_detail(repository, child_identifier, base_url); });
}

// Both ends of the link come from the path and only the kind from the body, so this route cannot
// move a link to another parent or child.
schemas::PersonDetail update_parent(const std::string& child_identifier, const std::string& parent_identifier,
                                    const schemas::ParentLinkChange& data, FamilyRepository& repository,
                                    std::string_view base_url) {
  const models::ParentLink link(parent_identifier, child_identifier, data.kind);
  return persons::answer_after_write<schemas::PersonDetail>(
      [&] { persons::require_readable_page(repository, child_identifier); },
      [&](const std::function<void()>& before_commit) { repository.update_parent_link(link, before_commit); },
      [&] { return persons::build_person_detail(repository, child_identifier, base_url); });
}

// No ParentLink is built here, so no record checks the two identifiers first: they go to the
// repository as received.
schemas::PersonDetail remove_parent(const std::string& child_identifier, const std::string& parent_identifier,
                                    FamilyRepository& repository, std::string_view base_url) {
  return persons::answer_after_write<schemas::PersonDetail>(
      [&] { persons::require_readable_page(repository, child_identifier); },
      [&](const std::function<void()>& before_commit) {
        // The parent comes first here, but second in this function's own parameters. Both are
        // strings, so a swap would still compile: removing parent P from child C is
        // remove_parent("C", "P"), then remove_parent_link("P", "C").
        repository.remove_parent_link(parent_identifier, child_identifier, before_commit);
      },
      [&] { return persons::build_person_detail(repository, child_identifier, base_url); });
}

// A new identifier is generated at each call, so a repeated request reaches the repository as
// another union and is not matched with the earlier one.
schemas::UnionSchema create_union(const schemas::UnionInput& data, FamilyRepository& repository) {
  return schemas::UnionSchema::from_domain(
      repository.add_union(union_from_input(data, models::generate_identifier())));
}

schemas::UnionSchema update_union(const std::string& identifier, const schemas::UnionInput& data,
                                  FamilyRepository& repository) {
  // The result is dropped on purpose: the call is there to refuse an unknown union before the
  // request data is converted. Without it, an unknown identifier sent with an end before its start
  // would be answered with the refusal of the dates.
  repository.get_union(identifier);
  return schemas::UnionSchema::from_domain(repository.update_union(union_from_input(data, identifier)));
}

void delete_union(const std::string& identifier, FamilyRepository& repository) {
  repository.remove_union(identifier);
}

// The handlers capture nothing; state is passed only to the dependencies of the routes, and each
// handler gets its repository from the context.
http::Router router(const dependencies::ApplicationState& state) {
  using dependencies::Needs;
  http::Router result(std::string(dependencies::PROFILE_PREFIX), {"family"});
  // A handler that calls dependencies::base_url must be registered with page. The union routes
  // answer without that address, so store is enough for them.
  const Needs page{.repository = true, .base_url = true};
  const Needs store{.repository = true};

  result
      .add({.method = "POST",
            .path = "/persons/{child_identifier}/parents",
            .name = "add_parent",
            .description = "Attach a parent to a child (refused if it creates a cycle).",
            .parameters = {http::Parameter::path("child_identifier")},
            .handler =
                [](http::RequestContext& context) {
                  // The status is written twice, here for the response and in answer below for the
                  // declared one; change both together.
                  return http::json_response(add_parent(context.text("child_identifier"),
                                                        context.body<schemas::ParentLinkInput>(),
                                                        dependencies::repository(context),
                                                        dependencies::base_url(context)),
                                             201);
                },
            .dependencies = dependencies::profile_route_dependencies(state, page)})
      .body<schemas::ParentLinkInput>()
      .answer<schemas::PersonDetail>(201);

  result
      .add({.method = "PUT",
            .path = "/persons/{child_identifier}/parents/{parent_identifier}",
            .name = "update_parent",
            .description = "Change the kind of a parent link (biological, adoptive, foster, guardian).",
            .parameters = {http::Parameter::path("child_identifier"), http::Parameter::path("parent_identifier")},
            .handler =
                [](http::RequestContext& context) {
                  // The names read from the context must match both the placeholders in the path
                  // and the declared parameters.
                  return http::json_response(update_parent(context.text("child_identifier"),
                                                           context.text("parent_identifier"),
                                                           context.body<schemas::ParentLinkChange>(),
                                                           dependencies::repository(context),
                                                           dependencies::base_url(context)));
                },
            .dependencies = dependencies::profile_route_dependencies(state, page)})
      .body<schemas::ParentLinkChange>()
      .answer<schemas::PersonDetail>();

  result
      .add({.method = "DELETE",
            .path = "/persons/{child_identifier}/parents/{parent_identifier}",
            .name = "remove_parent",
            .description = "Detach a parent from a child.",
            .parameters = {http::Parameter::path("child_identifier"), http::Parameter::path("parent_identifier")},
            .handler =
                [](http::RequestContext& context) {
                  return http::json_response(remove_parent(context.text("child_identifier"),
                                                           context.text("parent_identifier"),
                                                           dependencies::repository(context),
                                                           dependencies::base_url(context)));
                },
            .dependencies = dependencies::profile_route_dependencies(state, page)})
      .answer<schemas::PersonDetail>();

  result
      .add({.method = "POST",
            .path = "/unions",
            .name = "create_union",
            .description = "Create a union between two persons.",
            .handler =
                [](http::RequestContext& context) {
                  return http::json_response(
                      create_union(context.body<schemas::UnionInput>(), dependencies::repository(context)), 201);
                },
            .dependencies = dependencies::profile_route_dependencies(state, store)})
      .body<schemas::UnionInput>()
      .answer<schemas::UnionSchema>(201);

  result
      .add({.method = "PUT",
            .path = "/unions/{identifier}",
            .name = "update_union",
            .description = "Replace the data of a union (divorce, dates, places...).",
            .parameters = {http::Parameter::path("identifier")},
            .handler =
                [](http::RequestContext& context) {
                  return http::json_response(update_union(context.text("identifier"),
                                                          context.body<schemas::UnionInput>(),
                                                          dependencies::repository(context)));
                },
            .dependencies = dependencies::profile_route_dependencies(state, store)})
      .body<schemas::UnionInput>()
      .answer<schemas::UnionSchema>();

  result
      .add({.method = "DELETE",
            .path = "/unions/{identifier}",
            .name = "delete_union",
            .description = "Delete a union.",
            .parameters = {http::Parameter::path("identifier")},
            .handler =
                [](http::RequestContext& context) {
                  // The 204 is built only once the removal has returned; an exception from the
                  // repository leaves the handler before it.
                  delete_union(context.text("identifier"), dependencies::repository(context));
                  return http::Response::empty(204);
                },
            .dependencies = dependencies::profile_route_dependencies(state, store)})
      .answer_without_body(204, "Successful Response");

  // Leaving out include_adoptive counts as true, the default given as the last argument, so a
  // caller must send false to leave adoptive links out.
  result
      .add({.method = "GET",
            .path = "/kinship",
            .name = "read_kinship",
            .description = "Name every relationship of ``second`` as seen from ``first``.",
            .parameters = {http::Parameter::query("first", http::ParameterType::Text,
                                                  {.description = "Point de vue (A)"}),
                           http::Parameter::query("second", http::ParameterType::Text,
                                                  {.description = "Personne nommée (B)"}),
                           http::Parameter::query("include_adoptive", http::ParameterType::Boolean,
                                                  {.required = false}, true)},
            .handler =
                [](http::RequestContext& context) {
                  // The order of the two persons decides the answer: with a child as first and
                  // their mother as second, the mother is named; swapped, the child is.
                  return http::json_response(build_kinship(dependencies::repository(context), context.text("first"),
                                                           context.text("second"),
                                                           context.boolean("include_adoptive"),
                                                           dependencies::base_url(context)));
                },
            .dependencies = dependencies::profile_route_dependencies(state, page)})
      .answer<schemas::KinshipResponse>();

  return result;
}

}  // namespace corvanthel::api::family
