// The application's services for a test that owns them itself: an
// ApplicationState that points at them without owning them (the test keeps
// them alive for as long as its routers).
#pragma once

#include <memory>

#include "corvanthel/api/dependencies.hpp"

namespace corvanthel::testing {

inline api::dependencies::ApplicationState borrowed_state(storage::profiles::ProfileManager* profiles,
                                                          geocoding::Geocoder* geocoder = nullptr) {
  api::dependencies::ApplicationState state;
  state.profiles = std::shared_ptr<storage::profiles::ProfileManager>(std::shared_ptr<void>(), profiles);
  state.geocoder = std::shared_ptr<geocoding::Geocoder>(std::shared_ptr<void>(), geocoder);
  return state;
}

}  // namespace corvanthel::testing
