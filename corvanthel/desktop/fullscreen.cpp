/*
 * Turns a wanted state into a toggle by comparing it with the last one recorded.
 */
#include "corvanthel/desktop/fullscreen.hpp"

namespace corvanthel::desktop {

bool WindowFullscreen::set_fullscreen(bool is_enabled) {
  if (is_enabled != is_fullscreen_) {
    window_.toggle_fullscreen();
    is_fullscreen_ = is_enabled;
  }
  return is_fullscreen_;
}

}  // namespace corvanthel::desktop
