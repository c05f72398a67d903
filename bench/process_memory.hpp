// The process's own memory figures, read from /proc/self/status.
#pragma once

#include <fstream>
#include <string>

namespace corvanthel::bench {

// A line of /proc/self/status in MB: "VmHWM:" the peak resident size so
// far, "VmRSS:" the resident size now, "RssAnon:" and "RssFile:" its heap
// and mapped-file parts.
inline double status_megabytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size())) / 1024.0;
  }
  return 0;
}

}  // namespace corvanthel::bench
