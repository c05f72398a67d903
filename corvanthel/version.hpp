// The application's version, shown in the health answer, the index page, the
// API description and the geocoder's User-Agent.
#pragma once

namespace corvanthel {

extern const char* const VERSION;

}  // namespace corvanthel
