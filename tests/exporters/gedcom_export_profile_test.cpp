// The export of whole profiles on real SQLite databases: the header and the
// living-person policies, and the round trip import → export → import of the
// real sample files and of a generated tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/tree_generator.hpp"
#include "corvanthel/exporters/gedcom_export.hpp"
#include "corvanthel/importers/gedcom_archive.hpp"
#include "corvanthel/importers/gedcom_import.hpp"
#include "corvanthel/storage/database.hpp"
#include "corvanthel/storage/files.hpp"
#include "corvanthel/storage/repository.hpp"
#include "tests/fixtures/family.hpp"
#include "tests/importers/zip_builder.hpp"
#include "tests/storage/temporary_directory.hpp"

namespace {

using namespace corvanthel::exporters::gedcom_export;
namespace models = corvanthel::domain::models;
namespace repository_ns = corvanthel::storage::repository;
namespace files = corvanthel::storage::files;
namespace import = corvanthel::importers::gedcom_import;
using corvanthel::testing::id;
using models::Gender;
using models::LifeEvent;
using models::PartialDate;
using models::Person;
using Lines = std::vector<std::string>;

// The single-digit day, hour, minute and second make the padding visible: the header must show
// them as "05 JAN 2026" and "09:03:09". A constant moment also lets two exports be compared as
// whole texts.
constexpr ExportMoment MOMENT{2026, 1, 5, 9, 3, 9};

// A database and a file store that live in one temporary directory. The directory is declared
// first, so it is constructed before the repository and the store and destroyed after them; moving
// it down would break both orders.
struct Profile {
  corvanthel::testing::TemporaryDirectory directory;
  std::unique_ptr<repository_ns::FamilyRepository> repository;
  std::unique_ptr<files::FileStore> store;
  Profile() {
    repository = std::make_unique<repository_ns::FamilyRepository>(
        corvanthel::storage::database::open_database(directory.path() / "family.db"));
    store = std::make_unique<files::FileStore>(directory.path() / "files");
    // create_directories accepts a folder that is already there, so this holds whether or not the
    // store has made it.
    std::filesystem::create_directories(store->directory);
  }
};

// Splits an exported text at CRLF and drops the line ends. The text must end with CRLF, since each
// next start is taken two characters after a line end that was found. That last CRLF gives no
// empty entry, because the loop stops once the start reaches the size.
Lines lines_of(const std::string& text) {
  Lines lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find("\r\n", start);
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// Binary mode keeps the bytes as stored, which matters for the sizes compared in describe and for
// the media put into a zip. A file that cannot be opened gives the same empty string as an empty
// file.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// ---------------------------------------------------------------------------
// Header, empty profile, policies

TEST(ExportGedcom, EmptyProfileGivesHeaderSubmitterAndTrailer) {
  Profile profile;
  const GedcomExport result = export_gedcom(*profile.repository, "", {}, MOMENT);
  EXPECT_EQ(lines_of(result.text),
            (Lines{"0 HEAD", "1 SOUR CORVANTHEL", "2 NAME Corvanthel", "2 DATA", "1 DATE 05 JAN 2026",
                   "2 TIME 09:03:09", "1 SUBM @SUBM_CORVANTHEL@", "1 GEDC", "2 VERS 5.5.1",
                   "2 FORM LINEAGE-LINKED", "1 CHAR UTF-8", "0 @SUBM_CORVANTHEL@ SUBM", "1 NAME",
                   "0 TRLR"}));
  // lines_of drops the line ends, so the list above cannot show that the trailer itself is closed
  // by CRLF; the raw text is checked for that.
  EXPECT_TRUE(result.text.ends_with("0 TRLR\r\n"));
  EXPECT_TRUE(result.media.empty());
  EXPECT_EQ(result.masked + result.excluded, 0);
}

// One small family written under each of the three policies. Only L is declared LIVING, and run
// sets no threshold year, so A and H count as not living although neither has a recorded death.
// Googletest builds a new fixture, and so a new database, for each test.
class PolicyProfile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A (deceased, written in full) and her living daughter L, married to the
    // hand-added H; kept lines and kept records naming @S1@ and @S2@.
    Person a({.first_name = "Anne", .last_name = "Roux", .identifier = id("A"),
              .gender = Gender::FEMALE, .birth = LifeEvent(PartialDate(1900)),
              .gedcom_extra = {{"", "0 SOUR @S1@"}}});
    Person l({.first_name = "Lise", .last_name = "Roux", .identifier = id("L"),
              .gender = Gender::FEMALE, .vital_status = models::VitalStatus::LIVING,
              .birth = LifeEvent(PartialDate(1950)), .photo_file_name = "p.jpg",
              .gedcom_extra = {{"", "0 SOUR @S2@"}}});
    // H has no imported reference, so the export must number him. His kept line names @I2@, the
    // same text as L's imported reference, which makes a wrong reuse of that number visible.
    Person h({.first_name = "Hugo", .last_name = "Blanc", .identifier = id("H"),
              .gender = Gender::MALE, .gedcom_extra = {{"", "0 ASSO @I2@"}}});
    models::Union marriage({.first_partner_identifier = id("H"),
                            .second_partner_identifier = id("L"), .identifier = id("U"),
                            .kind = models::UnionKind::MARRIAGE,
                            .start = LifeEvent(PartialDate(1975), "Lyon")});
    repository_ns::ImportRecords records;
    records.persons = {a, l, h};
    records.parent_links = {models::ParentLink(id("A"), id("L"))};
    records.unions = {marriage};
    // A holds @I1@ and L holds @I2@, so the first free number for H is @I3@.
    records.references = {{id("A"), "s@1", "@I1@"}, {id("L"), "s@1", "@I2@"}};
    records.imported_file = repository_ns::ImportedFile{"0123", "s"};
    // A chain for testing what gets kept: @S1@ is named by A's kept line, @S2@ by L's, @R1@ only
    // inside the text of @S1@, and the NOTE has no reference by which anything could name it.
    records.gedcom_records = {{"@S1@", "SOUR", "0 @S1@ SOUR\n1 REPO @R1@"},
                              {"@S2@", "SOUR", "0 @S2@ SOUR"},
                              {"@R1@", "REPO", "0 @R1@ REPO"},
                              {std::nullopt, "NOTE", "0 NOTE libre"}};
    profile_.repository->import_records(records);
  }
  // Sets no media_exists check, and export_gedcom receives the repository but not the store. That
  // is why L's photo can be listed under INCLUDE although no file "p.jpg" was ever put into the
  // store.
  GedcomExport run(LivingPolicy policy) {
    ExportOptions options;
    options.living = policy;
    options.media_directory = "medias";
    return export_gedcom(*profile_.repository, "Arbre", options, MOMENT);
  }
  Profile profile_;
};

// Keeps the level 0 lines, which are the heads of the records, so a test can compare which records
// are written and in what order without their contents.
std::vector<std::string> records_of(const std::string& text) {
  std::vector<std::string> heads;
  for (const std::string& line : lines_of(text))
    if (line.starts_with("0 ")) heads.push_back(line);
  return heads;
}

TEST_F(PolicyProfile, IncludeWritesEveryoneAndEveryKeptRecord) {
  const GedcomExport result = run(LivingPolicy::INCLUDE);
  // The persons are expected as H, A, L, which fits an order by last name and then first name
  // (Blanc, Roux Anne, Roux Lise), not the order A, L, H of SetUp. @F1@ is the couple H and L,
  // @F2@ is A as the parent of L.
  EXPECT_EQ(records_of(result.text),
            (Lines{"0 HEAD", "0 @SUBM_CORVANTHEL@ SUBM", "0 @I3@ INDI", "0 @I1@ INDI",
                   "0 @I2@ INDI", "0 @F1@ FAM", "0 @F2@ FAM", "0 @S1@ SOUR", "0 @S2@ SOUR",
                   "0 @R1@ REPO", "0 NOTE libre", "0 TRLR"}));
  ASSERT_EQ(result.media.size(), 1u);
  // The folder name joins the reference without its @ signs and the person's name. The second
  // value is the stored name under which the caller must fetch the bytes.
  EXPECT_EQ(result.media[0], (MediaFile{"medias/I2 Lise Roux/Photo.jpg", "p.jpg"}));
}

TEST_F(PolicyProfile, MaskKeepsPlaceAndLinksButNoDetails) {
  const GedcomExport result = run(LivingPolicy::MASK);
  EXPECT_EQ(result.masked, 1);
  EXPECT_TRUE(result.media.empty());
  const Lines lines = lines_of(result.text);
  const auto start = std::find(lines.begin(), lines.end(), "0 @I2@ INDI");
  ASSERT_NE(start, lines.end());
  // Takes the five lines of L's record and the head of the next one. Having "0 @F1@ FAM" in sixth
  // place proves that nothing follows FAMC, so the birth of 1950 and the kept line are gone.
  EXPECT_EQ(Lines(start, start + 6),
            (Lines{"0 @I2@ INDI", "1 NAME Vivante /Roux/", "1 SEX F", "1 FAMS @F1@",
                   "1 FAMC @F2@", "0 @F1@ FAM"}));
  // H is not masked, but his partner is: the marriage of 1975 in Lyon shrinks to the bare fact
  // that it took place.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "1 MARR Y"), lines.end());
  // Only the records that the written lines name: @S1@ by A's kept lines;
  // @S2@ only by the masked person, @R1@ only by a kept record.
  EXPECT_EQ(records_of(result.text),
            (Lines{"0 HEAD", "0 @SUBM_CORVANTHEL@ SUBM", "0 @I3@ INDI", "0 @I1@ INDI",
                   "0 @I2@ INDI", "0 @F1@ FAM", "0 @F2@ FAM", "0 @S1@ SOUR", "0 TRLR"}));
}

TEST_F(PolicyProfile, ExcludeLeavesOutAndNeverGivesTheirReferenceToAnother) {
  // Without L, neither family has a record: the couple has lost a partner, and A's family its only
  // child. @S2@ and @R1@ go as well, as no written line names them.
  const GedcomExport result = run(LivingPolicy::EXCLUDE);
  EXPECT_EQ(result.excluded, 1);
  // H's kept line names @I2@, the left-out daughter's reference: the new
  // person H must not become @I2@.
  EXPECT_EQ(records_of(result.text),
            (Lines{"0 HEAD", "0 @SUBM_CORVANTHEL@ SUBM", "0 @I3@ INDI", "0 @I1@ INDI",
                   "0 @S1@ SOUR", "0 TRLR"}));
  // The prefix "1 FAM" covers both FAMS and FAMC, so no person may point to a family that was not
  // written. For @I2@ only a record head is refused, not a mention in a kept line.
  for (const std::string& line : lines_of(result.text)) {
    EXPECT_FALSE(line.starts_with("1 FAM")) << line;
    EXPECT_FALSE(line.starts_with("0 @I2@")) << line;
  }
}

TEST(ExportGedcom, ThresholdYearMasksPersonsOfUnknownStatus) {
  Profile profile;
  // Paul has a birth year but no vital status, so the threshold alone decides about him.
  Person young({.first_name = "Paul", .last_name = "Roux", .identifier = id("P"),
                .gender = Gender::MALE, .birth = LifeEvent(PartialDate(2025))});
  repository_ns::ImportRecords records;
  records.persons = {young};
  profile.repository->import_records(records);
  ExportOptions options;
  options.living = LivingPolicy::MASK;
  const GedcomExport full = export_gedcom(*profile.repository, "A", options, MOMENT);
  EXPECT_EQ(full.masked, 0);
  EXPECT_NE(full.text.find("1 NAME Paul /Roux/\r\n"), std::string::npos);
  // The threshold equals the birth year, which shows that the bound is inclusive: 2025 counts as
  // living from 2025 on.
  options.presumed_living_from = 2025;
  const GedcomExport masked = export_gedcom(*profile.repository, "A", options, MOMENT);
  EXPECT_EQ(masked.masked, 1);
  // The search runs through to "0 TRLR", so a birth line left between SEX and the trailer would
  // make it fail. "Vivant" is the form used for a man.
  EXPECT_NE(masked.text.find("1 NAME Vivant /Roux/\r\n1 SEX M\r\n0 TRLR"), std::string::npos);
}

TEST(ExportGedcom, KeptTextThatIsNoGedcomFailsTheWholeExport) {
  Profile profile;
  // The second line jumps from level 0 to level 2, and a GEDCOM line may go only one level deeper
  // than the line before it.
  Person person({.first_name = "Paul", .last_name = "Roux", .identifier = id("P"),
                 .gedcom_extra = {{"", "0 NOTE a\n2 X"}}});
  repository_ns::ImportRecords records;
  records.persons = {person};
  // This call stands outside the try block: the text is stored without complaint, and the refusal
  // has to come from the export.
  profile.repository->import_records(records);
  // This value survives when nothing is thrown, so the comparison at the end then fails with a
  // readable message.
  std::string message = "(no DomainError)";
  try {
    export_gedcom(*profile.repository, "A", {}, MOMENT);
  } catch (const models::DomainError& error) {
    message = error.what();
  }
  EXPECT_EQ(message, "Ligne GEDCOM 2 : niveau 2 inattendu.");
}

// ---------------------------------------------------------------------------
// Round trips

// Everything of a profile that a GEDCOM file carries, keyed by the GEDCOM
// reference of each person, as sorted lines.
Lines describe(repository_ns::FamilyRepository& repository,
               const std::unordered_map<std::string, std::string>& reference_of,
               const files::FileStore* store = nullptr) {
  Lines out;
  // Two databases need not share identifiers, so references are what makes their lines comparable.
  // at() throws for a person without a reference, which fails the test instead of hiding the gap.
  auto ref = [&](std::string_view identifier) { return reference_of.at(std::string(identifier)); };
  // Sorts the kept entries first, so two profiles that hold the same entries in a different order
  // give the same text.
  auto extra = [](const models::GedcomExtra& kept) {
    std::vector<std::pair<std::string, std::string>> entries(kept.begin(), kept.end());
    std::sort(entries.begin(), entries.end());
    std::string text;
    for (const auto& [key, value] : entries) text += "[" + key + "]" + value;
    return text;
  };
  for (const Person& person : repository.all_persons()) {
    std::ostringstream line;
    line << ref(person.identifier) << " person " << person.first_name << "|" << person.last_name
         << "|" << static_cast<int>(person.gender) << "|" << static_cast<int>(person.vital_status)
         << "|" << person.birth << "|" << person.death << "|";
    for (const auto& profession : person.professions) line << profession << ",";
    line << "|" << person.source.value_or("-") << "|" << extra(person.gedcom_extra);
    // A reference of the form "event:" plus an identifier is cut at the colon, as the identifier
    // belongs to one database. "death" has no colon: find gives npos and substr keeps the whole
    // word.
    if (person.birth_from_age)
      line << "|age " << person.birth_from_age->age() << " at "
           << person.birth_from_age->reference().substr(0, person.birth_from_age->reference().find(':'));
    // Compares the photo by its size in bytes and leaves the stored file name out of the line.
    if (store != nullptr && person.photo_file_name)
      line << "|photo " << read_file(store->path_of(*person.photo_file_name)).size();
    out.push_back(line.str());
  }
  for (const auto& [identifier, events] : repository.events_by_person()) {
    for (const models::PersonEvent& event : events) {
      std::ostringstream line;
      line << ref(identifier) << " event " << static_cast<int>(event.kind()) << "|"
           << event.title().value_or("-") << "|";
      if (event.date()) line << *event.date();
      line << "|";
      if (event.end_date()) line << *event.end_date();
      line << "|" << event.place().value_or("-") << "|" << event.description().value_or("-")
           << "|" << event.source().value_or("-") << "|" << event.gedcom_extra().value_or("-");
      out.push_back(line.str());
    }
  }
  const auto graph = repository.load_graph();
  for (const auto& [child, links] : graph.parent_links())
    for (const models::ParentLink& link : links)
      out.push_back(ref(link.parent_identifier()) + " parent of " + ref(child) + " " +
                    std::to_string(static_cast<int>(link.kind())));
  for (const auto& [child, links] : graph.care_links())
    for (const models::ParentLink& link : links)
      out.push_back(ref(link.parent_identifier()) + " cares for " + ref(child) + " " +
                    std::to_string(static_cast<int>(link.kind())));
  for (const auto& [partner, unions] : graph.unions()) {
    for (const models::Union& union_record : unions) {
      // The graph lists unions by partner. Skipping the entry under the second partner keeps a
      // union from being described twice.
      if (union_record.first_partner_identifier() != partner) continue;
      // A missing end reason is written as -1, so that it does not look like the enumerator with
      // the value 0.
      std::ostringstream line;
      line << ref(union_record.first_partner_identifier()) << " union "
           << ref(union_record.second_partner_identifier()) << "|"
           << static_cast<int>(union_record.kind()) << "|" << union_record.start() << "|"
           << union_record.end() << "|"
           << (union_record.end_reason() ? static_cast<int>(*union_record.end_reason()) : -1)
           << "|" << extra(union_record.gedcom_extra());
      out.push_back(line.str());
    }
  }
  // A plain GEDCOM upload carries no files, so without a store the documents stay out of both
  // descriptions.
  if (store != nullptr) {
    for (const auto& [identifier, documents] : repository.documents_by_person())
      for (const models::Document& document : documents)
        out.push_back(ref(identifier) + " document " + document.title() + "|" +
                      document.description().value_or("-") + "|" +
                      std::to_string(read_file(store->path_of(document.file_name())).size()));
  }
  for (const auto& record : repository.gedcom_records())
    out.push_back("record " + record.xref.value_or("-") + " " + record.tag + " " + record.text);
  std::sort(out.begin(), out.end());
  return out;
}

// The references that an export gives the persons of a profile.
std::unordered_map<std::string, std::string> exported_references(
    repository_ns::FamilyRepository& repository) {
  std::unordered_map<std::string, std::string> result;
  // Repeats the preparation that numbering needs: the submitter's reference and those of the kept
  // records are taken before any person gets one. If this set differed from the one used by the
  // export, describe would name persons by references that the file does not contain.
  ReferenceSet used = {std::string(SUBMITTER_REFERENCE)};
  for (const auto& record : repository.gedcom_records())
    if (record.xref) used.insert(*record.xref);
  const std::vector<Person> persons = repository.all_persons();
  std::vector<const Person*> pointers;
  for (const Person& person : persons) pointers.push_back(&person);
  // Identifiers and references are copied into strings that the result owns, because the persons
  // behind the pointers end with this function.
  for (const auto& [identifier, reference] :
       person_references(pointers, repository.external_references(), used))
    result.emplace(identifier, reference);
  return result;
}

// The references that the import of a file gave its persons.
std::unordered_map<std::string, std::string> imported_references(
    repository_ns::FamilyRepository& repository) {
  std::unordered_map<std::string, std::string> result;
  // Takes the last reference of a person who has several; the list must not be empty.
  for (const auto& [identifier, references] : repository.external_references())
    result[identifier] = references.back();
  return result;
}

// The first line where two lists differ, with its neighbours, or "" when
// they are equal.
std::string first_difference(const Lines& left, const Lines& right) {
  std::size_t at = 0;
  while (at < left.size() && at < right.size() && left[at] == right[at]) ++at;
  // Reaching the end of one list is not enough: when one is the start of the other, they differ at
  // the length of the shorter one.
  if (at == left.size() && at == right.size()) return "";
  auto around = [&](const Lines& lines) {
    std::string text;
    for (std::size_t i = at > 2 ? at - 2 : 0; i < std::min(lines.size(), at + 3); ++i)
      text += (i == at ? "> " : "  ") + lines[i] + "\n";
    return text;
  };
  return "line " + std::to_string(at) + "\nfirst:\n" + around(left) + "second:\n" + around(right);
}

// Exports `first` (with its media when it has a store worth zipping), imports
// the export into a new profile and compares both; then exports the new
// profile and compares the two texts.
ExportOptions options_for(const Profile& profile, bool with_media) {
  ExportOptions options;
  if (with_media) {
    options.media_directory = std::string(DEFAULT_MEDIA_DIRECTORY);
    // Turns the exception of path_of into the yes or no that the export asks for. The lambda holds
    // a reference to the profile, so the options must not outlive it.
    options.media_exists = [&profile](const std::string& name) {
      try {
        profile.store->path_of(name);
        return true;
      } catch (const corvanthel::support::FileNotFoundError&) {
        return false;
      }
    };
  }
  return options;
}

// The export of `profile` imported into `into`; the import report.
import::ImportReport export_into(Profile& profile, Profile& into, bool with_media,
                                 GedcomExport& exported) {
  exported = export_gedcom(*profile.repository, "Arbre", options_for(profile, with_media), MOMENT);
  // The GEDCOM text goes in first, then each medium under the archive path that the text names;
  // any other path would break the link between a record and its file.
  std::vector<corvanthel::testing::ZipEntrySpec> entries = {{"arbre.ged", exported.text}};
  for (const MediaFile& medium : exported.media)
    entries.push_back({medium.archive_path, read_file(profile.store->path_of(medium.file_name))});
  // Without media the bare text is uploaded and the entries go unused; the same import function is
  // called for both forms.
  std::istringstream upload(with_media ? corvanthel::testing::zip_archive(entries) : exported.text);
  return corvanthel::importers::gedcom_archive::import_gedcom_file(upload, *into.repository,
                                                                   *into.store, "arbre");
}

void round_trip(Profile& first, bool with_media) {
  GedcomExport exported{""};
  Profile second;
  const import::ImportReport report = export_into(first, second, with_media, exported);
  EXPECT_EQ(report.warnings, Lines{});
  EXPECT_EQ(report.missing_media, 0);
  // The first profile is keyed by the references that the export should give, the second by those
  // that the import read. Equal lists therefore also prove that the references survived.
  EXPECT_EQ(first_difference(describe(*first.repository, exported_references(*first.repository),
                                      with_media ? first.store.get() : nullptr),
                             describe(*second.repository, imported_references(*second.repository),
                                      with_media ? second.store.get() : nullptr)),
            "");
  // Written again, the file is the same.
  const GedcomExport again =
      export_gedcom(*second.repository, "Arbre", options_for(second, with_media), MOMENT);
  // The second export is passed first, so in a failure message "first" means the text written
  // again.
  EXPECT_EQ(first_difference(lines_of(again.text), lines_of(exported.text)), "");
  EXPECT_EQ(again.media.size(), exported.media.size());
}
void import_sample(Profile& profile, const std::string& name) {
  std::ifstream in(std::string(CORVANTHEL_SOURCE_DIR) + "/tests/data/gedcom/" + name,
                   std::ios::binary);
  ASSERT_TRUE(in) << name;
  corvanthel::importers::gedcom_archive::import_gedcom_file(in, *profile.repository,
                                                            *profile.store, name);
}

TEST(ExportRoundTrip, RealFilesComeBackTheSame) {
  for (const std::string name : {"gramps-sample.ged", "royal.ged", "torture-551.zip"}) {
    // Failures are reported from inside round_trip, which all three files share, so the trace adds
    // the name of the file at hand.
    SCOPED_TRACE(name);
    Profile profile;
    import_sample(profile, name);
    round_trip(profile, name.ends_with(".zip"));
  }
}

TEST(ExportRoundTrip, GeneratedTreeComesBackTheSame) {
  const auto tree = corvanthel::bench::generate_tree({.person_count = 2000, .seed = 7});
  Profile profile;
  repository_ns::ImportRecords records;
  records.persons = tree.persons;
  records.parent_links = tree.parent_links;
  records.unions = tree.unions;
  records.events = tree.events;
  profile.repository->import_records(records);
  // The tree as a GEDCOM file, imported: that profile goes round.
  Profile imported;
  GedcomExport exported{""};
  // The result of this first passage is not compared. It only yields a profile that came out of a
  // GEDCOM file, and that profile is the one held to equality below.
  export_into(profile, imported, false, exported);
  round_trip(imported, false);
}

}  // namespace
