/*
 * Checks GEDCOM reading and writing from bytes to tree and back: decode_gedcom turns bytes into
 * UTF-8 text, parse_gedcom turns text into level-0 nodes, and serialize_nodes turns nodes into
 * lines, which join glues into text that can be parsed again. Many tests are tables of cases, with
 * SCOPED_TRACE naming the row that failed. Expected trees are written as nested Shape values and
 * made into nodes by build_all. The second anonymous namespace covers the readers of single
 * values, such as dates, periods, ages and names. No test leaves state behind for another, so they
 * can run in any order, but some read sample files under CORVANTHEL_TEST_DATA_DIR.
 */
#include "corvanthel/importers/gedcom.hpp"

#include <gtest/gtest.h>

#include "corvanthel/support/text.hpp"

#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace corvanthel::importers::gedcom {
// Failures show the lines of a tree rather than its bytes.
void PrintTo(const GedcomNode& node, std::ostream* out) {
  // The one-element span presents the node as a list without copying it, and the serializer then
  // walks its children too. GoogleTest finds PrintTo by argument-dependent lookup, so it must stay
  // in the namespace of GedcomNode.
  for (const std::string& line : serialize_nodes(std::span(&node, 1))) *out << "\n  " << line;
}
}  // namespace corvanthel::importers::gedcom

namespace {

using corvanthel::domain::models::DomainError;
using namespace corvanthel::importers::gedcom;

// The separator goes between lines and not after the last one: {"a", "b"} gives "a\nb", and an
// empty list gives an empty text.
std::string join(const std::vector<std::string>& lines, std::string_view separator = "\n") {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.append(separator);
    out.append(lines[i]);
  }
  return out;
}

// Turns the outcome of a parse into a string that a table can hold. Another kind of exception than
// DomainError passes through and fails the test, and "(accepted)" matches no expected message, so
// a text wrongly accepted shows up as a difference.
std::string refusal_of(std::string_view text) {
  try {
    parse_gedcom(text);
  } catch (const DomainError& error) {
    return error.what();
  }
  return "(accepted)";
}

// Binary mode keeps CR LF pairs and odd bytes as they are on disk, which the decoder tests depend
// on. A file that cannot be opened gives an empty string, not an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---------------------------------------------------------------------------
// Nodes

TEST(GedcomNode, LookupsSearchDirectChildrenOnlyAndCompareTagsExactly) {
  // The SOUR under NAME comes first in document order, so a depth-first search would return "deep"
  // where a search of direct children returns "a".
  GedcomNode node("INDI", "", "@I1@",
                  {GedcomNode("NAME", "Jean /Dupont/", std::nullopt, {GedcomNode("SOUR", "deep")}),
                   GedcomNode("SOUR", "a"), GedcomNode("NOTE"), GedcomNode("SOUR", "b")});
  // A fatal assertion, because the next line dereferences the pointer.
  ASSERT_NE(node.first("SOUR"), nullptr);
  EXPECT_EQ(node.first("SOUR")->value(), "a");
  EXPECT_EQ(node.first("sour"), nullptr);
  EXPECT_EQ(node.all("SOUR").size(), 2u);
  EXPECT_TRUE(node.all("BIRT").empty());
  // A line that is present without a value gives an empty text, while a missing line gives
  // nullopt; callers can tell the two apart.
  EXPECT_EQ(node.value_of("NOTE"), std::optional<std::string_view>(""));
  EXPECT_EQ(node.value_of("BIRT"), std::nullopt);
  EXPECT_EQ(node.xref(), std::optional<std::string_view>("@I1@"));
  EXPECT_EQ(GedcomNode("NOTE").xref(), std::nullopt);
}

// Each row is built, grown, copied and then changed part by part. After a change the parts that
// were not touched are checked as well, since a change to one text must not disturb its neighbours
// in the node.
TEST(GedcomNode, TextsOfAnyLengthSurviveChangesAndCopies) {
  const std::string long_value(1000, 'v');
  struct Case {
    const char* name;
    std::string tag, value;
    std::optional<std::string> xref;
  };
  // The lengths sit on both sides of a storage limit: 13 and 14 bytes of value under a standard
  // tag, and for _MYTAG, whose 6 characters count too, 6 + 7 = 13 and 6 + 8 = 14.
  const Case cases[] = {
      {"short", "DATE", "12 MAR 1850", std::nullopt},
      {"empty", "", "", std::nullopt},
      {"standard tag, 13 bytes", "PLAC", std::string(13, 'p'), std::nullopt},
      {"standard tag, 14 bytes", "PLAC", std::string(14, 'p'), std::nullopt},
      {"own tag filling the inline bytes", "_MYTAG", std::string(7, 'v'), std::nullopt},
      {"own tag one byte more", "_MYTAG", std::string(8, 'v'), std::nullopt},
      {"lower-case look-alike of a standard tag", "Plac", "x", std::nullopt},
      {"record with xref", "INDI", "", std::string("@I123456@")},
      {"xref and long value", "NOTE", std::string(40, 'n'), std::string("@N1@")},
      {"empty xref", "NOTE", "x", std::string()},
      {"long everything", std::string(300, 'T'), long_value, std::string(70000, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GedcomNode node(c.tag, c.value, c.xref ? std::optional<std::string_view>(*c.xref) : std::nullopt);
    EXPECT_EQ(node.tag(), c.tag);
    EXPECT_EQ(node.value(), c.value);
    EXPECT_EQ(node.xref().has_value(), c.xref.has_value());
    if (c.xref) {
      EXPECT_EQ(*node.xref(), *c.xref);
    }
    // A plain std::string goes through the same appends as the node. Fifty times two bytes take
    // even the empty value well past the 14-byte rows.
    std::string expected = c.value;
    for (int i = 0; i < 50; ++i) {
      node.append_value("ab");
      expected += "ab";
    }
    // The append may have to move the storage this view points to, so the bytes must be read
    // before the old storage goes. For the DATE row they are "12 MA".
    node.append_value(node.value().substr(0, 5));  // a view into the node itself
    expected += expected.substr(0, 5);
    EXPECT_EQ(node.value(), expected);
    EXPECT_EQ(node.tag(), c.tag);
    // Taken before the tag, xref and value are replaced; the last check of the loop shows that
    // those changes did not reach the copy.
    GedcomNode copy = node;
    EXPECT_EQ(copy, node);
    // Again a view into the node itself, this time moving bytes from the value to the tag. The
    // empty row gets the tag "aba", and its value must stay whole.
    node.set_tag(node.value().substr(0, 3));
    EXPECT_EQ(node.tag(), expected.substr(0, 3));
    EXPECT_EQ(node.value(), expected);
    node.set_xref(std::nullopt);
    EXPECT_EQ(node.xref(), std::nullopt);
    node.set_value("");
    EXPECT_EQ(node.value(), "");
    EXPECT_NE(copy, node);
  }
}

// Tags are run together without a separator, so lists of one-letter tags compare as a short word
// that shows their order.
std::string tags_of(const GedcomNodeList& list) {
  std::string tags;
  for (const GedcomNode& node : list) tags += node.tag();
  return tags;
}

TEST(GedcomNodeList, BehavesLikeAVectorOfNodes) {
  GedcomNodeList list{GedcomNode("A"), GedcomNode("B"), GedcomNode("C")};
  EXPECT_EQ(tags_of(list), "ABC");
  // The argument refers to an element of the list being grown, so it must be copied before a
  // reallocation frees it. Three nodes plus twenty copies make 23.
  for (int i = 0; i < 20; ++i) list.push_back(list.front());  // a copy of one of its own
  EXPECT_EQ(list.size(), 23u);
  EXPECT_EQ(list.back().tag(), "A");
  list.erase(list.begin() + 3, list.end());
  EXPECT_EQ(tags_of(list), "ABC");
  list.insert(list.begin() + 1, GedcomNode("X"));
  EXPECT_EQ(tags_of(list), "AXBC");
  list.erase(list.begin());
  list.pop_back();
  EXPECT_EQ(tags_of(list), "XB");
  // emplace_back returns the new node, so the child Y lands under Z. The copy made next must carry
  // that child along, which shows that copying goes below the top level.
  list.emplace_back("Z", "z").children().emplace_back("Y");
  const GedcomNodeList copy = list;
  EXPECT_EQ(copy, list);
  EXPECT_EQ(copy.back().children().front().tag(), "Y");
  // The conversion to a span requires the nodes to lie next to each other in memory.
  std::span<const GedcomNode> view = list;
  EXPECT_EQ(view.size(), 3u);
  list.clear();
  EXPECT_TRUE(list.empty());
  EXPECT_NE(copy, list);
}

TEST(GedcomNode, EveryTagReadsBackAsWritten) {
  // Known tags stand beside near misses that are one letter shorter or longer, such as EMAI, EMAIL
  // and EMAILS, so a lookup that matched on a prefix would give back the wrong tag.
  for (const char* tag : {"ABBR", "ADR1", "AGE", "CHR", "CHRA", "EMAIL", "EMAI", "EMAILS", "WWW",
                          "WWWW", "WILL", "_UID", "_UI", "_MARNM", "ZZZZ", "A", "AB", "0", "2",
                          "INDI", "INDIV", "TRLR", "HEAD", "CONT", "CONC"}) {
    SCOPED_TRACE(tag);
    const GedcomNode node(tag, "valeur", "@X@");
    EXPECT_EQ(node.tag(), tag);
    EXPECT_EQ(node.value(), "valeur");
    EXPECT_EQ(node.xref(), std::optional<std::string_view>("@X@"));
  }
}

// Each line is one level deeper than the one before, which makes a single chain of a million
// nodes. One stack frame per level would exhaust the stack in parsing, copying, comparing, writing
// or in the destructors that run at the end of the test.
TEST(GedcomNode, DeepTreesAreCopiedComparedAndDestroyedWithoutRecursion) {
  constexpr int depth = 1'000'000;
  std::string text;
  for (int level = 0; level < depth; ++level) text += std::to_string(level) + " NOTE n\n";
  std::vector<GedcomNode> records = parse_gedcom(text);
  ASSERT_EQ(records.size(), 1u);
  std::vector<GedcomNode> copy = records;
  EXPECT_EQ(copy, records);
  const std::vector<std::string> lines = serialize_nodes(records);
  // Fatal, because lines.back() needs a line to be there.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(depth));
  EXPECT_EQ(lines.back(), std::to_string(depth - 1) + " NOTE n");
  // Moving a subtree onto its own ancestor keeps the subtree.
  GedcomNode& root = records.front();
  // The grandchild is taken out before the assignment, because assigning to root destroys the old
  // root and its child, the very nodes that held it. Afterwards root holds the remaining 999,998
  // levels.
  GedcomNode grandchild = std::move(root.children().front().children().front());
  root = std::move(grandchild);
  EXPECT_EQ(root.tag(), "NOTE");
}

// ---------------------------------------------------------------------------
// Decoding

TEST(DecodeGedcom, ReadsUtf8DroppingOneByteOrderMarkElseLatin1WithOneWarning) {
  const std::string warning = "Fichier non UTF-8 : lu en Latin-1, des accents peuvent être altérés.";
  struct Case {
    const char* name;
    // Literals such as "\xBF" "0 HEAD" are written in two parts because a hex escape takes in all
    // the hex digits that follow it; in one piece the 0 would become part of the escape.
    std::string content;
    std::string text;
    // True when the bytes are not valid UTF-8. One bad sequence anywhere makes the whole content
    // be read byte by byte, with exactly one warning.
    bool latin_1;
  };
  // In the byte-by-byte reading, 0x80 to 0x9F follow Windows-1252: 0x80 becomes the euro sign and
  // 0x85 the ellipsis. The five bytes without a character there, 81, 8D, 8F, 90 and 9D, keep their
  // number as control characters. So the surrogate ED A0 80 comes out as three characters: U+00ED,
  // U+00A0 and U+20AC.
  const Case cases[] = {
      {"plain", "0 HEAD", "0 HEAD", false},
      {"accents", "1 NAME \xC3\xA9lise", "1 NAME \xC3\xA9lise", false},
      {"one mark dropped", "\xEF\xBB\xBF" "0 HEAD", "0 HEAD", false},
      {"two marks keep one", "\xEF\xBB\xBF\xEF\xBB\xBF" "0 HEAD", "\xEF\xBB\xBF" "0 HEAD", false},
      {"noncharacter accepted", "\xEF\xBF\xBF", "\xEF\xBF\xBF", false},
      {"largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", false},
      {"latin-1 byte", "1 NAME \xE9lise", "1 NAME \xC3\xA9lise", true},
      {"mark then invalid drops the mark", "\xEF\xBB\xBF" "0 \xFF", "0 \xC3\xBF", true},
      {"overlong", "\xC0\xAF", "\xC3\x80\xC2\xAF", true},
      {"surrogate", "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC", true},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\xC3\xB4\xC2\x90\xE2\x82\xAC\xE2\x82\xAC",
       true},
      {"truncated at the end", "abcdefghij\xC3", "abcdefghij\xC3\x83", true},
      {"stray continuation is an ellipsis", "\x85", "\xE2\x80\xA6", true},
      {"curly quotes and dashes", "\x93x\x94\x96\x97\x80", "\xE2\x80\x9Cx\xE2\x80\x9D\xE2\x80\x93\xE2\x80\x94\xE2\x82\xAC",
       true},
      {"undefined bytes stay control characters", "\x81\x8D\x8F\x90\x9D\xA0",
       "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D\xC2\xA0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedGedcom decoded = decode_gedcom(std::string_view(c.content));
    EXPECT_EQ(decoded.text, c.text);
    EXPECT_EQ(decoded.warnings,
              c.latin_1 ? std::vector<std::string>{warning} : std::vector<std::string>{});
    // The same content is passed as a temporary std::string instead of a view; text and warnings
    // must not depend on which way the caller hands it over.
    const DecodedGedcom moved = decode_gedcom(std::string(c.content));
    EXPECT_EQ(moved.text, c.text);
    EXPECT_EQ(moved.warnings, decoded.warnings);
  }
}

// ---------------------------------------------------------------------------
// Reading

TEST(ParseGedcom, RefusesTheFirstFaultyLineWithItsNumberInFrench) {
  struct Case {
    const char* name;
    std::string text;
    // There are two refusals: "illisible" for a line that does not have the form of a GEDCOM line,
    // and "inattendu" for a level with no open parent just above it. When both apply, as in "5
    // NAME:x", the form is judged first.
    std::string message;
  };
  const Case cases[] = {
      {"first line at level 1", "1 NAME x", "Ligne GEDCOM 1 : niveau 1 inattendu."},
      {"skipping a level", "0 INDI\n2 NAME x", "Ligne GEDCOM 2 : niveau 2 inattendu."},
      {"blank lines count", "0 INDI\n\n1 NAME x\nNAME x", "Ligne GEDCOM 4 illisible."},
      {"no level", "0 HEAD\nNAME x", "Ligne GEDCOM 2 illisible."},
      {"level alone", "0 HEAD\n1", "Ligne GEDCOM 2 illisible."},
      {"punctuation after the tag", "0 HEAD\n1 NAME:x", "Ligne GEDCOM 2 illisible."},
      {"xref glued to the tag", "0 @I1@INDI", "Ligne GEDCOM 1 illisible."},
      {"empty xref", "0 @@ INDI", "Ligne GEDCOM 1 illisible."},
      {"unclosed xref", "0 @I1 INDI", "Ligne GEDCOM 1 illisible."},
      {"non-ASCII tag", "0 N\xC3\x89" "E", "Ligne GEDCOM 1 illisible."},
      {"pattern before level", "5 NAME:x", "Ligne GEDCOM 1 illisible."},
      {"under a continuation", "0 INDI\n1 NOTE a\n2 CONT b\n3 NOTE c",
       "Ligne GEDCOM 4 : niveau 3 inattendu."},
      {"continuation first", "1 CONC x", "Ligne GEDCOM 1 : niveau 1 inattendu."},
      {"twenty digits", "0 HEAD\n12345678901234567890 NAME x",
       "Ligne GEDCOM 2 : niveau 12345678901234567890 inattendu."},
      {"huge with zeros", "0 HEAD\n00099999999999999999999 NAME x",
       "Ligne GEDCOM 2 : niveau 99999999999999999999 inattendu."},
      {"leading zeros", "0 HEAD\n0002 NAME", "Ligne GEDCOM 2 : niveau 2 inattendu."},
      {"two byte order marks", "\xEF\xBB\xBF" "0 HEAD", "Ligne GEDCOM 1 illisible."},
      {"line separator in a value", "0 NOTE a\xE2\x80\xA8" "b", "Ligne GEDCOM 2 illisible."},
      {"next line in a value", "0 NOTE a\xC2\x85" "b c", "Ligne GEDCOM 2 illisible."},
      {"lone CR numbering", "0 HEAD\r\r1 X\rbad", "Ligne GEDCOM 4 illisible."},
      {"CR LF numbering", "0 HEAD\r\n\r\n1 X\r\nbad", "Ligne GEDCOM 4 illisible."},
      {"form feed splits", "0 HEAD\f1 X\fbad", "Ligne GEDCOM 3 illisible."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal_of(c.text), c.message);
  }
}

TEST(ParseGedcom, AnEllipsisByteOfAn8BitFileStaysInsideItsLine) {
  // Byte 0x85 taken as U+0085 would end the line, and the rest of the note would then be refused
  // as a line without a level. Read as an ellipsis, it stays part of the value.
  const DecodedGedcom decoded = decode_gedcom(std::string_view("0 HEAD\n1 NOTE et\x85 apr\xE8s"));
  ASSERT_EQ(decoded.warnings.size(), 1u);
  EXPECT_TRUE(decoded.latin_1);
  EXPECT_EQ(parse_gedcom(decoded.text).front().children().front().value(),
            "et\xE2\x80\xA6 apr\xC3\xA8s");
}

TEST(ParseGedcom, AByteOrderMarkBeforeAn8BitFileIsNoPartOfTheFirstLine) {
  // The accents force the byte-by-byte reading, in which the mark would become three visible
  // characters before the level 0 and make the first line unreadable. It must therefore be dropped
  // in this reading too.
  const DecodedGedcom decoded = decode_gedcom(std::string_view("\xEF\xBB\xBF" "0 HEAD\n1 NOTE \xE9t\xE9"));
  EXPECT_EQ(parse_gedcom(decoded.text).front().children().front().value(), "\xC3\xA9t\xC3\xA9");
}

// Unlike the fallback of decode_gedcom, this one makes no exceptions: the byte order mark turns
// into three characters, and 0x85 becomes the control character U+0085.
TEST(DecodeLatin1, ReadsEveryByteAsItsIso88591Character) {
  EXPECT_EQ(decode_latin_1("\xEF\xBB\xBF" "a\x85\xE9"), "\xC3\xAF\xC2\xBB\xC2\xBF" "a\xC2\x85\xC3\xA9");
}

// Describes an expected node in nested braces, in the order tag, value, xref, children. For the
// xref, {} means none, while "" means one that is present but empty; the writer's tests use both.
struct Shape {
  std::string tag;
  std::string value;
  std::optional<std::string> xref;
  std::vector<Shape> children;
};

// Children are built first because the constructor takes them ready-made. The recursion goes as
// deep as the braces of a table row, so it does not suit the million-level test.
GedcomNode build(const Shape& shape) {
  std::vector<GedcomNode> children;
  for (const Shape& child : shape.children) children.push_back(build(child));
  return GedcomNode(shape.tag, shape.value,
                    shape.xref ? std::optional<std::string_view>(*shape.xref) : std::nullopt,
                    std::move(children));
}

std::vector<GedcomNode> build_all(const std::vector<Shape>& shapes) {
  std::vector<GedcomNode> nodes;
  for (const Shape& shape : shapes) nodes.push_back(build(shape));
  return nodes;
}

TEST(ParseGedcom, ReadsLevelsXrefsTagsValuesAndContinuations) {
  struct Case {
    const char* name;
    // One separator after the tag is dropped and further blanks belong to the value: "1 NAME  Jean
    // " reads as " Jean ". Levels accept other decimal digits, so a fullwidth 1 works, and a
    // no-break space separates like a blank.
    std::string text;
    // Tags are expected in capitals even when the text has them in lower case: "1 name Jean
    // Dupont" gives NAME.
    std::vector<Shape> records;
  };
  // CONT adds a line feed and its text, CONC just its text, so "first", "CONT second" and "CONC
  // part" give "first\nsecond part". Both go to the open node one level above them: after "2 SOUR
  // s", a "2 CONT b" extends the NOTE at level 1, while a "3 CONT b" extends the SOUR. At level 0
  // there is no such node, and CONT becomes an ordinary record.
  const Case cases[] = {
      {"empty", "", {}},
      {"blank lines only", "  \n\t\n\n", {}},
      {"back up any number of levels", "0 A\n1 B\n2 C\n1 D\n0 E",
       {{"A", "", {}, {{"B", "", {}, {{"C", "", {}, {}}}}, {"D", "", {}, {}}}}, {"E", "", {}, {}}}},
      {"indented, tab separated, lower-case tag", "  0\tHEAD\n\t1 name Jean Dupont",
       {{"HEAD", "", {}, {{"NAME", "Jean Dupont", {}, {}}}}}},
      {"no value, one separator, more spaces kept", "0 A\n1 NAME\n1 NAME \n1 NAME  Jean ",
       {{"A", "", {}, {{"NAME", "", {}, {}}, {"NAME", "", {}, {}}, {"NAME", " Jean ", {}, {}}}}}},
      {"digit tag after the level", "0 A\n1 2 NAME", {{"A", "", {}, {{"2", "NAME", {}, {}}}}}},
      {"fullwidth digit level", "0 A\n\xEF\xBC\x91 NAME x", {{"A", "", {}, {{"NAME", "x", {}, {}}}}}},
      {"no-break space separator", "0\xC2\xA0" "A\xC2\xA0" "x", {{"A", "x", {}, {}}}},
      {"many leading zeros", "0 A\n0000000000000000000000001 B", {{"A", "", {}, {{"B", "", {}, {}}}}}},
      {"xref on records and sub-lines", "0 @N1@ NOTE first\n1 @X 1@ SOUR s",
       {{"NOTE", "first", "@N1@", {{"SOUR", "s", "@X 1@", {}}}}}},
      {"at signs kept in values", "0 NOTE a@@b @",
       {{"NOTE", "a@@b @", {}, {}}}},
      {"CONT and CONC", "0 @N1@ NOTE first\n1 CONT second\n1 CONC  part",
       {{"NOTE", "first\nsecond part", "@N1@", {}}}},
      {"bare CONT", "0 NOTE a\n1 CONT", {{"NOTE", "a\n", {}, {}}}},
      {"continuation finds the open node one level up",
       "0 INDI\n1 NOTE a\n2 SOUR s\n2 CONT b\n0 INDI\n1 NOTE a\n2 SOUR s\n3 CONT b",
       {{"INDI", "", {}, {{"NOTE", "a\nb", {}, {{"SOUR", "s", {}, {}}}}}},
        {"INDI", "", {}, {{"NOTE", "a", {}, {{"SOUR", "s\nb", {}, {}}}}}}}},
      {"continuation tags in lower case, xref ignored", "0 NOTE a\n1 @C@ cont b\n1 conc c",
       {{"NOTE", "a\nbc", {}, {}}}},
      {"continuation at level 0 is a record", "0 CONT x", {{"CONT", "x", {}, {}}}},
      {"CR LF line ends", "0 A\r\n1 B b\r\n", {{"A", "", {}, {{"B", "b", {}, {}}}}}},
      {"lone CR line ends", "0 A\r1 B b\r", {{"A", "", {}, {{"B", "b", {}, {}}}}}},
      {"U+001F is white space, not a line end", "0 A\x1F" "b", {{"A", "b", {}, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_gedcom(c.text), build_all(c.records));
  }
}

// The tree as it reads back after writing: a text line that goes (wholly or
// for its last chunk) on a continuation line loses the white space at its end.
std::vector<GedcomNode> as_written(std::vector<GedcomNode> nodes) {
  // A stack of pointers replaces recursion, so deep trees are no problem. The pointers stay valid
  // because the walk replaces values but adds and removes no nodes.
  std::vector<GedcomNode*> pending;
  for (GedcomNode& node : nodes) pending.push_back(&node);
  while (!pending.empty()) {
    GedcomNode* node = pending.back();
    pending.pop_back();
    std::string value;
    std::size_t start = 0;
    // A view into the node's own value, which is why the new text is collected in a separate
    // string and stored after the loop has finished with the view.
    const std::string_view old = node->value();
    for (bool first = true;; first = false) {
      const std::size_t end = old.find('\n', start);
      std::string line(old.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
      // The first line stands beside the tag and keeps its blanks, unless it is too long and its
      // tail moves to a CONC line. Later lines are CONT lines and lose them: "a \nb " becomes "a
      // \nb".
      if (!first || corvanthel::support::code_point_count(line) > MAXIMUM_SERIALIZED_VALUE)
        line = corvanthel::support::rstrip(line);
      value += line;
      // Leaving here, after the piece has been added, lets an empty value or an empty last line go
      // through the loop once and keeps the number of line feeds unchanged.
      if (end == std::string_view::npos) break;
      value += '\n';
      start = end + 1;
    }
    node->set_value(value);
    for (GedcomNode& child : node->children()) pending.push_back(&child);
  }
  return nodes;
}

TEST(ParseGedcom, RealFilesFromOtherProgramsAreRead) {
  for (const char* name : {"gramps-sample.ged", "royal.ged"}) {
    SCOPED_TRACE(name);
    const DecodedGedcom decoded =
        decode_gedcom(read_file(std::string(CORVANTHEL_TEST_DATA_DIR) + "/gedcom/" + name));
    EXPECT_TRUE(decoded.warnings.empty());
    const std::vector<GedcomNode> records = parse_gedcom(decoded.text);
    // With two records or more, HEAD and TRLR are different nodes; the check also stops the test
    // when a sample file could not be read.
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records.front().tag(), "HEAD");
    EXPECT_EQ(records.back().tag(), "TRLR");
    // What the writer makes of a real file reads back as the same tree, but
    // for the blanks that end a text line put on a continuation line.
    EXPECT_EQ(parse_gedcom(join(serialize_nodes(records))), as_written(records));
  }
  const std::vector<GedcomNode> royal = parse_gedcom(
      decode_gedcom(read_file(std::string(CORVANTHEL_TEST_DATA_DIR) + "/gedcom/royal.ged")).text);
  // The view points into the first record, so royal must stay alive while note is used.
  const std::string_view note = *royal.front().value_of("NOTE");
  // The run-together "testsuitefor" is the text as it is read; correcting its spelling here would
  // make the test fail.
  EXPECT_TRUE(note.starts_with("This Gedcom file should only be used as part of the testsuitefor Gedcom.pm"));
}

// ---------------------------------------------------------------------------
// Writing

TEST(SerializeNodes, WritesHeadsContinuationsAndChildrenInOrder) {
  struct Case {
    const char* name;
    std::vector<Shape> nodes;
    // The level given to the top nodes. Children and continuations go one deeper, so at level 1
    // the value "a\n\nb" gives "1 NOTE a", "2 CONT" and "2 CONT b".
    int level;
    std::vector<std::string> lines;
  };
  // A head line takes at most 200 characters of value, and the 201st goes to a CONC. Continuations
  // come before the children, as in the INDI row. An empty xref is not written, so it reads back
  // as no xref at all.
  const Case cases[] = {
      {"201 characters", {{"NOTE", std::string(201, 'x'), {}, {}}}, 0,
       {"0 NOTE " + std::string(200, 'x'), "1 CONC x"}},
      {"200 characters", {{"NOTE", std::string(200, 'x'), {}, {}}}, 0,
       {"0 NOTE " + std::string(200, 'x')}},
      {"empty lines become bare CONT", {{"NOTE", "a\n\nb", {}, {}}}, 1,
       {"1 NOTE a", "2 CONT", "2 CONT b"}},
      {"empty value", {{"NOTE", "", {}, {}}}, 1, {"1 NOTE"}},
      {"xref with empty value", {{"NOTE", "", "@N1@", {}}}, 0, {"0 @N1@ NOTE"}},
      {"empty xref is left out", {{"NOTE", "x", "", {}}}, 0, {"0 NOTE x"}},
      {"end of a continuation line trimmed, head line kept", {{"NOTE", "a \nb ", {}, {}}}, 0,
       {"0 NOTE a ", "1 CONT b"}},
      {"value ending with a line feed", {{"NOTE", "a\n", {}, {}}}, 0, {"0 NOTE a", "1 CONT"}},
      {"children after continuations",
       {{"INDI", "", "@I1@", {{"NOTE", "a\nb", {}, {{"SOUR", "s", {}, {}}}}, {"SEX", "M", {}, {}}}},
        {"TRLR", "", {}, {}}},
       0,
       {"0 @I1@ INDI", "1 NOTE a", "2 CONT b", "2 SOUR s", "1 SEX M", "0 TRLR"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serialize_nodes(build_all(c.nodes), c.level), c.lines);
  }
  // Each of these characters takes two bytes, so the first 200 fill 400 bytes. This shows that the
  // limit counts characters and that a cut does not split one.
  std::string accents;
  for (int i = 0; i < 201; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(serialize_nodes(build_all({{"NOTE", accents, {}, {}}})),
            (std::vector<std::string>{"0 NOTE " + accents.substr(0, 400), "1 CONC \xC3\xA9"}));
}

// The end of a continuation line is trimmed, so a cut next to a blank could lose it. The writer
// therefore looks further back for a place with no blank on either side.
TEST(SerializeNodes, MovesACutBackSoThatNoBlankIsLost) {
  struct Case {
    const char* name;
    std::string value;
    std::vector<std::string> lines;
  };
  const std::string x199(199, 'x');
  const std::string x200(200, 'x');
  // In the first row the blank is character 200. Cutting after it would leave it at a line end,
  // and cutting before it would start the CONC with it, so the cut falls after 198 and "x yy"
  // follows. Where there are just blanks to choose from, the cut stays at 200: 199 + 200 + 51
  // blanks add up to the 450 of the third row.
  const Case cases[] = {
      {"blank at position 200 stays inside the text",
       x199 + " yy", {"0 NOTE " + std::string(198, 'x'), "1 CONC x yy"}},
      {"blank on a later CONC cut", x200 + x199 + " " + std::string(10, 'y'),
       {"0 NOTE " + x200, "1 CONC " + std::string(198, 'x'), "1 CONC x " + std::string(10, 'y')}},
      {"only blanks around the cut: cut at 200 and keep them", "a" + std::string(450, ' ') + "b",
       {"0 NOTE a" + std::string(199, ' '), "1 CONC " + std::string(200, ' '),
        "1 CONC " + std::string(51, ' ') + "b"}},
      {"a long line of blanks is trimmed like any line end", std::string(450, ' '), {"0 NOTE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serialize_nodes(build_all({{"NOTE", c.value, {}, {}}})), c.lines);
  }
  // These values must come back unchanged, blanks included. The second fills 200 characters
  // exactly with "mot " and 196 letters and goes on with two blanks, so its cut has to move back
  // before them.
  for (const std::string& value :
       {x200 + x199 + " " + std::string(10, 'y'), "mot " + std::string(196, 'a') + "  " + x200 + "b",
        std::string(199, 'a') + " \t " + std::string(300, 'b') + " c",
        "a" + std::string(260, ' ') + "b" + std::string(199, 'c') + " d"}) {
    const GedcomNode node("NOTE", value);
    EXPECT_EQ(parse_gedcom(join(serialize_nodes(std::span(&node, 1)))).front().value(), value);
  }
}

TEST(SerializeNodes, FuzzFindingsWriteBackStably) {
  // Writing what was read may lose blanks at the ends of text lines, once:
  // writing the result again must give the same tree.
  for (const char* name : {"lines-trailing-blank-runs.ged"}) {
    SCOPED_TRACE(name);
    const std::string content =
        read_file(std::string(CORVANTHEL_TEST_DATA_DIR) + "/gedcom/crashers/" + name);
    // The tree after one writing and reading, when blanks may already have gone. The second round
    // is compared with this tree and not with the file's first reading, which may still hold those
    // blanks.
    const std::vector<GedcomNode> again =
        parse_gedcom(join(serialize_nodes(parse_gedcom(decode_gedcom(content).text))));
    EXPECT_EQ(parse_gedcom(join(serialize_nodes(again))), again);
  }
}

TEST(SerializeNodes, EveryLineSeparatorOfTheReaderBecomesACont) {
  for (const char* separator : {"\r", "\r\n", "\v", "\f", "\x1C", "\x1D", "\x1E", "\xC2\x85",
                                "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(separator)));
    // The text after the separator looks like a line of its own. Written as it stands, "1 b" would
    // read back as a child with tag B instead of as part of the note.
    const GedcomNode node("NOTE", std::string("a") + separator + "1 b");
    const std::vector<std::string> lines = serialize_nodes(std::span(&node, 1));
    EXPECT_EQ(lines, (std::vector<std::string>{"0 NOTE a", "1 CONT 1 b"}));
    // The kind of separator is not kept: each one reads back as a plain line feed, and CR LF gives
    // one line feed, not two.
    EXPECT_EQ(parse_gedcom(join(lines)).front().value(), "a\n1 b");
  }
}

// White space at the very end of a text line is the one loss that the writer
// keeps (on continuation lines); the generator leaves it out.
std::string trim_line_ends(const std::string& value) {
  // The value is cut at line feeds alone, which is enough here because the random pieces contain
  // no other line separator.
  std::string clean;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = value.find('\n', start);
    std::string line = value.substr(start, end == std::string::npos ? std::string::npos : end - start);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    // A line ending in a no-break space or an em space gets a "z" instead of being shortened.
    // These wider blanks so stay in the test data, but inside the line, where the writer must keep
    // them.
    if (line.ends_with("\xC2\xA0") || line.ends_with("\xE2\x80\x83")) line += "z";
    clean += line;
    if (end == std::string::npos) return clean;
    clean += '\n';
    start = end + 1;
  }
}

TEST(SerializeNodes, RandomTreesReadBackIdentical) {
  // With a fixed seed, the same standard library makes the same trees in each run, so a round
  // number in a failure message can be reproduced.
  std::mt19937 random(20261221);
  // Gives a number from 0 to bound - 1, so bound must be at least 1.
  auto below = [&](int bound) { return std::uniform_int_distribution<int>(0, bound - 1)(random); };
  // Pieces chosen to be mistaken for structure: line feeds, at signs, "1 CONC", and blanks of
  // several widths, beside characters of two, three and four bytes.
  const std::vector<std::string> pieces = {"a", "Z", " ", "  ", "\t", "\xC2\xA0", "\xC3\xA9", "@",
                                           "@@", "\n", "\n\n", "1 CONC", "mot ", "\xE2\x80\x83",
                                           "\xF0\x9F\x98\x80", "x\x1F" "y", "0"};
  auto random_text = [&](int longest, bool with_line_feeds, bool with_at) {
    std::string text;
    // About one text in three may draw up to longest - 1 pieces, enough to pass the 200-character
    // limit and force cuts; the others stay at seven or fewer.
    const int count = below(3) == 0 ? below(longest) : below(8);
    for (int i = 0; i < count; ++i) {
      const std::string& piece = pieces[below(static_cast<int>(pieces.size()))];
      // A piece that is not allowed is skipped and not drawn again, so the text can be shorter
      // than count or even empty.
      if (!with_line_feeds && piece.find('\n') != std::string::npos) continue;
      if (!with_at && piece.find('@') != std::string::npos) continue;
      text += piece;
    }
    return text;
  };
  const std::string tag_characters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
  for (int round = 0; round < 200; ++round) {
    std::vector<GedcomNode> records;
    // path[n] is the open node at level n. The pointers survive because path is cut to the new
    // level before a node is added: a growing vector can move the new node's siblings, and those
    // have just been dropped from path.
    std::vector<GedcomNode*> path;
    const int lines = 1 + below(60);
    for (int i = 0; i < lines; ++i) {
      // The level goes from 0 to the number of open nodes, so it never skips one: with two open
      // nodes it can be 0, 1 or 2.
      const std::size_t level = path.empty() ? 0 : static_cast<std::size_t>(below(static_cast<int>(path.size()) + 1));
      path.resize(level);
      std::string tag;
      for (int t = 0, length = 1 + below(6); t < length; ++t)
        tag += tag_characters[below(static_cast<int>(tag_characters.size()))];
      // Below level 0 these two tags would be read as continuations and vanish into the parent's
      // value. The added X makes them ordinary tags; at level 0 they are records and can stay.
      if (level > 0 && (tag == "CONT" || tag == "CONC")) tag += "X";
      std::optional<std::string> xref;
      if (below(4) == 0) {
        // An at sign would close the xref early and a line feed would break the line, so both are
        // left out. An empty inside would give "@@", which the reader refuses, hence the "I".
        std::string inside = random_text(20, false, false);
        xref = std::string(1, '@');
        xref->append(inside.empty() ? std::string("I") : inside).push_back('@');
      }
      GedcomNode node(tag, trim_line_ends(random_text(600, true, true)),
                      xref ? std::optional<std::string_view>(*xref) : std::nullopt);
      if (level == 0) {
        records.push_back(std::move(node));
        path.push_back(&records.back());
      } else {
        path.push_back(&path.back()->children().emplace_back(std::move(node)));
      }
    }
    const std::vector<std::string> written = serialize_nodes(records);
    // Odd rounds use CR LF and even rounds LF, so both line ends are covered. The assertion is
    // fatal, so the test stops at the first tree that differs and prints it as written.
    ASSERT_EQ(parse_gedcom(join(written, round % 2 ? "\r\n" : "\n")), records)
        << "round " << round << "\n" << join(written);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Value parsers

namespace {

using corvanthel::domain::models::DateQualifier;
using corvanthel::domain::models::PartialDate;
using Q = DateQualifier;

// Shortens the tables. The order is year, month, day, the reverse of the GEDCOM text, and {} for
// month or day means unknown. The second date belongs to the qualifiers BETWEEN and OR.
PartialDate date(int year, std::optional<int> month = std::nullopt,
                 std::optional<int> day = std::nullopt, Q qualifier = Q::EXACT,
                 std::optional<PartialDate> second = std::nullopt) {
  return PartialDate(year, month, day, qualifier, std::move(second));
}

// Lets a failure show the dates as text. The tests compare the values themselves as well, so a
// difference that the text does not show is still found.
std::string describe(const std::optional<PartialDate>& value) {
  if (!value) return "none";
  std::ostringstream out;
  out << *value;
  return out.str();
}

// Closes the bracket that the prefixes below leave open: DAY with "31 APR 1850" gives "jour
// impossible ignoré (31 APR 1850)".
std::string with_prefix(std::string_view prefix, std::string_view quoted) {
  return std::string(prefix) + std::string(quoted) + ")";
}

// These texts are compared letter for letter with the warnings of the parsers, so a change of
// wording there has to be made here too.
const std::string UNREADABLE = "date illisible ignorée (";
const std::string DAY = "jour impossible ignoré (";
const std::string JULIAN = "date du calendrier julien gardée telle quelle (";
const std::string FREE_TEXT = "date en texte libre ignorée (";
const std::string CALENDAR = "date dans un calendrier non pris en charge ignorée (";
const std::string INTERVAL = "intervalle inversé ou vide ramené à une année approximative (";
const std::string PERIOD = "période ramenée à sa première date (";
const std::string END_BEFORE_START = "fin de période antérieure au début ignorée (";

TEST(ParseDate, ReadsEveryFormOfTheTableWithItsWarning) {
  struct Case {
    std::string value;
    // An impossible day is dropped and its month kept: 31 APR 1850 gives April 1850. 1900 was no
    // leap year, being divisible by 100 but not by 400, so 29 FEB is refused there and accepted in
    // 2000. A day without a month, as in "12 1850", is dropped without a warning.
    std::optional<PartialDate> date;
    // There is at most one warning, even when two would fit. "@#DJULIAN@ 31 FEB 1700" loses its
    // day but reports the calendar, and "FROM 31 FEB 1914 TO 1918" reports the period.
    std::optional<std::string> warning_prefix;  // quoting the value, trimmed
  };
  // In a BET, the second date must be later than the first, and a year alone counts as earlier
  // than its own months: "BET 1850 AND MAR 1850" stays an interval, while "BET MAR 1850 AND 1850"
  // becomes about 1850. In an INT, a rising pair in brackets wins over the date before it, so "INT
  // 1855 (1850 OU 1851)" gives 1850 or 1851.
  const std::vector<Case> cases = {
      {"", std::nullopt, std::nullopt},
      {"   \t ", std::nullopt, std::nullopt},
      {"abt 1850", date(1850, {}, {}, Q::ABOUT), {}},
      {"12 MAR 1850", date(1850, 3, 12), {}},
      {"  12   mar\t1850 ", date(1850, 3, 12), {}},
      {"EST MAR 1850", date(1850, 3, {}, Q::ESTIMATED), {}},
      {"CAL 1850", date(1850, {}, {}, Q::CALCULATED), {}},
      {"BEF 1850", date(1850, {}, {}, Q::BEFORE), {}},
      {"AFT 1850", date(1850, {}, {}, Q::AFTER), {}},
      {"12 FEB 1750/51", date(1750, 2, 12), {}},
      {"1750/1751", std::nullopt, UNREADABLE},
      {"12 JNV 1850", std::nullopt, UNREADABLE},
      {"12 MARCH 1850", std::nullopt, UNREADABLE},
      {"ABT", std::nullopt, UNREADABLE},
      {"ABT. 1850", std::nullopt, UNREADABLE},
      {"ABOUT 1850", std::nullopt, UNREADABLE},
      {"BET 1850", std::nullopt, UNREADABLE},
      {"FROM", std::nullopt, UNREADABLE},
      {"0", std::nullopt, UNREADABLE},
      {"18500", std::nullopt, UNREADABLE},
      {"1850 BC", std::nullopt, UNREADABLE},
      {"12 1850", date(1850), {}},
      {"31 APR 1850", date(1850, 4), DAY},
      {"29 FEB 1900", date(1900, 2), DAY},
      {"29 FEB 2000", date(2000, 2, 29), {}},
      {"AFT 0 MAR 1850", date(1850, 3, {}, Q::AFTER), DAY},
      {"@#DJULIAN@ 12 MAR 1700", date(1700, 3, 12), JULIAN},
      {"@#DJULIAN@ 31 FEB 1700", date(1700, 2), JULIAN},
      {"@#DJULIAN@", std::nullopt, FREE_TEXT},
      {"@#DGREGORIAN@ 1850", date(1850), {}},
      {"@#DHEBREW@ 1 TSH 5780", std::nullopt, CALENDAR},
      {"@#DFRENCH R@ 1 VEND 10", std::nullopt, CALENDAR},
      {"1850 @#DJULIAN@", std::nullopt, UNREADABLE},
      {"INT 1850", date(1850), {}},
      {"INT 1850 (vers 1850)", date(1850), {}},
      {"INT 1850 (1850 ou 1851)", date(1850, {}, {}, Q::OR, date(1851)), {}},
      {"INT 1855 (1850 OU 1851)", date(1850, {}, {}, Q::OR, date(1851)), {}},
      {"INT 1850 (1851 OU 1850)", date(1850), {}},
      {"INT (1850 OU 1851)", date(1850, {}, {}, Q::OR, date(1851)), {}},
      {"INT (12 MAR 1850 ou 31 APR 1851)", date(1850, 3, 12, Q::OR, date(1851, 4)), {}},
      {"@#DJULIAN@ INT (1850 OU 1851)", date(1850, {}, {}, Q::OR, date(1851)), JULIAN},
      {"INT (foo)", std::nullopt, UNREADABLE},
      {"(vers 1850)", std::nullopt, FREE_TEXT},
      {"ABT 1850 (circa)", date(1850, {}, {}, Q::ABOUT), {}},
      {"BET 1850 AND 1855", date(1850, {}, {}, Q::BETWEEN, date(1855)), {}},
      {"BET 1855 AND 1850", date(1850, {}, {}, Q::ABOUT), INTERVAL},
      {"BET 1850 AND 1850", date(1850, {}, {}, Q::ABOUT), INTERVAL},
      {"BET MAR 1850 AND 1850", date(1850, {}, {}, Q::ABOUT), INTERVAL},
      {"BET 1850 AND MAR 1850", date(1850, {}, {}, Q::BETWEEN, date(1850, 3)), {}},
      {"BET 31 FEB 1850 AND 1851", date(1850, 2, {}, Q::BETWEEN, date(1851)), {}},
      {"BET AND 1850", std::nullopt, UNREADABLE},
      {"BET XYZ AND 1850", std::nullopt, UNREADABLE},
      {"FROM 1914 TO 1918", date(1914, {}, {}, Q::ABOUT), PERIOD},
      {"FROM 1914", date(1914, {}, {}, Q::ABOUT), PERIOD},
      {"TO 1918", date(1918, {}, {}, Q::ABOUT), PERIOD},
      {"FROM 31 FEB 1914 TO 1918", date(1914, 2, {}, Q::ABOUT), PERIOD},
      {"@#DJULIAN@ FROM 1914 TO 1918", date(1914, {}, {}, Q::ABOUT), JULIAN},
      {"\xD9\xA1\xD9\xA8\xD9\xA5\xD9\xA0", date(1850), {}},   // Arabic-Indic digits
      {"\xC5\xBF" "ep 1850", date(1850, 9, {}, Q::EXACT), {}},  // long s upper-cases to S
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const DateReading reading = parse_date(c.value);
    EXPECT_EQ(describe(reading.date), describe(c.date));
    EXPECT_EQ(reading.date, c.date);
    // The warning quotes the whole value, stripped at both ends but unchanged inside. Rows without
    // a prefix must give no warning at all.
    const std::optional<std::string> expected =
        c.warning_prefix ? std::optional(with_prefix(*c.warning_prefix, corvanthel::support::strip(c.value)))
                         : std::nullopt;
    EXPECT_EQ(reading.warning, expected);
  }
}

TEST(ParsePeriod, ReadsStartAndEndWithTheWarningOfTheirPieces) {
  struct Case {
    std::string value;
    // "FROM 1914" gives an exact start here, where parse_date gives about 1914. "TO 1918" alone is
    // read as parse_date reads it: about 1918 as the start, and no end.
    std::optional<PartialDate> start, end;
    std::optional<std::string> warning;
  };
  // A reversed period keeps its start and loses its end, while equal dates are kept. The warning
  // for a reversed period quotes the full text in its own case; one for a faulty date quotes that
  // piece in capitals, so "31 feb 1914" appears as "31 FEB 1914".
  const std::vector<Case> cases = {
      {"FROM 1914 TO 1918", date(1914), date(1918), {}},
      {"from 1914 to 1918", date(1914), date(1918), {}},
      {"FROM 1918 TO 1914", date(1918), {}, with_prefix(END_BEFORE_START, "FROM 1918 TO 1914")},
      {" from 1918 to 1914 ", date(1918), {}, with_prefix(END_BEFORE_START, "from 1918 to 1914")},
      {"FROM 1914 TO 1914", date(1914), date(1914), {}},
      {"FROM 1914", date(1914), {}, {}},
      {"TO 1918", date(1918, {}, {}, Q::ABOUT), {}, with_prefix(PERIOD, "TO 1918")},
      {"ABT 1914", date(1914, {}, {}, Q::ABOUT), {}, {}},
      {"BET 1914 AND 1918", date(1914, {}, {}, Q::BETWEEN, date(1918)), {}, {}},
      {"FROM XYZ TO 1918", {}, date(1918), with_prefix(UNREADABLE, "XYZ")},
      {"FROM 31 feb 1914 TO 1918", date(1914, 2), date(1918), with_prefix(DAY, "31 FEB 1914")},
      {"FROM 1914 TO", {}, {}, with_prefix(UNREADABLE, "1914 TO")},
      {"FROM BET 1914 AND 1916 TO 1918", date(1914, {}, {}, Q::BETWEEN, date(1916)), date(1918), {}},
      {"FROM 1914 TO 31 APR 1918", date(1914), date(1918, 4), with_prefix(DAY, "31 APR 1918")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const PeriodReading reading = parse_period(c.value);
    EXPECT_EQ(describe(reading.start), describe(c.start));
    EXPECT_EQ(describe(reading.end), describe(c.end));
    EXPECT_EQ(reading.start, c.start);
    EXPECT_EQ(reading.end, c.end);
    EXPECT_EQ(reading.warning, c.warning);
  }
}

TEST(ParseAge, ReadsWholeYearsOnly) {
  struct Case {
    std::string value;
    std::optional<int> years;
  };
  // Up to three digits are read, so 999 passes and 1234 does not. One leading < or > is ignored,
  // and months need a blank before them: "34y 6m" gives 34, "34y6m" nothing. An age in months
  // alone gives no years.
  const Case cases[] = {
      {"34", 34}, {"34y", 34}, {"34Y", 34}, {"034", 34}, {"34 Y", 34}, {"34y 6m", 34},
      {"> 20y", 20}, {"<1y", 1}, {"  999 ", 999}, {"6m", {}}, {"34 years", {}}, {"34y6m", {}},
      {"CHILD", {}}, {"1234", {}}, {"", {}}, {"34y_", {}}, {"34Y.", 34}, {"<>1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_age(c.value), c.years);
  }
}

TEST(ParseName, SplitsFirstNamesLastNameAndSuffix) {
  struct Case {
    std::string value, first_names, last_name;
  };
  // The first pair of slashes marks the last name, and a missing closing slash lets it run to the
  // end. Text after the pair joins the first names, runs of white space shrink to one blank, and a
  // part left empty becomes "?". A line feed after the closing slash stops the split, so "A /B/
  // x\ny" goes whole into the first names.
  const Case cases[] = {
      {"Pierre Louis /Martin/", "Pierre Louis", "Martin"},
      {"/Martin/", "?", "Martin"},
      {"Pierre", "Pierre", "?"},
      {"", "?", "?"},
      {"   ", "?", "?"},
      {"Louis /Martin/ fils", "Louis fils", "Martin"},
      {"/Martin/ fils", "fils", "Martin"},
      {"Louis /Martin", "Louis", "Martin"},
      {"Louis  Marie /de  La Tour/", "Louis Marie", "de La Tour"},
      {"A /B/ C /D/", "A C /D/", "B"},
      {"Louis //", "Louis", "?"},
      {"A /B/ x\ny", "A /B/ x y", "?"},
      {"A /B\nC/ x", "A x", "B C"},
      {"Jean\nPaul /Dupont/", "Jean Paul", "Dupont"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const NameParts parts = parse_name(c.value);
    EXPECT_EQ(parts.first_names, c.first_names);
    EXPECT_EQ(parts.last_name, c.last_name);
  }
}

TEST(CleanPlace, TrimsAndKeepsEverythingElse) {
  EXPECT_EQ(clean_place(std::nullopt), std::nullopt);
  // A place of blanks counts as no place, the same as a missing one. Empty parts between commas
  // are kept, as they hold the position of the others.
  EXPECT_EQ(clean_place(" \t "), std::nullopt);
  EXPECT_EQ(clean_place("  Nantes, , France "), std::optional<std::string>("Nantes, , France"));
}

TEST(SimpleSource, TakesTheFirstPlainSourceOnly) {
  // The first three sources are passed over for different reasons: a reference to a record, a
  // source with a child line, and a blank text. The fourth is taken, and "Autre" shows that the
  // search stops there.
  const GedcomNode node("BIRT", "", std::nullopt,
                        {GedcomNode("SOUR", "@S1@"),
                         GedcomNode("SOUR", "Cité", std::nullopt, {GedcomNode("PAGE", "p. 3")}),
                         GedcomNode("SOUR", "  "), GedcomNode("SOUR", " Registre paroissial"),
                         GedcomNode("SOUR", "Autre")});
  const GedcomNode* source = simple_source(node);
  ASSERT_NE(source, nullptr);
  // The value comes back with its leading blank: the function returns a pointer to the node inside
  // the tree, not a cleaned copy, so the tree must outlive it.
  EXPECT_EQ(source->value(), " Registre paroissial");
  EXPECT_EQ(simple_source(GedcomNode("BIRT", "", std::nullopt, {GedcomNode("SOUR", "@S1@")})),
            nullptr);
}

}  // namespace
