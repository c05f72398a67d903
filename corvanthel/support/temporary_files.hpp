// Where the program keeps its temporary files (spooled uploads and bodies,
// export archives, staged graphs): names for the system's exclusive-create
// calls (mkstemp, mkostemp, mkstemps, mkdtemp).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace corvanthel::support {

// The system's temporary directory, /tmp when it cannot be told.
std::filesystem::path temporary_directory();

// A name pattern in that directory: the prefix, six X for the system call
// to replace, then the suffix.
std::string temporary_name_pattern(std::string_view prefix, std::string_view suffix = "");

}  // namespace corvanthel::support
