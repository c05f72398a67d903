// The current day of the machine's local calendar, for the domain functions
// whose reference day defaults to "today". Reads the clock and the time zone
// each call; thread-safe (localtime_r).
#pragma once

#include <chrono>

namespace corvanthel::support {

std::chrono::year_month_day local_today();

}  // namespace corvanthel::support
