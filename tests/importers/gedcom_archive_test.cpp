/*
 * Exercises GEDCOM import from bare text and from ZIP archives built in memory. The first tests
 * take the reading side alone: telling an archive from text, normalising paths, choosing the
 * GEDCOM entry and finding media. The ArchiveImport tests then run whole imports against a
 * repository and a file store, and check reports, rows and files on disk. Shared media are
 * recognised by inode: names of one content should be hard links to one file, while different
 * contents must stay apart even when their CRC-32 and size agree. Refused or failed imports must
 * leave both stores unchanged.
 */
#include "corvanthel/importers/gedcom_archive.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "corvanthel/storage/repository.hpp"
#include "tests/importers/import_fixture.hpp"
#include "tests/importers/zip_builder.hpp"
#include "tests/storage/image_samples.hpp"

namespace {

using namespace corvanthel::importers::gedcom_archive;
namespace models = corvanthel::domain::models;
using corvanthel::testing::ImportProfile;
using corvanthel::testing::zip_archive;
using corvanthel::testing::ZipEntrySpec;
using corvanthel::testing::with_second_directory;

// Returns a marker text when nothing was thrown, so a missing refusal shows as a plain mismatch in
// EXPECT_EQ. Exceptions of other types pass through and fail the test.
std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const models::DomainError& error) {
    return error.what();
  }
  return "(no DomainError)";
}

// The smallest GEDCOM text used here that yields one person. It also serves as filler where only
// an entry's name or size matters.
const std::string PERSON = "0 HEAD\n0 @I1@ INDI\n1 NAME Jean /Dupont/\n";

// A stream buffer over a text that counts the bytes handed out.
class CountingBuffer : public std::stringbuf {
 public:
  explicit CountingBuffer(const std::string& text) : std::stringbuf(text) {}
  std::streamsize handed_out = 0;

 protected:
  // Block reads such as istream::read() arrive here. The count is what was really delivered, which
  // is less than what was asked for at the end of the text.
  std::streamsize xsgetn(char* out, std::streamsize count) override {
    const std::streamsize got = std::stringbuf::xsgetn(out, count);
    handed_out += got;
    return got;
  }
  int_type uflow() override {
    const int_type c = std::stringbuf::uflow();
    if (c != traits_type::eof()) ++handed_out;
    return c;
  }
};

// An archive without entries still has an end record and counts as one, and 100 bytes after the
// record do not hide it. The four signature bytes alone are not enough.
TEST(ZipArchiveTest, ToldFromItsEndRecordNeverFromAName) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {zip_archive({}), true},
      {zip_archive({{"a.ged", PERSON}}), true},
      {zip_archive({{"a.ged", PERSON}}) + std::string(100, ' '), true},
      {PERSON, false},
      {"PK\x05\x06", false},
      {"", false},
  };
  for (const auto& [content, archive] : cases) {
    std::istringstream stream(content);
    EXPECT_EQ(is_zip_archive(stream), archive);
  }
}

TEST(ZipArchiveTest, PathsAreNormalisedWithTheirLetterCase) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" ./Medias//Photo.JPG ", "Medias/Photo.JPG"},
      {"Medias\\Photo.JPG", "Medias/Photo.JPG"},
      {"file:///C:/Arbre/p.jpg", "C:/Arbre/p.jpg"},
      {"FILE:///C:/Arbre/p.jpg", "C:/Arbre/p.jpg"},
      {"a/../b", "a/../b"},
      {"   ", ""},
  };
  for (const auto& [path, normalized] : cases) EXPECT_EQ(normalize(path), normalized) << path;
}

// Names that merely resemble a GEDCOM file do not count: "._" files, those under __MACOSX, folders
// and "arbre.ged.zip". Depth decides first, so "arbre.ged" wins over "ancien/arbre.ged", and two
// entries at the same smallest depth are refused by name. The last case shows the names in byte
// order: "B/y.ged" precedes "a/x.ged" because capitals sort before small letters.
TEST(ZipArchiveTest, TheOneShallowestGedcomEntryIsChosen) {
  struct Case {
    std::vector<std::string> names;
    std::string chosen_or_refusal;
  };
  const std::string none = "Cette archive ne contient aucun fichier GEDCOM (.ged).";
  const Case cases[] = {
      {{}, none},
      {{"._x.ged", "__MACOSX/x.ged", "arbre.ged/", "arbre.ged.zip"}, none},
      {{"ARBRE.GED"}, "ARBRE.GED"},
      {{"x/arbre.Gedcom"}, "x/arbre.Gedcom"},
      {{"ancien/arbre.ged", "arbre.ged"}, "arbre.ged"},
      {{"a/x.ged", "b/Y.GEDCOM"},
       "Cette archive contient plusieurs fichiers GEDCOM (a/x.ged, b/Y.GEDCOM) : gardez-en un seul."},
      {{"a/x.ged", "B/y.ged"},
       "Cette archive contient plusieurs fichiers GEDCOM (B/y.ged, a/x.ged) : gardez-en un seul."},
  };
  for (const Case& c : cases) {
    std::vector<ZipEntrySpec> entries;
    // A name ending in a slash stands for a folder and gets no content.
    for (const std::string& name : c.names) entries.push_back({name, name.ends_with("/") ? "" : PERSON});
    std::istringstream stream(zip_archive(entries));
    ZipArchive archive(stream);
    std::string got;
    try {
      got = gedcom_entry(archive).name;
    } catch (const models::DomainError& error) {
      got = error.what();
    }
    EXPECT_EQ(got, c.chosen_or_refusal);
  }
}

// Byte 0x82 is é in code page 437, so the unflagged name must come out as the UTF-8 pair C3 A9.
// The flagged name already holds that pair and must not be converted again.
TEST(ZipArchiveTest, EntryNamesAreUtf8WhenFlaggedElseCodePage437) {
  std::istringstream stream(zip_archive({{"\x82t\x82.ged", PERSON, true, false},
                                         {"\xC3\xA9t\xC3\xA9.jpg", "x", true, true}}));
  ZipArchive archive(stream);
  EXPECT_EQ(archive.entries()[0].name, "\xC3\xA9t\xC3\xA9.ged");
  EXPECT_EQ(archive.entries()[1].name, "\xC3\xA9t\xC3\xA9.jpg");
}

TEST(ZipArchiveTest, MediaPathsFoundRelativeToTheGedcomThenTheRootThenByName) {
  std::istringstream stream(zip_archive({{"export/arbre.ged", PERSON},
                                         {"export/medias/p.jpg", "relative"},
                                         {"medias/p.jpg", "root"},
                                         {"medias/q.jpg", "root q"},
                                         {"a/only.jpg", "only"},
                                         {"a/twice.jpg", "1"},
                                         {"b/TWICE.JPG", "2"},
                                         {"Photo.jpg", "first"},
                                         {"photo.jpg", "later"},
                                         {"__MACOSX/._hidden.jpg", "hidden"}}));
  ZipArchive archive(stream);
  ZipMediaSource media(archive, "export/arbre.ged");
  // A path is tried beside the GEDCOM file, then from the root, then by its last component,
  // without regard to case. The last step needs a single match: "twice.jpg" has two and gives
  // nothing. "PHOTO.JPG" matches two root entries that differ only in case, and the later one
  // wins. "../a/only.jpg" gives nothing although only.jpg is unique, so a path with ".." does not
  // fall back to the name. Media under __MACOSX can still be found.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"medias/p.jpg", "relative"},
      {"export/medias/p.jpg", "relative"},
      {"MEDIAS\\Q.JPG", "root q"},
      {"C:\\Documents\\Photos\\ONLY.jpg", "only"},
      {"file://C:/x/only.jpg", "only"},
      {"twice.jpg", std::nullopt},
      {"../a/only.jpg", std::nullopt},
      {"  ", std::nullopt},
      {"PHOTO.JPG", "later"},
      {"x/photo.jpg", std::nullopt},
      {"._hidden.jpg", "hidden"},
  };
  for (const auto& [path, content] : cases) EXPECT_EQ(media.read(path, 1000), content) << path;
}

// The limit is inclusive: 1000 bytes pass and 1001 do not. The message says 0 Mo because these
// small limits are less than one whole mebibyte.
TEST(ZipArchiveTest, MediaRefusedOnTheirDeclaredSizeThenOnWhatTheyYield) {
  const std::string content(2000, 'x');
  std::istringstream stream(zip_archive({{"a.ged", PERSON},
                                         {"exact.bin", std::string(1000, 'x')},
                                         {"over.bin", std::string(1001, 'x')},
                                         {"lying.bin", content, true, true, 10},
                                         {"lying-stored.bin", content, false, true, 10}}));
  ZipArchive archive(stream);
  ZipMediaSource media(archive, "a.ged");
  EXPECT_EQ(media.read("exact.bin", 1000)->size(), 1000u);
  EXPECT_EQ(message_of([&] { media.read("over.bin", 1000); }),
            "fichier trop volumineux (maximum 0 Mo)");
  // The limit works out as 10 * 100 = 1000. The entry declares 10 bytes, which passes the first
  // check, but yields 2000 and is stopped while being read.
  EXPECT_EQ(message_of([&] { media.read("lying.bin", 10485760 / 1048576 * 100); }),
            "fichier trop volumineux (maximum 0 Mo)");
  // What an entry yields is counted, whatever it declares: a deflated entry
  // longer than it says is read when its true size fits the limit; a stored
  // one whose sizes disagree is refused as unreadable.
  EXPECT_EQ(media.read("lying.bin", 5000)->size(), content.size());
  // The declared 10 bytes fit the limit of 100 but the 2000 stored ones do not, so size is
  // reported before the disagreement. With the limit of 5000 below, only the disagreement is left
  // to report.
  EXPECT_EQ(message_of([&] { media.read("lying-stored.bin", 100); }),
            "fichier trop volumineux (maximum 0 Mo)");
  EXPECT_EQ(message_of([&] { media.read("lying-stored.bin", 5000); }),
            "entrée de l'archive illisible (endommagée, chiffrée ou compressée d'une façon non "
            "prise en charge)");
}

class ArchiveImport : public ImportProfile {
 protected:
  // The position leaves the stream somewhere other than its start, as a caller would who had
  // already read from it.
  corvanthel::importers::gedcom_import::ImportReport import_text(const std::string& content,
                                                                 std::streamoff position = 0) {
    std::istringstream stream(content);
    stream.seekg(position);
    return import_gedcom_file(stream, repository(), file_store(), "envoi");
  }
};

// Builds a text of exactly 52,428,800 bytes, which must import, then one byte more, which must be
// refused.
TEST_F(ArchiveImport, BareFileUpToTheCapAndNoMoreReadPastIt) {
  std::string content = PERSON;
  content += "0 NOTE ";
  // One byte short of the cap, because the newline added next completes it.
  content.resize(52428800 - 1, 'n');
  content += "\n";
  EXPECT_EQ(import_text(content).persons, 1);
  // Turning the final newline into an n before adding another keeps the note on one line while the
  // text grows by one byte.
  content.back() = 'n';
  content += "\n";
  CountingBuffer buffer(content);
  std::istream stream(&buffer);
  EXPECT_EQ(message_of([&] { import_gedcom_file(stream, repository(), file_store(), "x"); }),
            "Fichier GEDCOM trop volumineux (maximum 50 Mo).");
  // Allows the cap, the one byte that proves the text is longer, and a look at the tail for an end
  // record: 22 bytes, plus up to 64 KiB for a comment after it.
  EXPECT_LE(buffer.handed_out, 52428800 + 1 + 65536 + 22);
}

// The first archive declares one byte over the cap although its content is tiny, so the
// declaration alone must refuse it. The second declares 1000 bytes but yields 52,428,801, so the
// count while reading must.
TEST_F(ArchiveImport, GedcomEntryRefusedOnItsDeclaredSizeOrWhatItYields) {
  EXPECT_EQ(message_of([&] {
              import_text(zip_archive({{"a.ged", PERSON, true, true, 52428801}}));
            }),
            "Fichier GEDCOM trop volumineux (maximum 50 Mo).");
  std::string big = PERSON;
  big.resize(52428801, ' ');
  EXPECT_EQ(message_of([&] { import_text(zip_archive({{"a.ged", big, true, true, 1000}})); }),
            "Fichier GEDCOM trop volumineux (maximum 50 Mo).");
}

TEST_F(ArchiveImport, UnreadableArchivesAndEntriesAreRefusedInFrench) {
  std::string broken = zip_archive({{"a.ged", PERSON}});
  // Without a comment the end record is the last 22 bytes, and its offset field starts at byte 16
  // of them, which is 6 from the end.
  broken[broken.size() - 6] = '\x7F';  // the central directory's offset
  EXPECT_EQ(message_of([&] { import_text(broken); }), "Archive .zip illisible.");
  std::string damaged = zip_archive({{"a.ged", PERSON, false}});
  // The entry is stored uncompressed, so the changed byte decodes without error and only the
  // checksum can reveal it.
  damaged[40] ^= 0x55;  // a byte of the entry: its checksum no longer matches
  EXPECT_EQ(message_of([&] { import_text(damaged); }), "Archive .zip illisible.");
}

TEST_F(ArchiveImport, AnArchiveImportsWithItsMediaWhateverItsPositionOrName) {
  const std::string ged =
      "0 HEAD\n0 @I1@ INDI\n1 NAME Jean /Dupont/\n1 OBJE\n2 FILE MEDIAS\\Photo.JPG\n3 FORM jpg\n"
      "4 MEDI photo\n1 OBJE @O1@\n0 @O1@ OBJE\n1 FILE medias/acte.pdf\n1 TITL Acte\n";
  const std::string archive = zip_archive({{"Export/Mon arbre.GED", ged},
                                           {"Export/medias/photo.jpg", corvanthel::testing::images::jpeg()},
                                           {"Export/medias/acte.pdf", "%PDF-1.4"}});
  // The import starts at byte 7 of the stream, so the importer has to go back to the beginning by
  // itself.
  const auto report = import_text(archive, 7);
  // The source is named after the GEDCOM entry, without its folder and suffix, and not after the
  // "envoi" that import_text() passes.
  EXPECT_EQ(report.source, "Mon arbre");
  EXPECT_EQ(report.media, 2);
  EXPECT_EQ(stored_files().size(), 2u);
  EXPECT_TRUE(repository().gedcom_records().empty());
  const auto persons = repository().all_persons();
  ASSERT_EQ(persons.size(), 1u);
  // The suffix is in small letters although the GEDCOM line says "Photo.JPG".
  EXPECT_TRUE(persons[0].photo_file_name->ends_with(".jpg"));
  const auto documents = repository().list_documents(persons[0].identifier);
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_EQ(documents[0].title(), "Acte");
}

TEST_F(ArchiveImport, TheTortureArchiveImportsWithItsMediaStored) {
  std::ifstream in(std::string(CORVANTHEL_SOURCE_DIR) + "/tests/data/gedcom/torture-551.zip",
                   std::ios::binary);
  ASSERT_TRUE(in);
  const auto report = import_gedcom_file(in, repository(), file_store(), "torture-551");
  // Here the source comes from the GEDCOM text rather than from a file name.
  EXPECT_EQ(report.source, "GEDitCOM/Name of source data");
  EXPECT_EQ(repository().count_persons(), report.persons);
  EXPECT_GT(report.persons, 0);
  EXPECT_GT(report.media, 0);
  // Each imported medium has its own name in the store, even where names share one file, so the
  // number of names must equal the reported media.
  EXPECT_EQ(static_cast<std::int64_t>(stored_files().size()), report.media);
  std::int64_t documents = 0;
  std::int64_t photos = 0;
  for (const auto& person : repository().all_persons()) {
    documents += static_cast<std::int64_t>(repository().list_documents(person.identifier).size());
    photos += person.photo_file_name.has_value();
  }
  // A person's photo and documents are counted apart, and together they must account for each
  // medium in the report.
  EXPECT_EQ(documents + photos, report.media);
  EXPECT_GT(report.missing_media, 0);  // the web addresses that the file names
}

// Gives the inode and the link count, which show whether stored names share one file. lstat() does
// not follow a symbolic link, so such a link would appear as an inode of its own instead of
// passing for a hard link. The structure starts zeroed, because a failed EXPECT does not leave the
// function.
struct stat status_of(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

std::string content_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(ArchiveImport, AnEntryNamedByManyLinesIsStoredOnceAndLinkedUnderEachName) {
  // Forty persons name one entry, under three spellings of its path; the
  // first and the last also take it as their photo.
  const std::string photo = corvanthel::testing::images::jpeg(64, 64);
  std::string ged = "0 HEAD\n";
  const int persons = 40;
  for (int i = 1; i <= persons; ++i) {
    ged += "0 @I" + std::to_string(i) + "@ INDI\n1 NAME P" + std::to_string(i) + " /Martin/\n";
    // The spellings differ in case, in slashes and in whether the folder is given, so the entry
    // must be recognised after lookup and not by the text of its path.
    const char* spelling = i % 3 == 0   ? "MEDIAS\\Portrait.JPG"
                           : i % 3 == 1 ? "medias/portrait.jpg"
                                        : "portrait.jpg";
    ged += std::string("1 OBJE\n2 FILE ") + spelling + "\n2 TITL Portrait\n";
    if (i == 1 || i == persons) ged += "1 OBJE\n2 FILE medias/portrait.jpg\n3 FORM jpg\n4 MEDI photo\n";
  }
  const auto report = import_text(zip_archive({{"arbre.ged", ged}, {"medias/portrait.jpg", photo}}));
  // Forty documents and two photos make 42 media, each with its own name in the store. All 42
  // names must be links to one inode.
  EXPECT_EQ(report.media, persons + 2);
  EXPECT_TRUE(report.warnings.empty());
  const std::vector<std::string> names = stored_files();
  ASSERT_EQ(names.size(), static_cast<std::size_t>(persons + 2));
  const auto& directory = file_store().directory;
  const struct stat first = status_of(directory / names.front());
  std::uint64_t distinct_bytes = 0;
  std::set<ino_t> inodes;
  for (const std::string& name : names) {
    const struct stat status = status_of(directory / name);
    EXPECT_EQ(status.st_ino, first.st_ino) << name;
    EXPECT_EQ(status.st_nlink, static_cast<nlink_t>(persons + 2)) << name;
    // insert() reports true only the first time an inode is seen, so the bytes of a shared file
    // are counted once.
    if (inodes.insert(status.st_ino).second) distinct_bytes += static_cast<std::uint64_t>(status.st_size);
  }
  EXPECT_EQ(distinct_bytes, photo.size());  // one copy's bytes

  // Each name keeps the suffix of its own use, and each person its document.
  std::string deleted_identifier;
  std::set<std::string> documents_left;
  for (const auto& person : repository().all_persons()) {
    const auto documents = repository().list_documents(person.identifier);
    ASSERT_EQ(documents.size(), 1u) << person.first_name;
    EXPECT_TRUE(documents[0].file_name().ends_with(".jpg"));
    EXPECT_EQ(documents[0].title(), "Portrait");
    EXPECT_EQ(person.photo_file_name.has_value(), person.first_name == "P1" || person.first_name == "P40");
    if (person.first_name == "P1") {
      deleted_identifier = person.identifier;
    } else {
      documents_left.insert(documents[0].file_name());
    }
  }
  ASSERT_FALSE(deleted_identifier.empty());

  // Deleting one person removes its own names only; every other person's
  // document still reads whole.
  const std::vector<std::string> unused = repository().delete_persons({deleted_identifier});
  // The first person owned two names, the document and the photo. Removing them leaves 40 names
  // and a link count of 40.
  EXPECT_EQ(unused.size(), 2u);
  // Deleting persons returns the names no longer used and leaves the files in place until the
  // caller removes them.
  for (const std::string& name : unused) file_store().remove(name);
  EXPECT_EQ(stored_files().size(), static_cast<std::size_t>(persons));
  for (const std::string& name : documents_left) {
    EXPECT_EQ(content_of(file_store().path_of(name)), photo) << name;
    EXPECT_EQ(status_of(directory / name).st_nlink, static_cast<nlink_t>(persons));
  }
}

TEST_F(ArchiveImport, WhatAnImportWritesIsCappedAndLinksWriteNothing) {
  // A cap of 2500 bytes: a and b are written (2000 bytes), c would go beyond
  // it and is left out, a named again is linked, and the small d still fits.
  const std::string ged =
      "0 HEAD\n0 @I1@ INDI\n1 NAME Jean /Dupont/\n1 OBJE\n2 FILE a.pdf\n1 OBJE\n2 FILE b.pdf\n"
      "1 OBJE\n2 FILE c.pdf\n0 @I2@ INDI\n1 NAME Marie /Dupont/\n1 OBJE\n2 FILE A.PDF\n"
      "1 OBJE\n2 FILE d.pdf\n1 OBJE\n2 FILE c.pdf\n";
  const std::string archive = zip_archive({{"a.ged", ged},
                                           {"a.pdf", std::string(1000, 'a')},
                                           {"b.pdf", std::string(1000, 'b')},
                                           {"c.pdf", std::string(1000, 'c')},
                                           {"d.pdf", std::string(100, 'd')}});
  std::istringstream stream(archive);
  const auto report = import_gedcom_file(stream, repository(), file_store(), "envoi", 2500);
  // The four are a, b, a again under Marie, and d. After a and b the total is 2000; c would make
  // it 3000, while d brings it to 2100. The second request for c is refused once more, as 3100 is
  // still over 2500.
  EXPECT_EQ(report.media, 4);
  // A file left out because of the cap is in the archive, so it gives a warning and does not count
  // as missing.
  EXPECT_EQ(report.missing_media, 0);
  EXPECT_EQ(report.warnings,
            (std::vector<std::string>{
                "Jean Dupont (@I1@), fichier c.pdf ignoré : médias de l'import trop volumineux "
                "(maximum 0 Mo au total)",
                "Marie Dupont (@I2@), fichier c.pdf ignoré : médias de l'import trop volumineux "
                "(maximum 0 Mo au total)"}));
  std::uint64_t written = 0;
  std::set<ino_t> inodes;
  std::multiset<std::string> contents;
  for (const std::string& name : stored_files()) {
    const struct stat status = status_of(file_store().directory / name);
    // Only the first name of an inode adds its size, so this is the number of bytes on disk: 1000
    // + 1000 + 100.
    if (inodes.insert(status.st_ino).second) written += static_cast<std::uint64_t>(status.st_size);
    contents.insert(content_of(file_store().directory / name).substr(0, 1));
  }
  EXPECT_EQ(written, 2100u);
  EXPECT_EQ(inodes.size(), 3u);
  EXPECT_EQ(contents, (std::multiset<std::string>{"a", "a", "b", "d"}));
  std::size_t documents = 0;
  for (const auto& person : repository().all_persons())
    documents += repository().list_documents(person.identifier).size();
  EXPECT_EQ(documents, 4u);
}

std::uint32_t crc_of(const std::string& bytes) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// Other bytes of the same length and the same CRC-32: the first byte changed,
// the last four chosen to make up for it (the CRC of a fixed length is affine,
// and its last 32 bits map onto every value).
std::string crc_twin(const std::string& content) {
  // The text must have at least five bytes. With four, the changed byte would be among the four
  // correcting ones, and the correction would merely undo the change.
  const std::size_t size = content.size();
  const std::uint32_t zero = crc_of(std::string(size, '\0'));
  // Removing the CRC of an all-zero text of the same length takes away the constant part. What
  // remains is linear under XOR: the value of two combined changes is the XOR of their values.
  const auto linear = [&](const std::string& bytes) { return crc_of(bytes) ^ zero; };
  std::string first(size, '\0');
  first[0] = 1;
  // Gaussian elimination over the 32 bits of the last four bytes: each row
  // keeps its value and the bits whose sum gives it.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> rows;
  for (int bit = 0; bit < 32; ++bit) {
    std::string one(size, '\0');
    // One row for each bit of the tail. Bit 10, for example, is bit 2 of the second of the last
    // four bytes.
    one[size - 4 + bit / 8] = static_cast<char>(1 << (bit % 8));
    rows.emplace_back(linear(one), 1u << bit);
  }
  // The effect on the CRC of flipping the lowest bit of the first byte, which the tail has to
  // cancel.
  std::uint32_t wanted = linear(first);
  std::uint32_t chosen = 0;
  for (int bit = 31; bit >= 0; --bit) {
    const auto pivot = std::find_if(rows.begin(), rows.end(), [&](const auto& row) {
      return ((row.first >> bit) & 1) != 0;
    });
    if (pivot == rows.end()) continue;
    // Copied before the erase, which invalidates the iterator.
    const auto row = *pivot;
    rows.erase(pivot);
    // Clears this bit from the remaining rows, so each later pivot affects only lower bits. The
    // second member is combined in the same way and keeps recording which tail bits make up the
    // value.
    for (auto& other : rows) {
      if ((other.first >> bit) & 1) other = {other.first ^ row.first, other.second ^ row.second};
    }
    // Adding the pivot clears this bit of wanted. Once all bits are done wanted is zero, and
    // chosen holds the tail bits to flip.
    if ((wanted >> bit) & 1) {
      wanted ^= row.first;
      chosen ^= row.second;
    }
  }
  std::string twin = content;
  twin[0] = static_cast<char>(twin[0] ^ 1);
  for (int bit = 0; bit < 32; ++bit) {
    // Flips the chosen bits in the real text, using the same numbering of bits as the rows above.
    if ((chosen >> bit) & 1) twin[size - 4 + bit / 8] = static_cast<char>(twin[size - 4 + bit / 8] ^ (1 << (bit % 8)));
  }
  return twin;
}

TEST_F(ArchiveImport, EntriesOfEqualCrcAndSizesButOtherBytesAreStoredApart) {
  const std::string first = "Acte de naissance de Jean Dupont, 1850.";
  const std::string second = crc_twin(first);
  ASSERT_NE(first, second);
  ASSERT_EQ(crc_of(first), crc_of(second));
  const std::string ged = PERSON + "1 OBJE\n2 FILE a.txt\n1 OBJE\n2 FILE b.txt\n";
  // Both entries are stored uncompressed, so their compressed sizes agree as well as their lengths
  // and checksums. Only a comparison of the bytes can tell them apart.
  const auto report = import_text(zip_archive({{"arbre.ged", ged},
                                               {"a.txt", first, false},
                                               {"b.txt", second, false}}));
  EXPECT_EQ(report.media, 2);
  std::multiset<std::string> contents;
  std::set<ino_t> inodes;
  for (const std::string& name : stored_files()) {
    contents.insert(content_of(file_store().directory / name));
    inodes.insert(status_of(file_store().directory / name).st_ino);
  }
  EXPECT_EQ(contents, (std::multiset<std::string>{first, second}));
  // Sharing files by CRC and size alone would leave one inode here, and one of the two texts would
  // be lost.
  EXPECT_EQ(inodes.size(), 2u);
}

// The archive (built with no comment) whose end record leads to a second
// directory, where the record named `moved` points at the data of the record
// named `target`, while a ZIP64 end record, through its locator, leads to the
// archive's own.
std::string with_wide_end_record(const std::string& archive, const std::string& moved, const std::string& target) {
  using corvanthel::testing::put16;
  using corvanthel::testing::put32;
  const std::string second = with_second_directory(archive, moved, target);
  const std::size_t end = archive.size() - 22;
  const std::uint32_t directory_size = corvanthel::testing::read32(archive, end + 12);
  // Reads only the low byte of the entry count, which is enough for archives of fewer than 256
  // entries.
  const std::uint32_t count = static_cast<unsigned char>(archive[end + 10]);
  // Places the second directory where the end record stood. It has the same size as the first,
  // since only the offset within one record differs, so directory_size serves for both.
  std::string out = archive.substr(0, end) + second.substr(archive.size(), directory_size);
  // ZIP fields are little-endian, so the low half is written first.
  const auto put64 = [](std::string& to, std::uint64_t value) {
    put32(to, static_cast<std::uint32_t>(value));
    put32(to, static_cast<std::uint32_t>(value >> 32));
  };
  const std::size_t wide_end = out.size();
  put32(out, 0x06064b50);
  // The record's size without its signature and this field: 2 + 2 + 4 + 4 + 8 + 8 + 8 + 8 = 44 for
  // the fields that follow.
  put64(out, 44);
  put16(out, 45);
  put16(out, 45);
  put32(out, 0);
  put32(out, 0);
  put64(out, count);
  put64(out, count);
  put64(out, directory_size);
  // The wide record keeps the offset of the archive's own directory, where each name leads to its
  // own data.
  put64(out, corvanthel::testing::read32(archive, end + 16));
  put32(out, 0x07064b50);
  put32(out, 0);
  put64(out, wide_end);
  put32(out, 1);
  // Keeps the first 16 bytes of the old end record, counts and directory size included, and
  // replaces only what follows. The new offset is the old end record's position, where the second
  // directory now begins.
  out += archive.substr(end, 16);
  put32(out, static_cast<std::uint32_t>(end));
  put16(out, 0);
  return out;
}

TEST_F(ArchiveImport, AnArchiveWhoseDirectoriesDisagreeIsRefusedAndAgreeingOnesImport) {
  // b.txt has other bytes than a.txt, but the same length and CRC-32.
  const std::string first = "Acte de naissance de Jean Dupont, 1850.";
  const std::string second = crc_twin(first);
  // Each import its own GEDCOM text (a text is imported once).
  const auto ged = [](int person) {
    return "0 HEAD\n0 @I1@ INDI\n1 NAME Jean" + std::to_string(person) +
           " /Dupont/\n1 OBJE\n2 FILE a.txt\n1 OBJE\n2 FILE b.txt\n1 OBJE\n2 FILE c.txt\n";
  };
  const std::string archive = zip_archive({{"arbre.ged", ged(1)}, {"a.txt", first, false}, {"b.txt", second, false}});
  const std::string before = dump();
  // A second directory, in the comment, that points b.txt at a.txt's data.
  EXPECT_EQ(message_of([&] { import_text(with_second_directory(archive, "b.txt", "a.txt")); }),
            "Archive .zip illisible : ses répertoires centraux se contredisent.");
  // The refusal must come before anything is written. The first case below also relies on this,
  // since it imports the same GEDCOM text again.
  EXPECT_EQ(dump(), before);
  EXPECT_TRUE(stored_files().empty());
  // The same directory twice imports; so does one that names a.txt's data
  // under c.txt too, stored once; and one whose end record and ZIP64 end
  // record lead to other directories, its entries stored apart.
  struct Case {
    std::string archive;
    std::size_t stored;
  };
  const std::vector<Case> cases = {
      {with_second_directory(archive), 2},
      {zip_archive({{"arbre.ged", ged(2)},
                    {"a.txt", first, false},
                    {"b.txt", second, false},
                    {"c.txt", "", false, true, std::nullopt, 1}}),
       3},
      {with_wide_end_record(zip_archive({{"arbre.ged", ged(3)}, {"a.txt", first, false}, {"b.txt", second, false}}),
                            "b.txt", "a.txt"),
       2}};
  for (const Case& imported : cases) {
    const std::vector<std::string> earlier = stored_files();
    EXPECT_EQ(import_text(imported.archive).media, static_cast<std::int64_t>(imported.stored));
    std::vector<std::string> added;
    // set_difference() needs both lists sorted alike, so this relies on stored_files() returning
    // its names in order. Only what the present case added is then examined.
    std::ranges::set_difference(stored_files(), earlier, std::back_inserter(added));
    std::map<std::string, std::set<ino_t>> inodes;
    for (const std::string& name : added)
      inodes[content_of(file_store().directory / name)].insert(status_of(file_store().directory / name).st_ino);
    EXPECT_EQ(added.size(), imported.stored);
    // Checks that no content other than the two texts was stored. Looking up a missing text with
    // [] would create an empty set for it, which the two size checks that follow would catch.
    EXPECT_EQ(inodes, (std::map<std::string, std::set<ino_t>>{{first, inodes[first]}, {second, inodes[second]}}));
    EXPECT_EQ(inodes[first].size(), 1u);
    EXPECT_EQ(inodes[second].size(), 1u);
  }
}

// The identity follows the entry found, not the spelling, so a match by file name alone gives the
// same identity as the full path.
TEST(ZipMediaSourceIdentity, EverySpellingOfAnEntryIsOneFileAndAMissingPathNoEntry) {
  std::istringstream stream(zip_archive({{"a.ged", PERSON}, {"m/p.jpg", "1"}, {"q.jpg", "2"}}));
  ZipArchive archive(stream);
  ZipMediaSource media(archive, "a.ged");
  EXPECT_EQ(media.identity("m/p.jpg"), media.identity("M\\P.JPG"));
  EXPECT_EQ(media.identity("m/p.jpg"), media.identity("C:\\x\\p.jpg"));
  EXPECT_NE(media.identity("m/p.jpg"), media.identity("q.jpg"));
  // A path that names no entry never shares the identity of one.
  for (const std::string missing : {"#0", "#1", "#2", "absent.jpg"}) {
    EXPECT_NE(media.identity(missing), media.identity("m/p.jpg")) << missing;
    EXPECT_NE(media.identity(missing), media.identity("q.jpg")) << missing;
  }
}

TEST_F(ArchiveImport, AFailedArchiveImportLeavesProfileAndFileStoreAsTheyWere) {
  // Makes the first insert of a document fail. In SQLite, ABORT undoes only the statement that
  // failed, so rows written earlier in the import disappear only if the importer rolls them back.
  execute(
      "CREATE TRIGGER fail_midway BEFORE INSERT ON documents BEGIN SELECT RAISE(ABORT, 'no'); END");
  const std::string ged =
      "0 HEAD\n0 @I1@ INDI\n1 OBJE\n2 FILE a.pdf\n1 OBJE\n2 FILE b.pdf\n0 @I2@ INDI\n";
  // Taken after the trigger is created, so that the trigger itself cannot appear as a difference.
  const std::string before = dump();
  EXPECT_ANY_THROW(import_text(zip_archive({{"a.ged", ged}, {"a.pdf", "%PDF"}, {"b.pdf", "%PDF"}})));
  EXPECT_EQ(dump(), before);
  // A database rollback does not reach the disk, so files already written must be removed
  // separately.
  EXPECT_TRUE(stored_files().empty());
}

}  // namespace
