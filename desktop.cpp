// Entry point of the desktop program: the launcher with the native window.
#include "corvanthel/desktop.hpp"
#include "corvanthel/window/window.hpp"

int main(int argc, char** argv) { return corvanthel::desktop::run(argc, argv, corvanthel::window::open_window); }
