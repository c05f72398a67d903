// The routes on profiles, the one router of the API not mounted under a
// profile's prefix ("/api/profiles", tag "profiles"), in the order of their
// declaration:
//   GET    /api/profiles                                         list_profiles
//   POST   /api/profiles                                         create_profile
//   PUT    /api/profiles/{profile_identifier}                    update_profile
//   DELETE /api/profiles/{profile_identifier}                    delete_profile
//   POST   /api/profiles/{profile_identifier}/import/gedcom      import_gedcom_file
//   GET    /api/profiles/{profile_identifier}/export/gedcom      export_gedcom_file
//
// Every route is a thin layer over the ProfileManager, which cleans and checks
// names and raises the French errors; the application's error translation
// answers them.
//
// The import takes a GEDCOM file or a ZIP archive of up to
// MAXIMUM_UPLOAD_BYTES in the multipart field "gedcom". The HTTP layer spools
// the body to disk and the part to a temporary file of its own; the import
// reads it from there as a stream, so an upload is never held whole in
// memory. A larger upload is refused by the layer (413) before the route runs.
//
// The export answers the GEDCOM text alone, or a ZIP archive holding it beside
// the profile's media. The archive is written into a temporary file that has
// no name on disk (mode 0600), through the ZIP library's write source over its
// descriptor, and streamed from it; its blocks go back once the answer is done
// with it, sent or not, at once when writing it fails, and with the process
// however it ends, so that no kill leaves an archive behind.
//
// Handlers keep no state and run on any worker thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

#include "corvanthel/api/dependencies.hpp"
#include "corvanthel/api/schemas_profiles.hpp"
#include "corvanthel/http/router.hpp"
#include "corvanthel/storage/files.hpp"

namespace corvanthel::storage::profiles {
struct Profile;
}
namespace corvanthel::exporters::gedcom_export {
struct GedcomExport;
}

namespace corvanthel::api::profiles {

using storage::files::FileStore;
using storage::profiles::ProfileManager;

// The largest upload of the import route: an archive with its photos.
inline constexpr std::uint64_t MAXIMUM_UPLOAD_BYTES = storage::files::MAXIMUM_UPLOAD_BYTES;
// What a multipart body may carry beyond its file part (boundaries, heads).
inline constexpr std::uint64_t MULTIPART_OVERHEAD_BYTES = 64u << 10;
// The upload's name when it comes without one.
inline constexpr std::string_view DEFAULT_UPLOAD_NAME = "import.ged";

enum class ExportFormat { GED, ZIP };

// A profile with the number of its persons and the last change of one.
schemas::ProfileSchema profile_schema(ProfileManager& profiles, const storage::profiles::Profile& profile);

// The stem of an upload's name: its last path component ("/" or "\"
// separated) without the extension, the part from its last dot when that dot
// is neither its first nor its last character. An absent or empty name is
// DEFAULT_UPLOAD_NAME.
std::string fallback_source(std::string_view file_name);

// The Content-Disposition of a download: the ASCII name (every non-ASCII
// character, "?", a double quote, a control character and DEL made "_") and
// the UTF-8 name percent-encoded.
std::string attachment(std::string_view file_name);

// Whether the store holds a file of that name; false for an unsafe or missing
// name, any other failure passes.
bool stored(const FileStore& file_store, const std::string& file_name);

// A time a ZIP entry can carry: within 1980-01-01 00:00:00 and
// 2107-12-31 23:59:58, local time.
std::time_t clamp_zip_time(std::time_t time);

// An export archive that has no name on disk (see
// support::open_unnamed_temporary_file), so that nothing of it outlives the
// process, however it ends. path() opens it again while the object lives
// (this process only); its blocks go back to the system when it is dropped.
class ExportArchive {
 public:
  explicit ExportArchive(int descriptor) : descriptor_(descriptor) {}
  ExportArchive(ExportArchive&& other) noexcept : descriptor_(other.descriptor_) { other.descriptor_ = -1; }
  ExportArchive& operator=(ExportArchive&&) = delete;
  ExportArchive(const ExportArchive&) = delete;
  ExportArchive& operator=(const ExportArchive&) = delete;
  ~ExportArchive();

  std::filesystem::path path() const;

 private:
  int descriptor_ = -1;
};

// Writes the archive of an export into a new unnamed temporary file, mode
// 0600: "<tree_file_name>.ged" first (cut to fit one path component), then
// every media file in order, deflated at zlib's default level. On any failure
// the file goes with the failure (a stored file gone meanwhile is
// support::FileNotFoundError).
ExportArchive write_export_archive(const FileStore& file_store, const std::string& tree_file_name,
                                   const exporters::gedcom_export::GedcomExport& export_result);

http::Router router(const dependencies::ApplicationState& state);

}  // namespace corvanthel::api::profiles
