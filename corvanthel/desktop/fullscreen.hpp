// The fullscreen interface between the page and the native window: the one
// toggle the window gives, and the state the page asks for through
// set_fullscreen (the Qt web engine refuses the page's own fullscreen
// request). Holds no Qt type and needs nothing of the application.
#pragma once

namespace corvanthel::desktop {

// What the fullscreen bridge needs of the native window: its one toggle.
class FullscreenWindow {
 public:
  virtual ~FullscreenWindow() = default;
  virtual void toggle_fullscreen() = 0;
};

// The window's fullscreen state as last asked through set_fullscreen, the one
// method the page's script can call. Asking for the state the window already
// has changes nothing; a failing toggle leaves the state as it was.
class WindowFullscreen {
 public:
  explicit WindowFullscreen(FullscreenWindow& window) : window_(window) {}
  bool set_fullscreen(bool is_enabled);
  bool is_fullscreen() const { return is_fullscreen_; }

 private:
  FullscreenWindow& window_;
  bool is_fullscreen_ = false;
};

}  // namespace corvanthel::desktop
