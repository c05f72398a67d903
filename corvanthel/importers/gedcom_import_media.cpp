// The media of an import from an archive: the files that a person's OBJE
// lines name, the choice of the person's photo, and the storing of every file
// as the photo or as a document.
//
// One import stores a file of the source once, however many references name
// it: the first is written, each further one is a hard link of its own to it
// (so removing one person's document leaves the others whole), and the bytes
// written for one import are bounded as an upload is. Every stored file stays
// pending (under its unfinished name) until the import's rows are committed.
#include <array>
#include <string>
#include <unordered_map>

#include "corvanthel/importers/gedcom_import_steps.hpp"
#include "corvanthel/storage/files.hpp"
#include "corvanthel/support/text.hpp"

namespace corvanthel::importers::gedcom_import::detail {

namespace {

// The last component of a path, back slashes read as slashes, empty and "."
// components passed over.
std::string_view last_component(std::string_view path, std::string& buffer) {
  buffer.assign(path);
  for (char& c : buffer)
    if (c == '\\') c = '/';
  std::string_view rest(buffer);
  while (!rest.empty()) {
    const std::size_t slash = rest.rfind('/');
    const std::string_view component =
        slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (!component.empty() && component != ".") return component;
    if (slash == std::string_view::npos) break;
    rest = rest.substr(0, slash);
  }
  return {};
}

// Position of the dot that starts the suffix, or npos.
std::size_t suffix_dot(std::string_view component) {
  const std::size_t dot = component.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == component.size())
    return std::string_view::npos;
  return dot;
}

// Present: not the empty text (a value of blanks is present).
std::optional<std::string_view> present(std::optional<std::string_view> value) {
  if (value && !value->empty()) return value;
  return std::nullopt;
}

std::optional<std::string_view> sub_value(const GedcomNode* node, std::string_view tag) {
  if (node == nullptr) return std::nullopt;
  return present(node->value_of(tag));
}

struct MediaTypeRow {
  std::string_view suffix;
  std::string_view media_type;
};
constexpr std::array<MediaTypeRow, 40> MEDIA_TYPES = {{
    {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},       {".jpe", "image/jpeg"},
    {".png", "image/png"},         {".gif", "image/gif"},         {".webp", "image/webp"},
    {".bmp", "image/bmp"},         {".tif", "image/tiff"},        {".tiff", "image/tiff"},
    {".svg", "image/svg+xml"},     {".ico", "image/vnd.microsoft.icon"},
    {".heic", "image/heic"},       {".psd", "image/vnd.adobe.photoshop"},
    {".pcx", "image/vnd.zbrush.pcx"}, {".tga", "image/x-tga"},
    {".pdf", "application/pdf"},   {".txt", "text/plain"},        {".tex", "text/x-tex"},
    {".htm", "text/html"},         {".html", "text/html"},        {".xml", "text/xml"},
    {".csv", "text/csv"},          {".rtf", "text/rtf"},          {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".odt", "application/vnd.oasis.opendocument.text"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".ged", "text/plain"},        {".zip", "application/zip"},
    {".mp3", "audio/mpeg"},        {".wav", "audio/x-wav"},       {".aif", "audio/x-aiff"},
    {".aiff", "audio/x-aiff"},     {".ogg", "audio/ogg"},         {".mp4", "video/mp4"},
    {".mpg", "video/mpeg"},        {".mpeg", "video/mpeg"},       {".mov", "video/quicktime"},
    {".avi", "video/x-msvideo"},
}};

}  // namespace

std::string MediaReference::suffix() const {
  std::string buffer;
  const std::string_view component = last_component(path, buffer);
  const std::size_t dot = suffix_dot(component);
  if (dot == std::string_view::npos) return {};
  return support::to_lower(component.substr(dot));
}

std::string MediaReference::stem() const {
  std::string buffer;
  const std::string_view component = last_component(path, buffer);
  const std::size_t dot = suffix_dot(component);
  return std::string(dot == std::string_view::npos ? component : component.substr(0, dot));
}

std::string media_type_of_suffix(std::string_view suffix) {
  for (const MediaTypeRow& row : MEDIA_TYPES)
    if (row.suffix == suffix) return std::string(row.media_type);
  return std::string(storage::files::DOWNLOAD_MEDIA_TYPE);
}

std::vector<MediaReference> media_references(const GedcomNode& record,
                                             const ObjectRecords& objects) {
  std::vector<MediaReference> out;
  for (const GedcomNode& line : record.children()) {
    if (line.tag() != "OBJE") continue;
    const std::string pointer = support::strip(line.value());
    const GedcomNode* node = &line;
    if (!pointer.empty() && pointer.front() == '@') {
      const auto found = objects.find(pointer);
      if (found == objects.end()) continue;
      node = found->second;
    }
    const GedcomNode* file_line = nullptr;
    for (const GedcomNode& child : node->children()) {
      if (child.tag() == "FILE" && !support::strip(child.value()).empty()) {
        file_line = &child;
        break;
      }
    }
    if (file_line == nullptr) continue;
    const GedcomNode* format = file_line->first("FORM");
    if (format == nullptr) format = node->first("FORM");
    std::optional<std::string_view> media_type = sub_value(format, "MEDI");
    if (!media_type) media_type = sub_value(format, "TYPE");
    if (!media_type) media_type = sub_value(file_line, "MEDI");
    std::optional<std::string_view> title = present(node->value_of("TITL"));
    if (!title) title = present(file_line->value_of("TITL"));
    std::string description;
    bool has_description = false;
    for (const GedcomNode& child : node->children()) {
      if (child.tag() != "NOTE") continue;
      const std::string note = support::strip(child.value());
      if (note.empty() || note.front() == '@') continue;
      if (has_description) description.push_back('\n');
      description += note;
      has_description = true;
    }
    std::optional<std::string_view> primary = present(line.value_of("_PRIM"));
    if (!primary) primary = present(node->value_of("_PRIM"));
    MediaReference reference;
    reference.path = support::strip(file_line->value());
    if (title) {
      std::string collapsed = collapse(*title);
      if (!collapsed.empty()) reference.title = std::move(collapsed);
    }
    if (has_description) reference.description = std::move(description);
    const std::string primary_text = support::to_upper(support::strip(primary.value_or("")));
    reference.primary = primary_text == "Y" || primary_text == "YES";
    reference.photo = support::to_lower(support::strip(media_type.value_or(""))) == "photo";
    out.push_back(std::move(reference));
  }
  return out;
}

namespace {

bool is_image(const MediaReference& reference) {
  const std::string suffix = reference.suffix();
  for (std::string_view photo_suffix : PHOTO_SUFFIXES)
    if (suffix == photo_suffix) return true;
  return false;
}

const MediaReference* chosen_photo(const std::vector<MediaReference>& references) {
  for (const MediaReference& reference : references)
    if (is_image(reference) && reference.primary) return &reference;
  for (const MediaReference& reference : references)
    if (reference.primary) return nullptr;
  for (const MediaReference& reference : references)
    if (is_image(reference) && reference.photo) return &reference;
  return nullptr;
}

std::string cut_to_code_points(std::string text, std::size_t maximum) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    if (count == maximum) {
      text.resize(at);
      break;
    }
    ++count;
  }
  return text;
}

}  // namespace

namespace {

// A file of the source that this import has stored: its first stored name,
// its size, and what the photo check found in it once it has been made.
struct KeptFile {
  std::string name;
  std::uint64_t size = 0;
  bool photo_checked = false;
  std::optional<std::string> photo_suffix;
};

std::string written_limit_message(std::uint64_t maximum_written_bytes) {
  return "médias de l'import trop volumineux (maximum " +
         std::to_string(maximum_written_bytes / 1048576) + " Mo au total)";
}

}  // namespace

StoredMedia store_media(PersonsByReference& persons, const MediaByReference& media_by_reference,
                        MediaSource& media, storage::files::FileStore& file_store,
                        ImportReport& report, std::uint64_t maximum_written_bytes) {
  StoredMedia out;
  std::unordered_map<std::string, KeptFile> kept;
  std::uint64_t written = 0;
  try {
    for (auto& [reference, person] : persons) {
      const auto found = media_by_reference.find(reference);
      if (found == media_by_reference.end()) continue;
      const std::vector<MediaReference>& references = found->second;
      const MediaReference* photo = chosen_photo(references);
      for (const MediaReference& file : references) {
        const bool is_photo = &file == photo;
        const std::uint64_t limit =
            is_photo ? storage::files::MAXIMUM_PHOTO_BYTES : storage::files::MAXIMUM_DOCUMENT_BYTES;
        std::string label = person.display_name();
        label.append(" (").append(reference).append("), fichier ").append(file.path);
        const std::string identity = media.identity(file.path);
        const auto known = kept.find(identity);
        KeptFile* stored_before = known == kept.end() ? nullptr : &known->second;
        // A file stored already is read again only for a photo check not yet
        // made, or for the source's own refusal of a size over the photo's.
        std::optional<std::string> content;
        if (stored_before == nullptr ||
            (is_photo && (!stored_before->photo_checked || stored_before->size > limit))) {
          try {
            content = media.read(file.path, limit);
          } catch (const models::DomainError& error) {
            report.warn(label + " ignoré : " + error.what());
            continue;
          }
          if (!content) {
            ++report.missing_media;
            report.warn(label + " absent de l'archive");
            continue;
          }
        }
        std::string suffix;
        if (is_photo) {
          std::optional<std::string> detected;
          if (content) {
            detected = storage::files::detect_photo_suffix(*content);
            if (stored_before != nullptr) {
              stored_before->photo_checked = true;
              stored_before->photo_suffix = detected;
            }
          } else {
            detected = stored_before->photo_suffix;
          }
          if (!detected) {
            report.warn(label + " ignoré : ce n'est pas une image JPEG, PNG, WebP ou GIF lisible");
            continue;
          }
          suffix = *detected;
        } else {
          suffix = file.suffix();
        }
        const std::uint64_t room = maximum_written_bytes - written;
        std::string name;
        if (stored_before != nullptr) {
          std::optional<storage::files::PendingShare> shared =
              file_store.share_pending(stored_before->name, suffix, room);
          if (!shared) {
            report.warn(label + " ignoré : " + written_limit_message(maximum_written_bytes));
            continue;
          }
          written += shared->written_bytes;
          name = shared->file.name();
          out.stored.push_back(std::move(shared->file));
        } else {
          if (content->size() > room) {
            report.warn(label + " ignoré : " + written_limit_message(maximum_written_bytes));
            continue;
          }
          storage::files::PendingFile stored = file_store.write_bytes(*content, suffix, content->size());
          name = stored.name();
          out.stored.push_back(std::move(stored));
          written += content->size();
          KeptFile first{name, content->size(), is_photo, std::nullopt};
          if (is_photo) first.photo_suffix = suffix;
          kept.emplace(identity, std::move(first));
        }
        content.reset();
        ++report.media;
        if (is_photo) {
          person.photo_file_name = std::move(name);
          continue;
        }
        std::string title;
        if (file.title) {
          title = *file.title;
        } else {
          title = file.stem();
          if (title.empty()) title = "Document";
        }
        out.documents.emplace_back(models::generate_identifier(), person.identifier,
                                   cut_to_code_points(std::move(title), MAXIMUM_TITLE_LENGTH),
                                   std::move(name), media_type_of_suffix(file.suffix()),
                                   file.description);
      }
    }
  } catch (...) {
    // The first error is the one that ends the import.
    for (storage::files::PendingFile& stored : out.stored) stored.discard();
    throw;
  }
  return out;
}

}  // namespace corvanthel::importers::gedcom_import::detail
