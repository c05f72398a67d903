/*
 * Serves the profile requests: the handlers take their ProfileManager from the request context, do
 * the work on it and build the HTTP answer, and router() binds them to their paths. Import and
 * export run inside while_profile_exists, which looks the profile up again once the work ends. A
 * zip export takes a hold on the store, reads the rows, then lets write_archive queue the entries
 * in an ArchiveWriter. Bytes move at close(): libzip pulls each media file through stored_source
 * and pushes the archive out through descriptor_output. Both ends share one descriptor, owned by
 * an ExportArchive that the answer keeps alive until it is finished with.
 */
#include "corvanthel/api/profiles.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "corvanthel/exporters/gedcom_export.hpp"
#include "corvanthel/importers/gedcom_archive.hpp"
#include "corvanthel/storage/files.hpp"
#include "corvanthel/storage/profiles.hpp"
#include "corvanthel/storage/repository.hpp"
#include "corvanthel/support/errors.hpp"
#include "corvanthel/support/file_descriptors.hpp"
#include "corvanthel/support/parallel.hpp"
#include "corvanthel/support/temporary_files.hpp"

namespace corvanthel::api::profiles {
namespace fs = std::filesystem;
namespace gedcom_export = exporters::gedcom_export;
using schemas::ImportReportSchema;
using schemas::ProfileInput;
using schemas::ProfileSchema;

namespace {

// ---- the temporary archive -------------------------------------------------

// The output of libzip over a descriptor: the archive is written into the
// unnamed file itself, never under a name of its own beside it.
struct DescriptorOutput {
  // Borrowed: the ExportArchive made in write_export_archive closes it, and nothing here does.
  int descriptor = -1;
  // Set at commit, so that a status request made before it is answered as for a file that does not
  // exist yet.
  bool written = false;
  zip_error_t error{};
};

// Keeps errno beside the libzip code, so it has to be called straight after the failed system
// call. The -1 it returns is what the callback hands back to libzip.
zip_int64_t fail_output(DescriptorOutput& output, int code) {
  zip_error_set(&output.error, code, errno);
  return -1;
}

// libzip drives the output through this one function, and the meaning of data and length changes
// with the command: a buffer to write, a seek request or a structure to fill. A negative result
// makes libzip ask for the details with ZIP_SOURCE_ERROR.
zip_int64_t descriptor_output(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto& output = *static_cast<DescriptorOutput*>(state);
  switch (command) {
    case ZIP_SOURCE_STAT: {
      // libzip asks for the status before it opens the target, and takes ZIP_ER_READ with ENOENT
      // to mean that there is no such file. With ZIP_CREATE that starts an empty archive; another
      // pair of codes would make the opening fail.
      if (!output.written) {
        // A new archive: nothing to read from it first.
        zip_error_set(&output.error, ZIP_ER_READ, ENOENT);
        return -1;
      }
      // After the commit an initialised structure with no field marked valid is enough: it says
      // that the archive exists and claims no size or time.
      auto* stat = static_cast<zip_stat_t*>(data);
      zip_stat_init(stat);
      return sizeof(zip_stat_t);
    }
    // ZIP_SOURCE_FREE releases nothing here, unlike in stored_source: the state is a member of
    // ArchiveWriter and goes with it.
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
    case ZIP_SOURCE_COMMIT_WRITE:
      if (command == ZIP_SOURCE_COMMIT_WRITE) output.written = true;
      return 0;
    case ZIP_SOURCE_READ:
    case ZIP_SOURCE_SEEK:
    case ZIP_SOURCE_TELL:
      // Nothing is ever read back from the new archive.
      return 0;
    // The file has no name to replace or unlink, so starting, rolling back and removing all come
    // down to emptying it. The seek is needed as well: ftruncate leaves the offset where it was,
    // and the next write would otherwise start after a hole.
    case ZIP_SOURCE_BEGIN_WRITE:
    case ZIP_SOURCE_ROLLBACK_WRITE:
    case ZIP_SOURCE_REMOVE:
      if (::ftruncate(output.descriptor, 0) != 0 || ::lseek(output.descriptor, 0, SEEK_SET) != 0)
        return fail_output(output, ZIP_ER_WRITE);
      return 0;
    case ZIP_SOURCE_WRITE: {
      const char* bytes = static_cast<const char*>(data);
      zip_uint64_t left = length;
      // write() may take less than it is given: of 100 bytes it may take 60, and the loop then
      // goes on from byte 60 with 40 left. An interrupted call is repeated and the rest fail, so
      // libzip is told either the full length or an error.
      while (left > 0) {
        const ssize_t done = ::write(output.descriptor, bytes, left);
        if (done < 0) {
          if (errno == EINTR) continue;
          return fail_output(output, ZIP_ER_WRITE);
        }
        bytes += done;
        left -= static_cast<zip_uint64_t>(done);
      }
      return static_cast<zip_int64_t>(length);
    }
    case ZIP_SOURCE_SEEK_WRITE: {
      // The macro checks that length covers the argument structure and records the error itself
      // when it does not, hence the plain -1. libzip seeks back to complete an entry's header once
      // its sizes and checksum are known.
      auto* seek = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, length, &output.error);
      if (seek == nullptr) return -1;
      if (::lseek(output.descriptor, seek->offset, seek->whence) < 0) return fail_output(output, ZIP_ER_SEEK);
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE: {
      // Moving by 0 from the current place reads the offset without changing it; libzip records
      // the positions of the entries from it.
      const off_t position = ::lseek(output.descriptor, 0, SEEK_CUR);
      if (position < 0) return fail_output(output, ZIP_ER_TELL);
      return position;
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&output.error, data, length);
    case ZIP_SOURCE_SUPPORTS:
      // The list must end with -1, and a command handled above but left out of it would count as
      // unsupported. The write commands are what lets libzip use this source as a target.
      return zip_source_make_command_bitmap(
          ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
          ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE,
          ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE,
          ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&output.error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Turns a local calendar date into a time. tm counts years from 1900 and months from 0, so 1980
// and January become 80 and 0; the -1 for tm_isdst lets mktime work out whether summer time
// applies on that date.
std::time_t local_time(int year, int month, int day, int hour, int minute, int second) {
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  parts.tm_isdst = -1;
  return std::mktime(&parts);
}

// The source of a media entry: the stored file is opened through the store
// when the writer reads it (FileStore::open finds it under whatever name it
// has then) and closed once read, so that one descriptor at a time is used.
struct StoredSource {
  // Not owned: the store must outlive the ArchiveWriter, since the file is opened through it as
  // late as close().
  const FileStore* store = nullptr;
  std::string file_name;
  std::uint64_t size = 0;
  // Filled between ZIP_SOURCE_OPEN and ZIP_SOURCE_CLOSE, empty otherwise.
  std::optional<storage::files::StoredFileInput> input;
  zip_error_t error{};
};

// Reads one stored file for libzip. The calls into the store can throw, and an exception must not
// travel through libzip's C frames, so each one is turned into an error code in the state and a
// result of -1.
zip_int64_t stored_source(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto& source = *static_cast<StoredSource*>(state);
  try {
    switch (command) {
      case ZIP_SOURCE_OPEN:
        // A file deleted since it was queued is noticed here, while close() is running, and ends
        // in the FileNotFoundError branch below.
        source.input.emplace(source.store->open(source.file_name));
        return 0;
      case ZIP_SOURCE_READ:
        return static_cast<zip_int64_t>(source.input->read(static_cast<char*>(data), length));
      case ZIP_SOURCE_CLOSE:
        source.input.reset();
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* stat = static_cast<zip_stat_t*>(data);
        zip_stat_init(stat);
        stat->size = source.size;
        // libzip ignores a field whose flag is not set; the size is the one thing promised here,
        // as measured when the entry was queued.
        stat->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&source.error, data, length);
      // libzip calls this when it lets go of the source, so it is the one place that deletes a
      // state libzip has accepted. Nothing may touch source after the delete.
      case ZIP_SOURCE_FREE:
        zip_error_fini(&source.error);
        delete &source;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
      default:
        zip_error_set(&source.error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  } catch (const support::FileNotFoundError&) {
    zip_error_set(&source.error, ZIP_ER_NOENT, ENOENT);
  } catch (const std::system_error& error) {
    // The system's error number is kept, and ZIP_ER_OPEN and ZIP_ER_READ are codes that libzip
    // pairs with one. That is how ArchiveWriter::fail can throw the same error again as a
    // std::system_error.
    zip_error_set(&source.error, command == ZIP_SOURCE_OPEN ? ZIP_ER_OPEN : ZIP_ER_READ, error.code().value());
  } catch (...) {
    zip_error_set(&source.error, ZIP_ER_MEMORY, 0);
  }
  return -1;
}

// The archive being written; discarded (its own temporary output removed)
// unless closed.
class ArchiveWriter {
 public:
  // Opens an empty archive over the descriptor. A constructor that throws gets no destructor call,
  // so the failure path releases both error structures itself.
  explicit ArchiveWriter(int descriptor) {
    output_.descriptor = descriptor;
    zip_error_init(&output_.error);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_function_create(descriptor_output, &output_, &error);
    if (source != nullptr) {
      archive_ = zip_open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, &error);
      // zip_open_from_source takes the source over only when it succeeds; after a failure it is
      // still ours to free.
      if (archive_ == nullptr) zip_source_free(source);
    }
    if (archive_ == nullptr) {
      // Copied before zip_error_fini, because the text may belong to the error structure.
      const std::string message = zip_error_strerror(&error);
      zip_error_fini(&error);
      zip_error_fini(&output_.error);
      throw std::runtime_error("the export archive cannot be opened: " + message);
    }
    zip_error_fini(&error);
  }
  // The discard comes first: letting go of the archive can still call descriptor_output, which
  // works on output_.
  ~ArchiveWriter() {
    if (archive_ != nullptr) zip_discard(archive_);
    zip_error_fini(&output_.error);
  }
  // libzip holds the address of output_, and a copy would discard the same archive a second time.
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  // The bytes must stay alive until close().
  void add_bytes(const std::string& name, std::string_view bytes, std::time_t time) {
    // The last argument, 0, tells libzip not to free the buffer. It keeps the pointer and reads
    // from it at close().
    zip_source_t* source = zip_source_buffer(archive_, bytes.data(), bytes.size(), 0);
    if (source == nullptr) fail("an entry cannot be made");
    add(name, source, time);
  }
  void add_stored(const std::string& name, const FileStore& store, const std::string& file_name,
                  std::uint64_t size, std::time_t time) {
    // Allocated by hand because its life is tied to libzip: once zip_source_function succeeds,
    // stored_source deletes it on ZIP_SOURCE_FREE. Until then it belongs to this method, which is
    // why the failure branch deletes it.
    auto* state = new StoredSource{.store = &store, .file_name = file_name, .size = size};
    zip_error_init(&state->error);
    zip_source_t* source = zip_source_function(archive_, stored_source, state);
    if (source == nullptr) {
      zip_error_fini(&state->error);
      delete state;
      fail("a stored file cannot be added");
    }
    add(name, source, time);
  }
  // False when writing failed; the archive is discarded then.
  bool close() {
    // The entries are read, deflated and written here, so most failures of a stored file or of the
    // disk show up at this call. Success frees the archive, hence the null. After a failure the
    // pointer is kept: fail() reads the error from it and the destructor discards it.
    if (zip_close(archive_) == 0) {
      archive_ = nullptr;
      return true;
    }
    return false;
  }
  // The failure of the archive as the exception it is: the system's error
  // when libzip met one (std::system_error: a file that could not be opened
  // for lack of descriptors is answered as such), else the writer's own.
  [[noreturn]] void fail(const std::string& what) {
    // The message is built before anything is thrown, while the archive that holds its text is
    // still open.
    const std::string text = "the export archive cannot be written, " + what + ": " + zip_strerror(archive_);
    zip_error_t* error = zip_get_error(archive_);
    if (zip_error_system_type(error) == ZIP_ET_SYS && zip_error_code_system(error) != 0) {
      throw std::system_error(zip_error_code_system(error), std::generic_category(), text);
    }
    throw std::runtime_error(text);
  }

 private:
  // Takes over the source in every case: a refused entry frees it here, which also deletes a
  // StoredSource through its callback. Once zip_file_add has succeeded the archive owns it, so the
  // two later failures must not free it again.
  void add(const std::string& name, zip_source_t* source, std::time_t time) {
    const zip_int64_t index = zip_file_add(archive_, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      fail("an entry cannot be added");
    }
    const auto entry = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive_, entry, ZIP_CM_DEFLATE,
                                 gedcom_export::ARCHIVE_COMPRESSION_LEVEL) != 0)
      fail("deflate is refused");
    // The format cannot carry times outside its own range, so a file dated 1970 is entered as
    // 1980-01-01 instead of making the export fail.
    if (zip_file_set_mtime(archive_, entry, clamp_zip_time(time), 0) != 0) fail("a time is refused");
  }
  DescriptorOutput output_;
  // Null before the opening and after a successful close(), which is how the destructor knows
  // whether there is something to discard.
  zip_t* archive_ = nullptr;
};

// Queues the entries, then writes them all at close(). export_result must outlive the writer,
// since its text is not copied. The whole function can be run again on the same descriptor after a
// failure.
void write_archive(int descriptor, const FileStore& file_store, const std::string& tree_file_name,
                   const gedcom_export::GedcomExport& export_result) {
  ArchiveWriter writer(descriptor);
  writer.add_bytes(gedcom_export::archive_gedcom_name(tree_file_name), export_result.text, std::time(nullptr));
  for (const gedcom_export::MediaFile& media : export_result.media) {
    const storage::files::StoredFileInput stored_file = file_store.open(media.file_name);  // FileNotFoundError when gone
    writer.add_stored(media.archive_path, file_store, media.file_name, stored_file.size(),
                      static_cast<std::time_t>(stored_file.modification_time()));
  }
  // Each file was opened above for its size and time and closed at the end of its turn, then is
  // opened again by this call. In between it can disappear, which the loop below looks for.
  if (writer.close()) return;
  // A stored file that went away while the entries were copied is the
  // missing file it is, not a failure of the writer.
  for (const gedcom_export::MediaFile& media : export_result.media) {
    if (!stored(file_store, media.file_name)) throw support::FileNotFoundError(media.file_name);
  }
  writer.fail("closing");
}

// ---- handlers -----------------------------------------------------------------

bool profile_exists(ProfileManager& profiles, const std::string& identifier) {
  try {
    (void)profiles.get_profile(identifier);
    return true;
  } catch (const support::NotFoundError&) {
    return false;
  }
}

// The answer of work on one profile. A profile deleted while the work runs
// takes its data with it: whatever the work then answers or throws (its
// database closed, its files gone), the request is answered as for a
// profile that does not exist, and an answer already made (an export's
// archive) is dropped with its clean-up. `gone` runs first then.
template <class Work>
http::Response while_profile_exists(ProfileManager& profiles, const std::string& identifier, Work work,
                                    const std::function<void()>& gone = nullptr) {
  // Runs the clean-up and returns the exception instead of throwing it, so that the throw stays
  // visible at both places of use.
  const auto not_found = [&] {
    if (gone) gone();
    return support::NotFoundError(identifier);
  };
  // Optional so that the answer can be destroyed before the exception leaves: for an export this
  // lets go of the archive's descriptor.
  std::optional<http::Response> answer;
  try {
    answer.emplace(work());
  } catch (...) {
    // The profile is looked up before the error is judged. If it still exists the failure is a
    // real one and is rethrown unchanged.
    if (!profile_exists(profiles, identifier)) throw not_found();
    throw;
  }
  if (!profile_exists(profiles, identifier)) {
    answer.reset();
    throw not_found();
  }
  return std::move(*answer);
}

// The directories of a deleted profile's file store that a writer kept from
// being removed while the profile was deleted, once the writer has taken its
// own files back: removed when empty, never otherwise.
void remove_emptied_store(const FileStore& file_store) noexcept {
  ::rmdir(file_store.directory.c_str());
  ::rmdir(file_store.directory.parent_path().c_str());
}

ProfileManager& manager(http::RequestContext& context) { return dependencies::profile_manager(context); }

http::Response export_gedcom_answer(http::RequestContext& context);

// The list reads the figures of the profiles on up to LIST_THREADS threads,
// each with LISTED_PER_THREAD profiles at least.
constexpr std::size_t LIST_THREADS = 4;
// By these bounds 40 profiles leave room for two threads at most, and four are reached from 64 on.
constexpr std::size_t LISTED_PER_THREAD = 16;

http::Response list_profiles(http::RequestContext& context) {
  ProfileManager& profiles = manager(context);
  std::vector<ProfileSchema> answer;
  // The figures are read without opening the profiles (listing them is no
  // use of them and closes none), those that changed on a few threads.
  std::vector<storage::profiles::Profile> listed = profiles.list_profiles();
  // One slot for each listed profile, at the same index. The threads write to separate slots and
  // the vector is not resized meanwhile, so no lock is needed; a slot left empty marks a profile
  // to leave out.
  std::vector<std::optional<storage::profiles::PersonCounts>> figures(listed.size());
  support::run_in_parts(listed.size(), support::part_count(listed.size(), LISTED_PER_THREAD, LIST_THREADS),
                        [&](std::size_t, std::size_t begin, std::size_t end) {
                          for (std::size_t i = begin; i < end; ++i) {
                            // Inside the loop, so that one deleted profile costs its own line and
                            // not the rest of the part.
                            try {
                              figures[i] = profiles.person_counts(listed[i]);
                            } catch (const support::NotFoundError&) {
                              // deleted while the list was being built: no longer a profile
                            }
                          }
                        });
  answer.reserve(listed.size());
  // Runs after the threads are done and in the order of the list, so the answer does not depend on
  // which thread finished first. The strings are moved out, and listed is not to be read
  // afterwards.
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (!figures[i]) continue;
    storage::profiles::Profile& profile = listed[i];
    storage::profiles::PersonCounts& counts = *figures[i];
    ProfileSchema& schema = answer.emplace_back();
    schema.identifier = std::move(profile.identifier);
    schema.name = std::move(profile.name);
    schema.description = std::move(profile.description);
    schema.created_at = std::move(profile.created_at);
    schema.person_count = counts.person_count;
    schema.updated_at = std::move(counts.updated_at);
  }
  return http::json_response(answer);
}

http::Response create_profile(http::RequestContext& context) {
  ProfileManager& profiles = manager(context);
  const ProfileInput& input = context.body<ProfileInput>();
  // A registry short of descriptors is given some and tried once more.
  const storage::profiles::Profile profile = storage::profiles::with_descriptors(
      [&] { return profiles.create_profile(input.name, input.description); });
  return http::json_response(profile_schema(profiles, profile), 201);
}

http::Response update_profile(http::RequestContext& context) {
  ProfileManager& profiles = manager(context);
  const ProfileInput& input = context.body<ProfileInput>();
  const std::string& identifier = dependencies::profile_identifier(context);
  // The callable may run more than once, so it takes its input by reference and moves nothing out
  // of it.
  const storage::profiles::Profile profile = storage::profiles::with_descriptors(
      [&] { return profiles.update_profile(identifier, input.name, input.description); });
  return http::json_response(profile_schema(profiles, profile));
}

http::Response delete_profile(http::RequestContext& context) {
  storage::profiles::with_descriptors(
      [&] { manager(context).delete_profile(dependencies::profile_identifier(context)); });
  return http::Response::empty(204);
}

http::Response import_gedcom_file(http::RequestContext& context) {
  const http::UploadedFile* upload = context.file("gedcom");
  if (upload == nullptr) throw std::logic_error("the gedcom part is required");
  // The import can lose its repository or files to a deletion halfway. The wrapper then answers
  // not found and runs the second callable, which removes the store directories the import may
  // have kept in place.
  return while_profile_exists(manager(context), dependencies::profile_identifier(context), [&] {
    // The upload has no name on disk: its path opens it through its descriptor.
    std::ifstream stream = support::open_input_file(upload->path);
    const importers::gedcom_import::ImportReport report = importers::gedcom_archive::import_gedcom_file(
        stream, dependencies::repository(context), dependencies::file_store(context),
        fallback_source(upload->filename));
    return http::json_response(ImportReportSchema::from_report(report));
  }, [&] { remove_emptied_store(dependencies::file_store(context)); });
}

http::Response export_gedcom_file(http::RequestContext& context) {
  return while_profile_exists(manager(context), dependencies::profile_identifier(context),
                              [&] { return export_gedcom_answer(context); });
}

// Builds the answer on its own, with no care for a deletion meanwhile; export_gedcom_file wraps it
// for that.
http::Response export_gedcom_answer(http::RequestContext& context) {
  ProfileManager& profiles = manager(context);
  const std::string& identifier = dependencies::profile_identifier(context);
  const storage::profiles::Profile profile = profiles.get_profile(identifier);
  const std::shared_ptr<FileStore> file_store = profiles.file_store(identifier);
  const std::string tree_file_name = gedcom_export::safe_file_name(profile.name, "arbre");
  const bool zipped = context.text("export_format") == "zip";

  gedcom_export::ExportOptions options;
  // Dereferenced without a check: the route admits just "include", "mask" and "exclude" and
  // defaults to "include", so a new literal there needs its counterpart in parse_living_policy.
  options.living = *gedcom_export::parse_living_policy(context.text("living"));
  if (const http::JsonValue* year = context.parameter("presumed_living_from"); year != nullptr && !year->is_null()) {
    // The route limits the year to 1 to 9999, so the narrowing to int loses nothing. Absent or
    // null leaves the option at its default.
    options.presumed_living_from = static_cast<int>(year->as_integer());
  }
  if (zipped) options.media_directory = std::string(gedcom_export::DEFAULT_MEDIA_DIRECTORY);
  // The callback holds its own share of the store, so it stays usable for as long as the options
  // do.
  options.media_exists = [store = file_store](const std::string& name) { return stored(*store, name); };
  // The media of the rows read stay until the archive is written, whatever
  // is replaced or deleted meanwhile (see StoredFilesHold).
  std::optional<storage::files::StoredFilesHold> hold;
  // Taken before the rows are read: a file deleted between the reading and the hold would be named
  // in the GEDCOM text and missing from the archive. It lasts until this function returns, after
  // the archive is written.
  if (zipped) hold.emplace(*file_store);
  const gedcom_export::GedcomExport result =
      gedcom_export::export_gedcom(*profiles.repository(identifier), profile.name, options);

  if (!zipped) {
    http::Response answer = http::Response::text(result.text);
    answer.set_header("content-disposition", attachment(tree_file_name + ".ged"));
    return answer;
  }
  // The answer holds the unnamed archive open until it is sent or dropped.
  auto archive = std::make_shared<ExportArchive>(write_export_archive(*file_store, tree_file_name, result));
  http::Response answer =
      http::Response::file(archive->path(), "application/zip", [archive](bool) {});
  answer.set_header("content-disposition", attachment(tree_file_name + ".zip"));
  return answer;
}

}  // namespace

// ---- public helpers -------------------------------------------------------------

ProfileSchema profile_schema(ProfileManager& profiles, const storage::profiles::Profile& profile) {
  const std::shared_ptr<storage::repository::FamilyRepository> repository = profiles.repository(profile.identifier);
  ProfileSchema schema;
  schema.identifier = profile.identifier;
  schema.name = profile.name;
  schema.description = profile.description;
  schema.created_at = profile.created_at;
  schema.person_count = repository->count_persons();
  schema.updated_at = repository->last_modified();
  return schema;
}

// Both separators count, whatever system the name came from: "C:\docs\tree.v2.ged" gives
// "tree.v2". ".ged" and "tree." come back whole, because the dot is the first or the last
// character.
std::string fallback_source(std::string_view file_name) {
  std::string_view name = file_name.empty() ? DEFAULT_UPLOAD_NAME : file_name;
  if (const std::size_t separator = name.find_last_of("/\\"); separator != std::string_view::npos) {
    name = name.substr(separator + 1);
  }
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0 && dot + 1 < name.size()) name = name.substr(0, dot);
  return std::string(name);
}

// Builds both forms in one pass over the bytes. "é.ged" is C3 A9 followed by ASCII: C3 starts a
// character and gives "_", A9 continues it and gives nothing, so the plain name is "_.ged" and the
// encoded one "%C3%A9.ged".
std::string attachment(std::string_view file_name) {
  std::string ascii;
  std::string encoded;
  for (std::size_t i = 0; i < file_name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(file_name[i]);
    // One "_" per non-ASCII character: its continuation bytes add nothing.
    if (byte >= 0x80) {
      if ((byte & 0xC0) != 0x80) ascii.push_back('_');
    } else if (byte < 0x20 || byte == 0x7F || byte == '?' || byte == '"') {
      ascii.push_back('_');
    } else {
      ascii.push_back(static_cast<char>(byte));
    }
    const bool safe = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                      byte == '_' || byte == '.' || byte == '-' || byte == '~' || byte == '/';
    if (safe) {
      encoded.push_back(static_cast<char>(byte));
    } else {
      static constexpr char HEX[] = "0123456789ABCDEF";
      encoded.push_back('%');
      // High half first: C3 gives index 12, "C", then index 3, "3".
      encoded.push_back(HEX[byte >> 4]);
      encoded.push_back(HEX[byte & 0x0F]);
    }
  }
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded;
}

bool stored(const FileStore& file_store, const std::string& file_name) {
  try {
    (void)file_store.path_of(file_name);
    return true;
  } catch (const support::FileNotFoundError&) {
    return false;
  }
}

// ZIP entries store the year as an offset of 0 to 127 from 1980 and the seconds in steps of two,
// hence 2107 and 58. The bounds are computed in local time because the entries carry local time.
std::time_t clamp_zip_time(std::time_t time) {
  const std::time_t earliest = local_time(1980, 1, 1, 0, 0, 0);
  const std::time_t latest = local_time(2107, 12, 31, 23, 59, 58);
  if (time < earliest) return earliest;
  if (time > latest) return latest;
  return time;
}

// A moved-from archive holds -1 and closes nothing, so the descriptor is closed once however often
// the object is moved.
ExportArchive::~ExportArchive() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

fs::path ExportArchive::path() const { return support::descriptor_path(descriptor_); }

ExportArchive write_export_archive(const FileStore& file_store, const std::string& tree_file_name,
                                   const gedcom_export::GedcomExport& export_result) {
  const int descriptor = support::open_unnamed_temporary_file("corvanthel-export-");
  if (descriptor < 0) {
    throw fs::filesystem_error("the export archive cannot be created", support::temporary_directory(),
                               std::error_code(errno, std::generic_category()));
  }
  // Takes ownership before anything is written: if the writing throws, the descriptor is closed on
  // the way out and the unnamed file goes with it.
  ExportArchive archive(descriptor);
  // The writer starts the archive over from an empty file each time.
  support::with_descriptors([&] { write_archive(descriptor, file_store, tree_file_name, export_result); });
  return archive;
}

// Declares the routes with the checks the handlers count on: the literals, ranges and required
// parts below are enforced before a handler runs, so a change here may need one there.
http::Router router(const dependencies::ApplicationState& state) {
  http::Router result("/api/profiles", {"profiles"});
  // Enough for the export too, which gets its repository and file store from the manager by
  // itself.
  const dependencies::Needs manager_only{.profile_manager = true};
  result
      .add({.method = "GET",
            .path = "",
            .name = "list_profiles",
            .description = "List every profile with its number of persons.",
            .handler = list_profiles,
            .dependencies = {dependencies::profile_manager_dependency(state)}})
      .answer<std::vector<ProfileSchema>>();
  result
      .add({.method = "POST",
            .path = "",
            .name = "create_profile",
            .description = "Create an empty profile.",
            .handler = create_profile,
            .dependencies = {dependencies::profile_manager_dependency(state)}})
      .body<ProfileInput>()
      .answer<ProfileSchema>(201);
  result
      .add({.method = "PUT",
            .path = "/{profile_identifier}",
            .name = "update_profile",
            .description = "Rename a profile or change its description.",
            .handler = update_profile,
            .dependencies = dependencies::profile_route_dependencies(state, manager_only)})
      .body<ProfileInput>()
      .answer<ProfileSchema>();
  result
      .add({.method = "DELETE",
            .path = "/{profile_identifier}",
            .name = "delete_profile",
            .description = "Delete a profile with all its persons, photos and documents.",
            .handler = delete_profile,
            .dependencies = dependencies::profile_route_dependencies(state, manager_only)})
      .answer_without_body(204, "Successful Response");
  // The one route that asks for the repository and the file store, since its handler takes both
  // from the context. The body limit exceeds the file limit by 64 KiB, so that a file of exactly
  // the largest size still fits with its multipart framing.
  result
      .add({.method = "POST",
            .path = "/{profile_identifier}/import/gedcom",
            .name = "import_gedcom_file",
            .description = "Import a GEDCOM file, or a zip archive with its media, into a profile (all or nothing).",
            .parameters = {http::Parameter::file("gedcom", MAXIMUM_UPLOAD_BYTES)},
            .handler = import_gedcom_file,
            .dependencies = dependencies::profile_route_dependencies(
                state, {.profile_manager = true, .repository = true, .file_store = true})})
      .limit_body(MAXIMUM_UPLOAD_BYTES + MULTIPART_OVERHEAD_BYTES, true)
      .answer<ImportReportSchema>();
  result
      .add({.method = "GET",
            .path = "/{profile_identifier}/export/gedcom",
            .name = "export_gedcom_file",
            .description = "Download a profile as GEDCOM 5.5.1 (UTF-8), alone or zipped with its photos and documents.",
            .parameters = {http::Parameter::query("export_format", http::ParameterType::Enumeration,
                                                  {.required = false, .literals = {"ged", "zip"}},
                                                  http::JsonValue("ged"), "format"),
                           http::Parameter::query("living", http::ParameterType::Enumeration,
                                                  {.required = false, .literals = {"include", "mask", "exclude"}},
                                                  http::JsonValue("include")),
                           http::Parameter::query("presumed_living_from", http::ParameterType::Integer,
                                                  {.required = false, .ge = 1, .le = 9999})},
            .handler = export_gedcom_file,
            .dependencies = dependencies::profile_route_dependencies(state, manager_only)})
      .answer_without_body(200, "Successful Response");
  return result;
}

}  // namespace corvanthel::api::profiles
