/*
 * Exercises the file store on a temporary directory, and the photo recognition and document
 * delivery rules on values in memory. The store cases follow a file from a stream or bytes,
 * through an unfinished name, to a final name made of a 32-character identifier and a checked
 * suffix, then look it up, share it and remove it. After a failure they list the directory,
 * because a refused or broken operation must leave nothing behind. Recognition cases build small
 * images and damage chosen bytes; delivery cases map a declared media type to what is sent.
 */
#include "corvanthel/storage/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>
#include <streambuf>

#include "corvanthel/domain/models.hpp"
#include "corvanthel/support/errors.hpp"
#include "tests/storage/image_samples.hpp"
#include "tests/fixtures/storage.hpp"

namespace corvanthel::storage::files {
namespace {

namespace fs = std::filesystem;
namespace images = testing::images;
using domain::models::DomainError;
using domain::models::matches_identifier_pattern;

constexpr std::uint64_t MiB = 1048576;

using testing::entries_of;

std::string content_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string message_of(const std::function<void()>& action) { return testing::domain_message(action); }

// A stream that delivers `good` bytes and then fails, as a dropped
// connection or an unreadable temporary file does.
class FailingBuffer : public std::streambuf {
 public:
  // An istream's own read functions catch what the buffer throws and set badbit, so a failure here
  // can look like an early end to code that does not check the stream state.
  explicit FailingBuffer(std::size_t good) : remaining_(good) {}

 protected:
  // Called when the current chunk is used up. It hands out at most 4096 bytes at a time: with 3
  // MiB + 100 that is 768 full chunks, one of 100 bytes, then the exception. The zero check comes
  // first, so a chunk has at least one byte and reading chunk_[0] is valid.
  int_type underflow() override {
    if (remaining_ == 0) throw std::runtime_error("connexion perdue");
    std::size_t count = std::min(remaining_, chunk_.size());
    remaining_ -= count;
    setg(chunk_.data(), chunk_.data(), chunk_.data() + count);
    return traits_type::to_int_type(chunk_[0]);
  }

 private:
  std::size_t remaining_;
  std::array<char, 4096> chunk_{};
};

class FileStoreTest : public ::testing::Test {
 protected:
  // Declared before the store, whose initialiser uses its path; members are built in this order
  // and destroyed in reverse.
  testing::TemporaryDirectory temporary;
  FileStore store{temporary.path() / "files"};

  // Saves through the stream overload, where other cases call save_bytes or write_bytes with the
  // content in memory.
  std::string save(const std::string& content, std::string_view suffix = "",
                   std::uint64_t maximum = MAXIMUM_DOCUMENT_BYTES) {
    std::istringstream source(content);
    return store.save(source, suffix, maximum);
  }
};

// ---------------------------------------------------------------------------
// Pending files

TEST_F(FileStoreTest, APendingFileIsServedUnderItsUnfinishedNameUntilKeptAndGoesWhenDropped) {
  // The bytes are on disk as soon as write_bytes returns, under the prefix followed by the final
  // name. name() already gives the final name, so a row can refer to it before keep() is called.
  PendingFile kept = store.write_bytes("gardé", ".pdf", MiB);
  const fs::path unfinished = store.directory / (std::string(UNFINISHED_PREFIX) + kept.name());
  EXPECT_EQ(store.path_of(kept.name()), unfinished);
  // Settling passes over a file this process is writing, named by a row or not.
  store.settle_unfinished([](const std::string&) { return false; });
  EXPECT_EQ(entries_of(store.directory), std::vector<std::string>{unfinished.filename().string()});
  // Moves the file from its unfinished name to the final one; path_of follows, with the same
  // argument before and after.
  kept.keep();
  EXPECT_EQ(store.path_of(kept.name()), store.directory / kept.name());
  EXPECT_EQ(content_of(store.path_of(kept.name())), "gardé");
  {
    // Leaves its block without keep(), so its destructor deletes the file. The listing below then
    // holds the kept file alone.
    PendingFile dropped = store.write_bytes("perdu", ".pdf", MiB);
  }
  EXPECT_EQ(entries_of(store.directory), std::vector<std::string>{kept.name()});
}

// mark() moves a stored file to its unfinished name, and finish() deletes it. A removal destroyed
// before finish() puts the file back under its own name, which is what a caller needs when the
// change of its row fails.
TEST_F(FileStoreTest, APendingRemovalServesTheFileUntilFinishedAndGivesItBackWhenDropped) {
  const std::string kept = save("gardé", ".pdf");
  const std::string removed = save("ôté", ".pdf");
  const fs::path unfinished = store.directory / (std::string(UNFINISHED_PREFIX) + removed);
  {
    PendingRemoval dropped(store);
    dropped.mark({kept});
  }
  EXPECT_EQ(content_of(store.directory / kept), "gardé");
  PendingRemoval removal(store);
  // A name that is no stored one, and a missing file, are removed as they are.
  std::ofstream(store.directory / "autre.txt") << "autre";
  // Three kinds of name in one call: the stored file is renamed, "autre.txt" stays in place until
  // finish(), and the well-formed name without a file is skipped without an error.
  removal.mark({removed, "autre.txt", "0123456789abcdef0123456789abcdef"});
  EXPECT_EQ(store.path_of(removed), unfinished);
  // Settling passes over a file being removed, named by a row or not.
  store.settle_unfinished([](const std::string&) { return true; });
  std::vector<std::string> expected{unfinished.filename().string(), kept, "autre.txt"};
  // The kept name is freshly generated, so its place relative to "autre.txt" differs between runs.
  // Sorting avoids assuming an order.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries_of(store.directory), expected);
  removal.finish();
  EXPECT_EQ(entries_of(store.directory), std::vector<std::string>{kept});
}

// An unfinished name is the prefix, 32 lower-case hexadecimal digits and an optional suffix that
// passes the suffix rule. Refused are a name without the prefix, one with too few digits, one with
// upper-case digits, one with a hyphen in its suffix, and one with a lone dot in place of the
// prefix.
TEST(UnfinishedNames, OnlyThePrefixBeforeAStoredNameIsUnfinished) {
  const std::string stored = "0123456789abcdef0123456789abcdef";
  const std::string prefix(UNFINISHED_PREFIX);
  EXPECT_EQ(detail::final_name_of_unfinished(prefix + stored + ".jpg"), stored + ".jpg");
  EXPECT_EQ(detail::final_name_of_unfinished(prefix + stored), stored);
  for (const std::string other : {stored + ".jpg", prefix + "0123.jpg", prefix + stored + ".jp-g",
                                  prefix + "0123456789ABCDEF0123456789abcdef", "." + stored}) {
    EXPECT_FALSE(detail::final_name_of_unfinished(other)) << other;
  }
}

// ---------------------------------------------------------------------------
// Saving

TEST_F(FileStoreTest, ConstructorCreatesMissingParentsAndRefusesAFileInPlace) {
  FileStore nested(temporary.path() / "a" / "b" / "files");
  EXPECT_TRUE(fs::is_directory(nested.directory));
  EXPECT_EQ(nested.directory, temporary.path() / "a" / "b" / "files");
  FileStore again(nested.directory);  // an existing directory is simply used

  std::ofstream(temporary.path() / "plain") << "x";
  // A regular file standing where the directory should be is reported at construction, not at the
  // first save.
  EXPECT_THROW(FileStore(temporary.path() / "plain"), fs::filesystem_error);
}

TEST_F(FileStoreTest, StreamAtTheLimitIsSavedWholeAndOneByteMoreLeavesNoFile) {
  // Over two chunks, so that the limit is crossed inside the third read.
  const std::uint64_t limit = 2 * MiB + MiB / 2;
  std::string content(limit, 'a');
  // A different last byte shows up a save that loses or repeats the end of the stream.
  content[limit - 1] = 'z';
  const std::string name = save(content, ".bin", limit);
  EXPECT_EQ(content_of(store.directory / name), content);

  // One byte over 2.5 MiB is refused. The message says 2 because the size is given in whole
  // mebibytes, rounded down.
  EXPECT_EQ(message_of([&] { save(content + "!", ".bin", limit); }),
            "Fichier trop volumineux (maximum 2 Mo).");
  // What had been written before the limit was crossed is gone; the file saved earlier is
  // untouched.
  EXPECT_EQ(entries_of(store.directory), std::vector<std::string>{name});
}

// The message divides by 1048576 and drops the remainder, so a limit of 1.5 MiB is announced as 1
// Mo. The second half checks that save_bytes applies the limit as the stream overload does.
TEST_F(FileStoreTest, PhotoAndDocumentLimitsNameTheirSizeInMebibytes) {
  EXPECT_EQ(size_message(MAXIMUM_PHOTO_BYTES), "Fichier trop volumineux (maximum 10 Mo).");
  EXPECT_EQ(size_message(MAXIMUM_DOCUMENT_BYTES), "Fichier trop volumineux (maximum 50 Mo).");
  EXPECT_EQ(size_message(MiB + MiB / 2), "Fichier trop volumineux (maximum 1 Mo).");
  std::string photo(MAXIMUM_PHOTO_BYTES + 1, 'p');
  EXPECT_EQ(message_of([&] { store.save_bytes(photo, ".jpg", MAXIMUM_PHOTO_BYTES); }),
            size_message(MAXIMUM_PHOTO_BYTES));
  EXPECT_TRUE(entries_of(store.directory).empty());
}

// No bytes is valid content, not an error. With an empty suffix the name is the bare identifier.
TEST_F(FileStoreTest, EmptyStreamGivesAnEmptyFileUnderAFreshName) {
  const std::string first = save("");
  const std::string second = save("");
  EXPECT_TRUE(matches_identifier_pattern(first));
  EXPECT_NE(first, second);
  EXPECT_EQ(fs::file_size(store.directory / first), 0u);
}

// Names do not come from the content, so equal files are neither merged nor overwritten, and
// removing one cannot take away the other.
TEST_F(FileStoreTest, SameContentSavedTwiceGivesTwoFiles) {
  const std::string first = save("même contenu", ".txt");
  const std::string second = save("même contenu", ".txt");
  EXPECT_NE(first, second);
  EXPECT_EQ(entries_of(store.directory).size(), 2u);
}

TEST_F(FileStoreTest, FailingStreamLeavesNoPartialFile) {
  // Three full chunks arrive before the failure: the file had been written.
  FailingBuffer buffer(3 * MiB + 100);
  std::istream source(&buffer);
  // The 50 MiB limit is far above what the buffer delivers, so it is the broken stream that ends
  // the save. The type of the error is left open.
  EXPECT_ANY_THROW(store.save(source, ".pdf", MAXIMUM_DOCUMENT_BYTES));
  EXPECT_TRUE(entries_of(store.directory).empty());
}

// A suffix that breaks the rule is dropped whole, neither shortened nor repaired, and the file is
// still saved under its bare identifier.
TEST_F(FileStoreTest, SuffixIsKeptLoweredOnlyWhenItPassesTheRule) {
  struct Case {
    const char* name;
    std::string suffix;
    std::string expected;
  };
  // The limit is ten characters including the dot, counted in code points: a dot and nine accented
  // letters pass although they take 19 bytes. Lowering goes beyond ASCII, as the roman numeral
  // shows. A letter followed by a separate combining accent is refused, while the same letter as
  // one code point passes. A leading dot is not required.
  const std::vector<Case> cases = {
      {"upper case lowered", ".JPG", ".jpg"},
      {"several dots", ".tar.gz", ".tar.gz"},
      {"ten characters", ".abcdefghi", ".abcdefghi"},
      {"eleven characters", ".abcdefghij", ""},
      {"hyphen", ".tar-gz", ""},
      {"lone dot", ".", ""},
      {"empty", "", ""},
      {"accented letter", ".\xC3\xA9", ".\xC3\xA9"},
      {"combining accent", ".e\xCC\x81", ""},
      {"roman numeral", ".\xE2\x85\xAB", ".\xE2\x85\xBB"},
      {"vulgar fraction", ".\xC2\xBD", ".\xC2\xBD"},
      {"no dot", "pdf", "pdf"},
      {"separator", "./etc", ""},
      {"nul byte", std::string(".p\0f", 4), ""},
      {"invalid utf-8", ".\xFF", ""},
      {"ten code points in more bytes", ".\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
                                        "\xC3\xA9\xC3\xA9",
       ".\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = save("x", c.suffix);
    // The identifier takes the first 32 characters, so what follows is the suffix exactly as the
    // store kept it.
    EXPECT_TRUE(matches_identifier_pattern(name.substr(0, 32)));
    EXPECT_EQ(name.substr(32), c.expected);
    EXPECT_TRUE(fs::is_regular_file(store.directory / name));
  }
}

// The limit is inclusive: 3 MiB passes with a limit of 3 MiB. With a limit one byte lower the
// message says 2 Mo, again rounded down.
TEST_F(FileStoreTest, ReadUploadReturnsTheWholeStreamWithinTheLimit) {
  std::istringstream empty("");
  EXPECT_EQ(read_upload(empty, 10), "");
  std::string content(3 * MiB, 'r');
  std::istringstream exact(content);
  EXPECT_EQ(read_upload(exact, content.size()), content);
  std::istringstream over(content);
  EXPECT_EQ(message_of([&] { read_upload(over, content.size() - 1); }),
            "Fichier trop volumineux (maximum 2 Mo).");
}

// ---------------------------------------------------------------------------
// Finding and deleting

TEST_F(FileStoreTest, PathOfAcceptsOnlyTheBareNameOfAStoredFile) {
  const std::string stored = save("x", ".txt");
  fs::create_directory(store.directory / "sub");
  // The nested file and the link's target both exist, so these cases are refused for the form or
  // kind of the name and not because nothing is there.
  std::ofstream(store.directory / "sub" / stored) << "y";
  fs::create_symlink(store.directory / stored, store.directory / "link");

  EXPECT_EQ(store.path_of(stored), store.directory / stored);
  struct Case {
    const char* name;
    std::string file_name;
  };
  // The parent and absolute forms lead back to the very file that is stored and are refused all
  // the same. The NUL case would match the stored file if the name were cut at its first NUL, as a
  // C string is.
  const std::vector<Case> cases = {
      {"directory part", "sub/" + stored},
      {"parent part", "../files/" + stored},
      {"absolute path", (store.directory / stored).string()},
      {"empty", ""},
      {"dot", "."},
      {"dot dot", ".."},
      {"subdirectory", "sub"},
      {"trailing slash", stored + "/"},
      {"missing", "0123456789abcdef0123456789abcdef"},
      {"nul byte", stored + std::string("\0.x", 3)},
      {"symbolic link", "link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Caught by hand because the fields matter too: the error carries the name exactly as given,
    // and each refusal has the same code as a missing file, so a caller needs one handler for them
    // all.
    try {
      store.path_of(c.file_name);
      ADD_FAILURE() << "accepted";
    } catch (const support::FileNotFoundError& error) {
      EXPECT_EQ(error.file_name(), c.file_name);
      EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    }
  }
}

TEST_F(FileStoreTest, RemoveUsesTheFinalComponentAndNeverRemovesADirectory) {
  const std::string stored = save("x");
  // Unlike path_of, remove drops the directory part: "sub/" before the name still deletes the file
  // in the store itself, although no such subdirectory exists yet.
  store.remove("sub/" + stored);
  EXPECT_FALSE(fs::exists(store.directory / stored));
  store.remove("0123456789abcdef0123456789abcdef");  // missing: nothing happens

  // An empty directory is the telling case, since std::filesystem::remove would delete it. The
  // store has to check the kind of entry first and raise an error.
  fs::create_directory(store.directory / "empty");
  for (const std::string name : {"", ".", "..", "empty"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(store.remove(name), fs::filesystem_error);
  }
  EXPECT_TRUE(fs::is_directory(store.directory));
  EXPECT_TRUE(fs::is_directory(store.directory / "empty"));
}

TEST_F(FileStoreTest, RemoveOfANameCutByNulTouchesNothing) {
  const std::string stored = save("x");
  // Seven bytes: the NUL and the six letters of "suffix". Passed on as a C string, the name would
  // end at the NUL and the stored file would be deleted.
  store.remove(stored + std::string("\0suffix", 7));
  EXPECT_TRUE(fs::exists(store.directory / stored));
}

// ---------------------------------------------------------------------------
// Sharing a stored file

struct stat status_of(const fs::path& path) {
  // The word struct is needed because the system header also declares a function named stat, which
  // hides the type. lstat does not follow links, so the result describes the entry itself. On
  // failure the zeroed structure is returned and the test goes on, as a fatal assertion is not
  // possible in a function that returns a value.
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

TEST_F(FileStoreTest, ShareLinksTheSameBytesUnderANameOfItsOwn) {
  const std::string stored = save("contenu", ".png");
  // The last argument limits the bytes that may be copied. A hard link writes none, so even 0 is
  // enough here, and written_bytes stays 0.
  const std::optional<SharedFile> shared = store.share(stored, ".JPG", 0);
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->written_bytes, 0u);
  EXPECT_NE(shared->name, stored);
  EXPECT_TRUE(matches_identifier_pattern(shared->name.substr(0, 32)));
  EXPECT_EQ(shared->name.substr(32), ".jpg");
  const struct stat first = status_of(store.directory / stored);
  const struct stat second = status_of(store.directory / shared->name);
  // The same inode under two names means one set of bytes on disk, and the link count of 2
  // confirms it.
  EXPECT_EQ(first.st_ino, second.st_ino);
  EXPECT_EQ(second.st_nlink, 2u);
  // Removing one name leaves the other whole.
  store.remove(stored);
  EXPECT_EQ(content_of(store.path_of(shared->name)), "contenu");
  EXPECT_EQ(status_of(store.directory / shared->name).st_nlink, 1u);
}

// An unknown source is an error, unlike a copy over its limit, which gives an empty result.
// "../files" does lead to an existing directory, but it is no stored name.
TEST_F(FileStoreTest, ShareOfANameThatIsNoStoredFileFails) {
  for (const std::string name : {"0123456789abcdef0123456789abcdef", "../files", ""}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(store.share(name, "", MAXIMUM_DOCUMENT_BYTES), support::FileNotFoundError);
  }
  EXPECT_TRUE(entries_of(store.directory).empty());
}

// Takes the place of the system link call, with its convention of returning -1 and setting errno.
// EXDEV means the two paths are on different file systems, where a hard link cannot be made and a
// copy is the way out.
int refuse_link(const char*, const char*) {
  errno = EXDEV;
  return -1;
}
// EMLINK means the file already has as many names as its file system permits; this also leads to a
// copy.
int refuse_link_too_many(const char*, const char*) {
  errno = EMLINK;
  return -1;
}
// An input/output error says nothing about links being unsupported, so it must reach the caller
// and not be covered by a copy.
int fail_link(const char*, const char*) {
  errno = EIO;
  return -1;
}

TEST_F(FileStoreTest, ShareCopiesWhereLinksAreRefusedWithinTheCopyLimit) {
  // Five bytes over a whole number of mebibytes, so a copy made in chunks has to handle a partial
  // last one.
  const std::string content(3 * MiB + 5, 'c');
  const std::string stored = save(content, ".pdf");
  for (detail::LinkCall refused : {&refuse_link, &refuse_link_too_many}) {
    // The detail function takes the link call as a parameter, which lets the refusal be produced
    // on any file system. The limit equals the size, and this is still allowed.
    const std::optional<SharedFile> copy =
        detail::share(store, stored, ".pdf", content.size(), refused);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->written_bytes, content.size());
    // Different inodes show that this is a real copy, with bytes of its own.
    EXPECT_NE(status_of(store.directory / copy->name).st_ino, status_of(store.directory / stored).st_ino);
    EXPECT_EQ(content_of(store.path_of(copy->name)), content);
    // Clears the copy, so that the counts after the loop expect the source file alone.
    store.remove(copy->name);
  }
  // A copy beyond its limit is not made, and leaves nothing.
  EXPECT_FALSE(detail::share(store, stored, ".pdf", content.size() - 1, &refuse_link));
  EXPECT_EQ(entries_of(store.directory).size(), 1u);
  // Any other failure of the link is an error of the file system.
  EXPECT_THROW(detail::share(store, stored, ".pdf", content.size(), &fail_link), fs::filesystem_error);
  EXPECT_EQ(entries_of(store.directory).size(), 1u);
}

// ---------------------------------------------------------------------------
// Photo recognition

std::string with_byte_flipped(std::string content, std::size_t position) {
  // Changes the lowest bit of one byte. The length and all other bytes stay as they were, so a
  // refusal comes from the content check and not from a size mismatch.
  content[position] = static_cast<char>(content[position] ^ 0x01);
  return content;
}

TEST(DetectPhotoSuffix, RecognisesTheFourFormatsFromContent) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> expected;
  };
  // Recognition gets the bytes and no file name. A JPEG that stops after its first scan has begun
  // and a PNG with extra bytes after its end are still accepted.
  const std::vector<Case> cases = {
      {"png", images::png(), ".png"},
      {"jpeg", images::jpeg(), ".jpg"},
      {"lossy webp", images::webp(false), ".webp"},
      {"lossless webp", images::webp(true), ".webp"},
      {"gif", images::gif(), ".gif"},
      {"jpeg cut after its first scan began", images::jpeg().substr(0, images::jpeg().size() - 40),
       ".jpg"},
      {"png with bytes after its end", images::png() + "trailing", ".png"},
      // Phone photos carry a multi-picture segment naming further pictures
      // after the first; the first is an ordinary JPEG.
      {"jpeg with a multi-picture segment", [] {
         std::string content = images::jpeg();
         std::string segment = images::bytes({0xFF, 0xE2});
         // A JPEG segment length counts its own two bytes and the payload, here 2 + 8 = 10, but
         // not the marker.
         images::put16be(segment, 2 + 8);
         segment += std::string("MPF\0II*\0", 8);
         // Position 2 is just after the two-byte start marker, where the first segment belongs.
         content.insert(2, segment);
         return content;
       }(),
       ".jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detect_photo_suffix(c.content), c.expected);
  }
}

TEST(DetectPhotoSuffix, RefusesOtherFormatsAndNonImages) {
  std::string bmp = "BM";
  // Two magic letters and 52 zero bytes make 54, the size of a BMP file header with the common
  // 40-byte information header. The content is therefore refused for its format and not for being
  // too short.
  bmp += std::string(52, '\0');
  struct Case {
    const char* name;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"text", "Ceci n'est pas une image."},
      {"pdf", "%PDF-1.4\n1 0 obj\n<< >>\nendobj\n"},
      {"bmp", bmp},
      {"tiff", images::bytes({'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0})},
      {"svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
      {"png signature alone", images::png().substr(0, 8)},
      {"jpeg magic then garbage", images::bytes({0xFF, 0xD8, 0xFF, 0x00, 0x12, 0x34})},
      {"riff that is not webp", "RIFF\x04\x00\x00\x00WAVE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detect_photo_suffix(c.content), std::nullopt);
  }
}

TEST(DetectPhotoSuffix, RefusesBrokenTruncatedAndLyingStructures) {
  const std::string png = images::png();
  const std::string jpeg = images::jpeg();
  const std::string webp = images::webp(false);
  const std::string gif = images::gif();
  std::string webp_lying_riff = webp;
  // Byte 4 is the lowest byte of the little-endian RIFF size. Adding 2 makes the container claim
  // two bytes more than there are.
  webp_lying_riff[4] = static_cast<char>(webp_lying_riff[4] + 2);
  std::string webp_lying_chunk = webp;
  // Bytes 16 and 17 are the low half of the first chunk's size, after the 12-byte RIFF header and
  // the chunk's four-letter name. Set to 0xFF they claim at least 65535 bytes.
  webp_lying_chunk[16] = static_cast<char>(0xFF);
  webp_lying_chunk[17] = static_cast<char>(0xFF);
  std::string jpeg_lying_segment = jpeg;
  jpeg_lying_segment[4] = static_cast<char>(0x7F);  // first segment length far past the end
  std::string png_lying_length = png;
  png_lying_length[8] = static_cast<char>(0x80);  // IHDR length of more than 2^31
  // A Huffman table whose sixteen counts add up to more symbols (300) than a
  // table can hold, followed by those symbols: table readers that trust the
  // counts write past their arrays.
  std::string jpeg_overfull_table = images::jpeg_with_size(8, 8);
  std::string table = images::bytes({0xFF, 0xC4});
  // The length covers its own 2 bytes, 1 byte for the table's class and number, 16 counts and 300
  // symbols: 319 in all. The segment is thus consistent with its length, and the sum of the counts
  // is its only fault.
  images::put16be(table, 2 + 1 + 16 + 300);
  table.push_back(0x00);
  // Fourteen counts of zero and two of 150 make the sixteen counts, with a sum of 300.
  table += std::string(14, '\0') + images::bytes({150, 150}) + std::string(300, '\x01');
  jpeg_overfull_table.insert(2, table);
  struct Case {
    const char* name;
    std::string content;
  };
  // Offsets follow the formats. In a PNG, 8 signature bytes, 8 for the chunk length and type, and
  // 13 of header data put the first checksum byte at 29; the end chunk takes the last 12 bytes. In
  // a GIF the first 13 bytes are the header and the screen description. Zero width or height is
  // refused even where the rest is well formed.
  const std::vector<Case> cases = {
      {"jpeg with an overfull huffman table", jpeg_overfull_table},
      {"png with a checksum byte flipped", with_byte_flipped(png, 8 + 8 + 13)},
      {"png with a data byte flipped", with_byte_flipped(png, png.size() - 20)},
      {"png cut before its end chunk", png.substr(0, png.size() - 12)},
      {"png cut inside a chunk", png.substr(0, 40)},
      {"png with a lying chunk length", png_lying_length},
      {"png with zero width", images::png_with_size(0, 5)},
      {"jpeg cut before its first scan", jpeg.substr(0, 100)},
      {"jpeg with a lying segment length", jpeg_lying_segment},
      {"jpeg of zero height", images::jpeg_with_size(16, 0)},
      {"webp cut short of its declared size", webp.substr(0, webp.size() - 1)},
      {"webp declaring a larger container", webp_lying_riff},
      {"webp with a lying chunk size", webp_lying_chunk},
      {"gif cut inside its first image", gif.substr(0, gif.size() - 3)},
      {"gif ending before any image", gif.substr(0, 13 + 6 + 8) + ";"},
      {"gif header alone", gif.substr(0, 13)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detect_photo_suffix(c.content), std::nullopt);
  }
}

TEST(DetectPhotoSuffix, PixelLimitAcceptsExactlyItsCountAndRefusesOneMore) {
  // These two checks tie the numbers in the table to the constant: 16385 × 5461 = 89478485 is the
  // limit, and 6 × 14913081 is one more. If the constant changes, the test stops here, before
  // cases that no longer sit on the boundary.
  ASSERT_EQ(16385ull * 5461ull, MAXIMUM_IMAGE_PIXELS);
  ASSERT_EQ(6ull * 14913081ull, MAXIMUM_IMAGE_PIXELS + 1);
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> expected;
  };
  // The limit applies to the product of the sides, so one long row of pixels counts like any other
  // shape. No JPEG can have exactly 89478486 pixels, as that number has the prime factor 87211 and
  // a JPEG side ends at 65535; hence the case far over. For a GIF the frame counts as well as the
  // screen: a 1 × 1 screen does not excuse a huge frame.
  const std::vector<Case> cases = {
      {"png at the limit", images::png_with_size(16385, 5461), ".png"},
      {"png one pixel over", images::png_with_size(6, 14913081), std::nullopt},
      {"png one pixel high at the limit", images::png_with_size(89478485, 1), ".png"},
      {"png one pixel high one over", images::png_with_size(89478486, 1), std::nullopt},
      {"jpeg at the limit", images::jpeg_with_size(16385, 5461), ".jpg"},
      {"jpeg far over", images::jpeg_with_size(20000, 20000), std::nullopt},
      {"gif whose frame reaches far past its screen", images::gif(1, 1, 65535, 65535),
       std::nullopt},
      {"small gif frame on a large screen", images::gif(400, 300, 1, 1), ".gif"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detect_photo_suffix(c.content), c.expected);
  }
}

// Leaving the limit out applies the default, while passing nullopt removes it; the two must not be
// confused. 30000 × 30000 is 900 million pixels, over the default. A 3 × 2 image has 6 pixels, so
// it passes a limit of 6 and fails one of 5.
TEST(DetectPhotoSuffix, LimitIsAParameterAndNoLimitAcceptsAnySize) {
  const std::string huge = images::png_with_size(30000, 30000);
  EXPECT_EQ(detect_photo_suffix(huge), std::nullopt);
  EXPECT_EQ(detect_photo_suffix(huge, std::nullopt), ".png");
  EXPECT_EQ(detect_photo_suffix(images::png(3, 2), 6), ".png");
  EXPECT_EQ(detect_photo_suffix(images::png(3, 2), 5), std::nullopt);
}

// A suffix in this table that broke the store's rule would be dropped on saving, and the photo
// would be kept without an extension. Add a format only with a suffix that comes through the check
// unchanged.
TEST(DetectPhotoSuffix, SuffixesPassTheStoreSuffixRule) {
  for (const auto& [format, suffix] : PHOTO_FORMAT_SUFFIXES) {
    SCOPED_TRACE(format);
    EXPECT_EQ(detail::checked_suffix(suffix), suffix);
  }
}

// ---------------------------------------------------------------------------
// Document delivery

TEST(GetDocumentDelivery, ShowsTheShortListAndDownloadsEverythingElse) {
  const std::string policy(SHOWN_FILE_CONTENT_SECURITY_POLICY);
  // Written out in full, so that a change of the header value has to be made here as well and
  // cannot slip through.
  EXPECT_EQ(policy, "sandbox; default-src 'none'; img-src 'self'; style-src 'unsafe-inline'");
  const FileDelivery text{"text/plain; charset=utf-8", FileDisposition::INLINE, policy};
  // The one shown type that is expected without a policy; text, images and downloads all carry it.
  const FileDelivery pdf{"application/pdf", FileDisposition::INLINE, std::nullopt};
  const FileDelivery download{"application/octet-stream", FileDisposition::ATTACHMENT, policy};
  struct Case {
    std::string media_type;
    FileDelivery expected;
  };
  // The type is what stands before the first semicolon, trimmed and lowered, and must then match
  // the list exactly. A listed type inside a parameter, or after a leading semicolon, does not
  // count. Text types are all sent as plain UTF-8 text whatever charset was declared, while images
  // keep their own type. Anything else, the empty type and the unofficial "image/jpg" included,
  // becomes a download of unspecified bytes.
  const std::vector<Case> cases = {
      {" Application/PDF ; charset=binary", pdf},
      {"application/pdf", pdf},
      {"text/plain", text},
      {"text/csv", text},
      {"text/markdown", text},
      {"TEXT/CSV;charset=latin-1", text},
      {"IMAGE/PNG;x=1;y=2", {"image/png", FileDisposition::INLINE, policy}},
      {"image/jpeg", {"image/jpeg", FileDisposition::INLINE, policy}},
      {"image/gif", {"image/gif", FileDisposition::INLINE, policy}},
      {"image/webp", {"image/webp", FileDisposition::INLINE, policy}},
      {"image/jpg", download},
      {"image/svg+xml", download},
      {"text/html", download},
      {"", download},
      {"text/html; x=text/plain", download},
      {";application/pdf", download},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.media_type);
    EXPECT_EQ(get_document_delivery(c.media_type), c.expected);
  }
  // These are the two keywords of the Content-Disposition header, so their spelling is fixed by
  // the HTTP standard.
  EXPECT_EQ(to_value(FileDisposition::INLINE), "inline");
  EXPECT_EQ(to_value(FileDisposition::ATTACHMENT), "attachment");
}

}  // namespace
}  // namespace corvanthel::storage::files
