/*
 * Supplies the window icon's path and, under Wayland on Linux, a default Qt platform list that
 * falls back to xcb.
 */
#include "corvanthel/desktop/window_settings.hpp"

#include <cstdlib>

#include "corvanthel/application.hpp"
#include "corvanthel/support/environment.hpp"

namespace corvanthel::desktop {

const std::filesystem::path& window_icon() {
  // Built on the first call and kept, so the returned reference outlives the call.
  static const std::filesystem::path icon = application::static_directory() / "images" / "corvel.svg";
  return icon;
}

void prepare_window_environment(HostSystem system) {
  if (system != HostSystem::LINUX) return;
  if (!support::is_set_and_not_empty("WAYLAND_DISPLAY")) return;
  ::setenv("QT_QPA_PLATFORM", "wayland;xcb", /*overwrite=*/0);
}

}  // namespace corvanthel::desktop
