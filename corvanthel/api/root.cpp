/*
 * Answers who the reference person of a tree is and changes that setting. root_answer builds the
 * answer for both routes: GET calls it directly, while set_root hands it to
 * persons::answer_after_write together with a read made beforehand and the write itself. An answer
 * carries a root or a suggestion, never both, and may carry neither.
 */
#include "corvanthel/api/root.hpp"

#include <utility>
#include <vector>

#include "corvanthel/api/persons.hpp"
#include "corvanthel/domain/graph.hpp"
#include "corvanthel/domain/root.hpp"
#include "corvanthel/storage/repository.hpp"

namespace corvanthel::api::root {

const http::Record<RootSchema>& RootSchema::record() {
  static const http::Record<RootSchema> table{
      "RootSchema",
      "The root of a tree, or a suggestion when none is set.",
      {http::field("root", &RootSchema::root),
       http::field("suggestion", &RootSchema::suggestion, {.required = false}),
       http::field("suggestion_ancestors", &RootSchema::suggestion_ancestors, {.required = false})}};
  return table;
}

// The key may be left out. The identifier then stays empty, which set_root treats like an explicit
// null, so the body {} removes the root.
const http::Record<RootInput>& RootInput::record() {
  static const http::Record<RootInput> table{
      "RootInput",
      "The person to make the root, or null to remove the root.",
      {http::field("identifier", &RootInput::identifier,
                   {.required = false, .pattern = &schemas::identifier_pattern()})}};
  return table;
}

// The cost depends on the case: with a root one person is read, without one every person and the
// whole graph are loaded.
RootSchema root_answer(FamilyRepository& repository, std::string_view base_url) {
  RootSchema answer;
  if (const std::optional<std::string> identifier = repository.root_identifier()) {
    answer.root = schemas::PersonSummary::from_domain(repository.get_person(*identifier), base_url);
    // Leaving here keeps the suggestion null and its ancestor count 0, and spares the full load
    // below.
    return answer;
  }
  const std::vector<domain::models::Person> persons = repository.all_persons();
  const domain::graph::FamilyGraph graph = repository.load_graph();
  // The pair holds the suggested person and the number of that person's ancestors. When there is
  // no suggestion, the answer keeps its defaults: two nulls and 0.
  if (auto suggested = domain::root::suggest_root(persons, graph)) {
    answer.suggestion = schemas::PersonSummary::from_domain(suggested->first, base_url);
    answer.suggestion_ancestors = suggested->second;
  }
  return answer;
}

// The three lambdas capture by reference, so they may only run during this call. Their order in
// the argument list is: read ahead, write, build the answer.
RootSchema set_root(const RootInput& data, FamilyRepository& repository, std::string_view base_url) {
  // What the answer reads, read before the write; a row that cannot be read
  // has the answer built inside the write, which its failure rolls back.
  return persons::answer_after_write<RootSchema>(
      [&] {
        // Held to the end of the lambda, so the persons and the graph read in the second branch
        // belong together.
        const auto snapshot = repository.read_snapshot();
        if (data.identifier) {
          // The result is dropped; the call is made to find out whether the person that
          // root_answer will need can be read.
          repository.get_person(*data.identifier);
        } else {
          // Removing the root makes root_answer work out a suggestion, which needs all persons and
          // the graph, so these are read ahead instead of one person.
          repository.shared_persons();
          repository.shared_graph();
        }
      },
      [&](const std::function<void()>& before_commit) { repository.set_root(data.identifier, before_commit); },
      [&] { return root_answer(repository, base_url); });
}

// Both routes have the same path and differ by method. Each asks for the repository and the base
// URL, which its handler then takes from the context.
http::Router router(const dependencies::ApplicationState& state) {
  http::Router result(std::string(dependencies::PROFILE_PREFIX), {"racine"});
  result
      .add({.method = "GET",
            .path = "/root",
            .name = "get_root",
            .description = "The root person of the tree, or a suggestion when none is set.",
            .handler =
                [](http::RequestContext& context) {
                  return http::json_response(
                      root_answer(dependencies::repository(context), dependencies::base_url(context)));
                },
            .dependencies =
                dependencies::profile_route_dependencies(state, {.repository = true, .base_url = true})})
      .answer<RootSchema>();
  // The answer type is the one of GET, so a client that removes the root receives the new
  // suggestion without a second request.
  result
      .add({.method = "PUT",
            .path = "/root",
            .name = "set_root",
            .description = "Make a person the root of the tree, or remove the root with null.",
            .handler =
                [](http::RequestContext& context) {
                  return http::json_response(set_root(context.body<RootInput>(),
                                                      dependencies::repository(context),
                                                      dependencies::base_url(context)));
                },
            .dependencies =
                dependencies::profile_route_dependencies(state, {.repository = true, .base_url = true})})
      .body<RootInput>()
      .answer<RootSchema>();
  return result;
}

}  // namespace corvanthel::api::root
