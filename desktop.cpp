// Entry point of the desktop program.
#include <iostream>

#include "corvanthel/version.hpp"

int main() {
  std::cout << "Corvanthel " << corvanthel::VERSION << '\n';
  return 0;
}
