// Where the program keeps its temporary files (spooled uploads and bodies,
// export archives, staged graphs): names for the system's exclusive-create
// calls (mkstemp, mkostemp, mkstemps, mkdtemp), and files without any name
// that no crash can leave behind.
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

// A new empty file of the temporary directory that has no name on disk: made
// with O_TMPFILE, or, where the file system cannot, created under a unique
// name (the prefix) and unlinked at once. Open for reading and writing, mode
// 0600, closed on exec. Its blocks go back to the system when the last
// descriptor on it closes, whatever way the process ends. When the system
// has no descriptor to give (EMFILE, ENFILE), release_descriptors() runs and
// the file is tried once more. -1 on failure (errno tells why).
int open_unnamed_temporary_file(std::string_view prefix);

// A path that opens the file of one of this process's descriptors again
// (/proc/self/fd/N), for libraries that take a path: valid while the
// descriptor stays open, and for this process only.
std::filesystem::path descriptor_path(int descriptor);

}  // namespace corvanthel::support
