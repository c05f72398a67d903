/*
 * Adds, replaces and deletes the events of persons over HTTP, on routes under the profile prefix.
 * A handler takes an identifier from the path and, except for a deletion, the event data from the
 * body, then passes them with the request's repository to a free function that knows nothing of
 * HTTP. Input becomes a domain event through to_domain, and answers are built back through
 * from_domain.
 */
#include "corvanthel/api/events.hpp"

#include "corvanthel/domain/models.hpp"
#include "corvanthel/storage/repository.hpp"

namespace corvanthel::api::events {

namespace models = domain::models;

schemas::EventSchema create_event(const std::string& person_identifier, const schemas::EventInput& data,
                                  FamilyRepository& repository) {
  // The person comes from the caller and the identifier is generated here, so both are passed
  // beside the input data.
  const models::PersonEvent event = data.to_domain(person_identifier, models::generate_identifier());
  // The answer is built from what add_event returns, not from the local event.
  return schemas::EventSchema::from_domain(repository.add_event(event));
}

schemas::EventSchema update_event(const std::string& identifier, const schemas::EventInput& data,
                                  FamilyRepository& repository) {
  // The path of an update names only the event, so its person has to be read from the stored one
  // before the new event can be built.
  const models::PersonEvent stored = repository.get_event(identifier);
  // Only the person is carried over from the stored event: this is a replacement, not a merge with
  // the old values.
  const models::PersonEvent event = data.to_domain(stored.person_identifier(), identifier);
  repository.update_event(event);
  return schemas::EventSchema::from_domain(event);
}

void delete_event(const std::string& identifier, FamilyRepository& repository) {
  repository.remove_event(identifier);
}

http::Router router(const dependencies::ApplicationState& state) {
  http::Router result(std::string(dependencies::PROFILE_PREFIX), {"events"});
  // Each of the three handlers takes a repository from its context, so the routes share this
  // declaration.
  const dependencies::Needs store{.repository = true};

  result
      .add({.method = "POST",
            .path = "/persons/{person_identifier}/events",
            .name = "create_event",
            .description = "Add an event to a person.",
            .parameters = {http::Parameter::path("person_identifier")},
            .handler =
                [](http::RequestContext& context) {
                  // The status is given twice, here for the response and in answer() below for the
                  // declared route; change both together.
                  return http::json_response(create_event(context.text("person_identifier"),
                                                          context.body<schemas::EventInput>(),
                                                          dependencies::repository(context)),
                                             201);
                },
            .dependencies = dependencies::profile_route_dependencies(state, store)})
      .body<schemas::EventInput>()
      .answer<schemas::EventSchema>(201);

  result
      .add({.method = "PUT",
            .path = "/events/{identifier}",
            .name = "update_event",
            .description = "Replace the data of an event.",
            .parameters = {http::Parameter::path("identifier")},
            .handler =
                [](http::RequestContext& context) {
                  return http::json_response(update_event(context.text("identifier"),
                                                          context.body<schemas::EventInput>(),
                                                          dependencies::repository(context)));
                },
            .dependencies = dependencies::profile_route_dependencies(state, store)})
      .body<schemas::EventInput>()
      .answer<schemas::EventSchema>();

  result
      .add({.method = "DELETE",
            .path = "/events/{identifier}",
            .name = "delete_event",
            .description = "Delete an event.",
            .parameters = {http::Parameter::path("identifier")},
            .handler =
                [](http::RequestContext& context) {
                  // The removal runs before the response is built, so an exception from it means
                  // no 204 is returned.
                  delete_event(context.text("identifier"), dependencies::repository(context));
                  return http::Response::empty(204);
                },
            .dependencies = dependencies::profile_route_dependencies(state, store)})
      .answer_without_body(204, "Successful Response");

  return result;
}

}  // namespace corvanthel::api::events
