/*
 * Turns a multipart body into text fields, stored files and validation issues, within fixed
 * limits. read_multipart hands the request's reader two callbacks: a head opens a part, data fills
 * it, and the next head or the end of the body closes it. Limit, size and storage failures met on
 * the way are recorded and thrown once the reader has returned. FormBudgetWatch runs the same
 * FormBudget count over raw bytes through its own splitter, and both sort parts with is_file_part,
 * so they agree on what counts as text.
 */
#include "corvanthel/http/multipart.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "corvanthel/support/file_descriptors.hpp"
#include "corvanthel/support/system_errors.hpp"
#include "corvanthel/support/temporary_files.hpp"
#include "corvanthel/support/text.hpp"

namespace corvanthel::http {
namespace fs = std::filesystem;

// Closing a descriptor also ends the path given out for it, so this object must outlive every use
// of the uploaded files' paths.
TemporaryFiles::~TemporaryFiles() {
  for (const int descriptor : descriptors_) ::close(descriptor);
}

int TemporaryFiles::create(fs::path& path) {
  const int descriptor = support::open_unnamed_temporary_file("corvanthel-upload-");
  if (descriptor < 0) return -1;
  // The descriptor stays owned here; callers write through it but must not close it.
  descriptors_.push_back(descriptor);
  path = support::descriptor_path(descriptor);
  return descriptor;
}

namespace {

// Pending file bytes are written once they reach 1,048,576. The test follows the append, so a
// buffer can exceed this by part of one piece.
constexpr std::size_t UPLOAD_CHUNK_BYTES = 1u << 20;

// The route's own parameters are searched first and win over a dependency's of the same name. The
// pointer leads into the route and lasts no longer than its parameter lists.
const Parameter* find_parameter(const Route& route, ParameterIn in, std::string_view name) {
  for (const Parameter& parameter : route.parameters) {
    if (parameter.in == in && parameter.wire_name() == name) return &parameter;
  }
  // A dependency's form parameters are read like the route's own.
  for (const Dependency& dependency : route.dependencies) {
    for (const Parameter& parameter : dependency.parameters) {
      if (parameter.in == in && parameter.wire_name() == name) return &parameter;
    }
  }
  return nullptr;
}

ValidationIssue not_unicode(std::string_view field, std::string_view text) {
  // Field and text are both sanitized because either may hold the invalid bytes, and both go into
  // the answer.
  return ValidationIssue{"string_unicode",
                         {std::string("body"), support::sanitize_utf8(field)},
                         "Input should be a valid string, unable to parse raw data as a unicode string",
                         JsonValue(support::sanitize_utf8(text))};
}

// The first text of a part's head that is no UTF-8, with the issue naming it.
std::optional<ValidationIssue> head_issue(const MultipartPartHead& head) {
  // At most one issue comes from a head, and it is located by the part's name even when the file
  // name or media type is the bad text.
  for (const std::string* text : {&head.name, &head.filename, &head.content_type}) {
    if (!support::is_valid_utf8(*text)) return not_unicode(head.name, *text);
  }
  return std::nullopt;
}

}  // namespace

bool reads_form(const Route& route) {
  const auto is_form = [](const Parameter& p) { return p.in == ParameterIn::Form || p.in == ParameterIn::File; };
  if (std::any_of(route.parameters.begin(), route.parameters.end(), is_form)) return true;
  for (const Dependency& dependency : route.dependencies) {
    if (std::any_of(dependency.parameters.begin(), dependency.parameters.end(), is_form)) return true;
  }
  return false;
}

bool is_file_part(const Route& route, const MultipartPartHead& head) {
  // A filename makes a part a file even if the route declares no such parameter; a typed part
  // without one is a file only under a declared file name, and otherwise text.
  return head.has_filename ||
         (!head.content_type.empty() && find_parameter(route, ParameterIn::File, head.name) != nullptr);
}

bool FormBudget::take_head(const MultipartPartHead& head) {
  if (crossed()) return false;
  // The part is counted before the test: the 1000th passes and the 1001st crosses.
  if (++parts_ > FORM_MAXIMUM_PARTS) {
    crossed_ = Crossed::Parts;
    return false;
  }
  // Remembered for the data that follows, so a part's head must be taken before its data.
  in_text_ = !is_file_part(*route_, head);
  return true;
}

bool FormBudget::take_data(std::size_t size) {
  if (crossed()) return false;
  if (!in_text_) return true;
  text_bytes_ += size;
  // The sum runs over all text parts: 1,048,576 bytes pass, one more crosses.
  if (text_bytes_ > FORM_TEXT_MAXIMUM_BYTES) {
    crossed_ = Crossed::Text;
    return false;
  }
  return true;
}

// Call only after crossed() is true; any state other than Parts gives the text-field message.
void FormBudget::refuse() const {
  if (crossed_ == Crossed::Parts) {
    throw HttpError(413, "Formulaire trop volumineux (maximum " + std::to_string(FORM_MAXIMUM_PARTS) + " parties).");
  }
  throw HttpError(413, "Formulaire trop volumineux (maximum " + std::to_string(FORM_TEXT_MAXIMUM_BYTES >> 20) +
                           " Mo de champs de texte).");
}

// The splitter's callbacks capture this, so a copied or moved watch would still count into the old
// object; budget_ is declared first and so is ready before them.
FormBudgetWatch::FormBudgetWatch(const Route& route, std::string boundary)
    : budget_(route),
      splitter_(std::move(boundary), [this](const MultipartPartHead& head) { return budget_.take_head(head); },
                [this](const char*, std::size_t size) { return budget_.take_data(size); }) {}

bool FormBudgetWatch::feed(const char* data, std::size_t size) {
  if (quiet_) return true;
  if (splitter_.feed(data, size)) return true;
  // The splitter fails both for a refused callback and for malformed bytes; the budget tells which
  // it was.
  if (budget_.crossed()) return false;
  quiet_ = true;  // malformed: the reader says so with the whole body
  return true;
}

void read_multipart(const Request& request, const Route& route, FormValues& form, TemporaryFiles& temporary) {
  if (!request.multipart) return;
  // A file parameter sent several times keeps its last part, in one file.
  struct Kept {
    const Parameter* parameter;
    int descriptor;
    fs::path path;
  };
  std::vector<Kept> kept;
  struct Current {
    // Dropped is the starting kind, so a head callback that returns true early leaves its part to
    // be drained.
    enum class Kind { Text, File, Dropped } kind = Kind::Dropped;
    const Parameter* parameter = nullptr;
    std::string name;
    std::string text;
    UploadedFile file;
    int descriptor = -1;
    std::string buffer;
    bool exceeded = false;
  } current;
  FormBudget budget(route);
  const Parameter* exceeded = nullptr;
  bool failed = false;
  // Set only when a file cannot be made or emptied; a failed write leaves it 0.
  int failure = 0;  // errno of a temporary file that could not be made
  const auto keep_file = [&](UploadedFile file) {
    for (UploadedFile& existing : form.files) {
      // The earlier entry must go, because a repeated parameter reuses one file and the old size
      // and file name would no longer match its contents.
      if (existing.field_name == file.field_name) {
        existing = std::move(file);
        return;
      }
    }
    form.files.push_back(std::move(file));
  };
  const auto finish_part = [&]() {
    switch (current.kind) {
      case Current::Kind::File:
        // Writes the remainder that never reached the chunk size.
        if (!current.buffer.empty() && !support::write_all(current.descriptor, current.buffer)) failed = true;
        if (current.exceeded) {
          // Only the first oversized parameter is remembered, for the error thrown at the end.
          if (exceeded == nullptr) exceeded = current.parameter;
        } else {
          keep_file(current.file);
        }
        break;
      case Current::Kind::Text:
        // Checked on the whole text, since one character's bytes may be split between two data
        // pieces.
        if (!support::is_valid_utf8(current.text)) {
          add_issue(form.issues, not_unicode(current.name, current.text));
        } else if (!current.name.empty() || !current.text.empty()) {
          form.fields.emplace_back(current.name, current.text);
        }
        break;
      case Current::Kind::Dropped:
        break;
    }
    // Back to Dropped with no descriptor; the file stays open, as TemporaryFiles owns it.
    current = Current{};
  };
  // An empty file, open for writing, for the parameter's part.
  const auto file_for = [&](const Parameter* parameter, fs::path& path) -> int {
    for (Kept& slot : kept) {
      if (slot.parameter != parameter) continue;
      // Truncating does not move the write position: after a 5-byte part, the next would start at
      // offset 5 behind a gap of zeros without the seek.
      if (::ftruncate(slot.descriptor, 0) != 0 || ::lseek(slot.descriptor, 0, SEEK_SET) != 0) return -1;
      path = slot.path;
      return slot.descriptor;
    }
    const int descriptor = temporary.create(path);
    if (descriptor >= 0) kept.push_back({parameter, descriptor, path});
    return descriptor;
  };
  bool started = false;
  const bool complete = request.multipart(
      [&](const MultipartPartHead& head) {
        // The reader gives no end-of-part signal, so a new head closes the previous part. That may
        // flush a file, hence the test of failed after it.
        if (started) finish_part();
        started = true;
        if (failed || !budget.take_head(head)) return false;
        current.name = head.name;
        const bool is_file = is_file_part(route, head);
        if (std::optional<ValidationIssue> issue = head_issue(head)) {
          add_issue(form.issues, std::move(*issue));
          return true;  // read and dropped
        }
        if (!is_file) {
          current.kind = Current::Kind::Text;
          return true;
        }
        // Tested before the file lookup, so a name declared as both form and file parameter is
        // reported here. Reading goes on, letting later parts add their issues.
        if (find_parameter(route, ParameterIn::Form, head.name) != nullptr) {
          // A file where the route expects a text: the wrong type.
          add_issue(form.issues, ValidationIssue{
              "string_type", {std::string("body"), head.name}, "Input should be a valid string",
              JsonValue(JsonObject{{"filename", JsonValue(head.filename)},
                                   {"content_type", JsonValue(head.content_type)}})});
          return true;
        }
        current.parameter = find_parameter(route, ParameterIn::File, head.name);
        if (current.parameter == nullptr) return true;  // undeclared: read and dropped
        current.kind = Current::Kind::File;
        current.file.field_name = head.name;
        current.file.filename = head.filename;
        current.file.content_type = head.content_type;
        current.descriptor = file_for(current.parameter, current.file.path);
        if (current.descriptor < 0) {
          // Saved at once, before another call can overwrite errno.
          failure = errno;
          failed = true;
          current.kind = Current::Kind::Dropped;
          return false;
        }
        return true;
      },
      [&](const char* data, std::size_t size) {
        // Counted before the kind is looked at, so a text part dropped for a bad name still uses
        // up the budget.
        if (!budget.take_data(size)) return false;
        switch (current.kind) {
          case Current::Kind::Dropped:
            return true;
          case Current::Kind::Text:
            current.text.append(data, size);
            return true;
          case Current::Kind::File:
            break;
        }
        if (current.exceeded) return true;  // drained, not kept
        const std::uint64_t cap = current.parameter->max_bytes;
        // A cap of 0 means no cap. With a cap of 10 and 8 bytes taken, 2 more are kept, while 3
        // mark the part as exceeded and none of them is added.
        if (cap > 0 && current.file.size + size > cap) {
          current.exceeded = true;
          return true;
        }
        current.file.size += size;
        current.buffer.append(data, size);
        if (current.buffer.size() >= UPLOAD_CHUNK_BYTES) {
          if (!support::write_all(current.descriptor, current.buffer)) {
            failed = true;
            return false;
          }
          current.buffer.clear();
        }
        return true;
      });
  // Comes first because a crossed limit also stops the reader, which would otherwise end as the
  // 400 below.
  if (budget.crossed()) budget.refuse();
  // The last part has no following head to close it, so its text or remaining file bytes are
  // handled here.
  if (started) finish_part();
  // An oversized file is reported ahead of a storage failure or an incomplete body.
  if (exceeded != nullptr) throw UploadTooLargeError(exceeded->name, exceeded->max_bytes);
  // No descriptor for the file is the system's refusal, answered as such.
  if (failed && support::lacks_descriptors(failure)) {
    throw std::system_error(failure, std::generic_category(), "upload could not be stored");
  }
  if (failed) throw std::runtime_error("upload could not be stored");
  if (!complete) throw HttpError(400, "Bad Request");
}

}  // namespace corvanthel::http
