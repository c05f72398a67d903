// The optional events of a person over HTTP: add an event to a person,
// replace the data of an event, delete an event. Each route converts the
// request into a PersonEvent, which checks itself, and makes one write of the
// repository (one transaction). The events are read on the person page.
//
// An event never moves to another person: a replacement keeps the stored
// person, and answers the event as built from the request (provenance "user"
// even where the store keeps "ai" with its kept GEDCOM text).
//
// Router order: create_event, update_event, delete_event. No state.
#pragma once

#include <string>

#include "corvanthel/api/dependencies.hpp"
#include "corvanthel/api/schemas.hpp"
#include "corvanthel/http/router.hpp"

namespace corvanthel::api::events {

using storage::repository::FamilyRepository;

// The handlers. create_event: the event's own refusal (422) before the check
// that the person exists (404). update_event: an unknown event (404) before
// the event's own refusal.
schemas::EventSchema create_event(const std::string& person_identifier, const schemas::EventInput& data,
                                  FamilyRepository& repository);
schemas::EventSchema update_event(const std::string& identifier, const schemas::EventInput& data,
                                  FamilyRepository& repository);
void delete_event(const std::string& identifier, FamilyRepository& repository);

// The router of the module: PROFILE_PREFIX, tag "events"; the state must
// outlive the routes.
http::Router router(const dependencies::ApplicationState& state);

}  // namespace corvanthel::api::events
