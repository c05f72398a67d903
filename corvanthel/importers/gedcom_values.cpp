/*
 * Turns the text of GEDCOM values into dates, periods, ages, names, places and sources. Dates,
 * periods and ages are first collapsed and upper-cased, so their parsers compare capitals
 * separated by single blanks. parse_period cuts a period in two and hands both texts to
 * parse_date, which takes off the calendar escape, the phrase and the qualifier word before
 * simple_date reads day, month and year. What cannot be read gives an empty result; date readings
 * can also carry one French warning that quotes the value.
 */
#include "corvanthel/importers/gedcom.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <unicode/uchar.h>

#include "corvanthel/importers/gedcom_characters.hpp"

namespace corvanthel::importers::gedcom {

namespace models = corvanthel::domain::models;
using support::decode_at;
using support::is_space;
using detail::boundary_length;
using detail::BOUNDARIES;
using detail::digit_value;
using detail::skip_white_space;

// ---------------------------------------------------------------------------
// Value parsers

namespace detail {

// Blanks are only remembered when met and are written before the next visible character, so white
// space at both ends disappears: "  12   MAR " gives "12 MAR".
std::string collapse(std::string_view value) {
  std::string out;
  std::size_t at = 0;
  bool pending_blank = false;
  while (at < value.size()) {
    char32_t code_point;
    const std::size_t length = decode_at(value, at, code_point);
    if (is_space(code_point)) {
      // With nothing written yet, leading white space leaves no blank pending.
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out.push_back(' ');
      pending_blank = false;
      out.append(value.substr(at, length));
    }
    at += length;
  }
  return out;
}

}  // namespace detail

namespace {

using detail::collapse;

using models::DateQualifier;
using models::PartialDate;

// Full Unicode upper-casing ("ß" gives "SS", "ſ" gives "S"), with a plain path
// for ASCII, which nearly every DATE and AGE value is.
std::string upper(std::string text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return support::to_upper(text);
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// Later searches depend on this form: " AND ", " TO " and " OU " are looked up with exactly one
// blank on each side and in capitals.
std::string normalised(std::string_view value) { return upper(collapse(value)); }

// Each prefix below ends with "(", which this function closes. The value is stripped but not
// upper-cased, so the user finds the text as the caller passed it.
std::string warning(std::string_view prefix, std::string_view value) {
  std::string text(prefix);
  text += support::strip(value);
  text += ')';
  return text;
}

// The calendar, free text and unreadable warnings go with a lost date. The others go with a date
// that is kept, whole or in part.
constexpr std::string_view CALENDAR_WARNING = "date dans un calendrier non pris en charge ignorée (";
constexpr std::string_view JULIAN_WARNING = "date du calendrier julien gardée telle quelle (";
constexpr std::string_view FREE_TEXT_WARNING = "date en texte libre ignorée (";
constexpr std::string_view INTERVAL_WARNING =
    "intervalle inversé ou vide ramené à une année approximative (";
constexpr std::string_view PERIOD_WARNING = "période ramenée à sa première date (";
constexpr std::string_view UNREADABLE_WARNING = "date illisible ignorée (";
constexpr std::string_view DAY_WARNING = "jour impossible ignoré (";
constexpr std::string_view END_BEFORE_START_WARNING =
    "fin de période antérieure au début ignorée (";

// A run of Unicode decimal digits at `at`: its number of digits, its end and
// its value (meaningful for the short runs that the patterns accept).
struct DigitRun {
  std::size_t digits = 0;
  std::size_t end = 0;
  long long value = 0;
};

// Without a digit at `at`, the run has zero digits and ends where it began. A digit may take
// several bytes, so callers move on with `end` and not with the number of digits.
DigitRun digit_run(std::string_view text, std::size_t at) {
  DigitRun run;
  run.end = at;
  while (run.end < text.size()) {
    char32_t code_point;
    const std::size_t length = decode_at(text, run.end, code_point);
    const int digit = digit_value(code_point);
    if (digit < 0) break;
    // Eighteen digits fit in a long long, so a longer run cannot overflow. Its digits are still
    // counted, which lets callers refuse it by length.
    if (run.digits < 18) run.value = run.value * 10 + digit;
    ++run.digits;
    run.end += length;
  }
  return run;
}

bool is_ascii_capital(char c) { return c >= 'A' && c <= 'Z'; }

std::optional<int> month_number(std::string_view code) {
  for (const MonthCode& month : MONTHS)
    if (month.code == code) return month.number;
  return std::nullopt;
}

// The whole prefix must equal an entry, so the caller passes just the word before the first blank.
std::optional<DateQualifier> prefix_qualifier(std::span<const DatePrefix> table,
                                              std::string_view prefix) {
  for (const DatePrefix& entry : table)
    if (entry.prefix == prefix) return entry.qualifier;
  return std::nullopt;
}

// The day pattern "(?:^|\s)\d{1,2}\s+[A-Z]{3}\s", searched.
bool has_written_day(std::string_view text) {
  std::size_t at = 0;
  bool after_blank = true;  // the start of the text counts as one
  while (at < text.size()) {
    char32_t code_point;
    const std::size_t length = decode_at(text, at, code_point);
    // A number is tried only from its first digit: in "123 MAR 1900" the run has three digits and
    // is refused, and "23" is not tried since no blank stands before it.
    if (after_blank && digit_value(code_point) >= 0) {
      const DigitRun run = digit_run(text, at);
      if (run.digits <= 2) {
        // At least one blank must follow the digits, and one more character must follow the
        // capitals: "12 MAR 1900" matches, "12 MAR" at the end of the text does not.
        const std::size_t letters = skip_white_space(text, run.end);
        if (letters > run.end && letters + 3 < text.size() &&
            is_ascii_capital(text[letters]) && is_ascii_capital(text[letters + 1]) &&
            is_ascii_capital(text[letters + 2])) {
          char32_t next;
          decode_at(text, letters + 3, next);
          if (is_space(next)) return true;
        }
      }
    }
    after_blank = is_space(code_point);
    at += length;
  }
  return false;
}

// Tries the full date first, then the same date without its day. When PartialDate refuses 30
// February 1900, the result is February 1900; when the month or year is refused too, the result is
// empty. Only DomainError is absorbed here.
std::optional<PartialDate> build_date(long long year, std::optional<int> month,
                                      std::optional<int> day, DateQualifier qualifier) {
  try {
    return PartialDate(year, month, day, qualifier);
  } catch (const models::DomainError&) {
  }
  try {
    return PartialDate(year, month, std::nullopt, qualifier);
  } catch (const models::DomainError&) {
  }
  return std::nullopt;
}

// The given qualifier replaces the one of `first`. Both callers check with later() beforehand that
// the dates are in order.
PartialDate with_second(const PartialDate& first, DateQualifier qualifier,
                        const PartialDate& second) {
  return PartialDate(first.year(), first.month(), first.day(), qualifier, second);
}

// Equal sort keys do not count as later, so "BET 1900 AND 1900" is handled as an empty interval.
bool later(const PartialDate& second, const PartialDate& first) {
  return second.sort_key() > first.sort_key();
}

// The phrase pattern "\s*\(.*\)\s*$" removed from a collapsed text: from the
// blank before the first "(" to the end, when the text ends with ")" after it.
std::string_view without_final_phrase(std::string_view text) {
  // "ABT 1900 (NOTE)" becomes "ABT 1900", and "(NOTE)" alone becomes empty. A text that does not
  // end with ")" comes back unchanged.
  const std::size_t open = text.find('(');
  if (open == std::string_view::npos || text.size() < open + 2 || text.back() != ')') return text;
  std::size_t start = open;
  while (start > 0 && text[start - 1] == ' ') --start;
  return text.substr(0, start);
}

// OR_PHRASE_PATTERN searched in a collapsed text: the two texts of the final
// "(first OU second)". Only the first "(" can start a match, since any later
// one leaves fewer places for the " OU ".
std::optional<std::pair<std::string_view, std::string_view>> or_phrase(std::string_view text) {
  if (text.empty() || text.back() != ')') return std::nullopt;
  const std::size_t open = text.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  // Starting at open + 2 leaves at least one character for the first text, and the next test does
  // the same for the second. In "INT 1900 (1900 OU 1901)" the bracket is at 9 and the joint at 14,
  // which gives "1900" and "1901".
  const std::size_t joint = text.find(" OU ", open + 2);
  if (joint == std::string_view::npos || joint + 4 >= text.size() - 1) return std::nullopt;
  return std::pair{text.substr(open + 1, joint - open - 1),
                   text.substr(joint + 4, text.size() - 1 - (joint + 4))};
}

}  // namespace

namespace detail {

// Reads "12 MAR 1900", "MAR 1900" or "1900" from left to right and must use up the whole text;
// anything left over makes the result empty. The qualifier is passed on to the date and plays no
// part in the reading.
std::optional<PartialDate> simple_date(std::string_view text, DateQualifier qualifier) {
  const std::string trimmed = support::strip(text);
  const std::string_view s = trimmed;
  std::size_t at = 0;
  std::optional<long long> day;
  std::optional<std::string_view> month_code;
  // An optional day: one or two digits, then white space. Digits followed by
  // white space can be nothing else, so there is no other way to match.
  DigitRun run = digit_run(s, at);
  // Digits that reach the end, as in "1900", are the year and not a day. The same goes for
  // "1699/00", where no white space follows the first run.
  if (run.digits > 0 && run.end < s.size()) {
    const std::size_t after = skip_white_space(s, run.end);
    if (after > run.end) {
      if (run.digits > 2) return std::nullopt;
      day = run.value;
      at = after;
    }
  }
  // An optional month code: three capitals, then white space.
  if (s.size() - at > 3 && is_ascii_capital(s[at]) && is_ascii_capital(s[at + 1]) &&
      is_ascii_capital(s[at + 2])) {
    const std::size_t after = skip_white_space(s, at + 3);
    if (after > at + 3) {
      month_code = s.substr(at, 3);
      at = after;
    }
  }
  // The year, one to four digits, maybe with the "/51" of a dual year.
  run = digit_run(s, at);
  // A text that ends after its day or month has no digits here and is refused, so a year is
  // required.
  if (run.digits < 1 || run.digits > 4) return std::nullopt;
  const long long year = run.value;
  at = run.end;
  if (at < s.size()) {
    if (s[at] != '/') return std::nullopt;
    // The ending is checked for form and then dropped: "11 FEB 1731/32" gives the year 1731.
    const DigitRun ending = digit_run(s, at + 1);
    if (ending.digits < 1 || ending.digits > 2 || ending.end != s.size()) return std::nullopt;
  }
  std::optional<int> month;
  if (month_code) {
    // Three capitals outside the month table refuse the whole date instead of being skipped.
    month = month_number(*month_code);
    if (!month) return std::nullopt;
  }
  std::optional<int> kept_day;
  // A day counts only beside a month: "12 1900" keeps the year alone.
  if (month && day) kept_day = static_cast<int>(*day);
  return build_date(year, month, kept_day, qualifier);
}

}  // namespace detail

// `text` is a view into `normal` that shrinks from step to step, while warnings quote the
// untouched `value`. A reading holds one warning, so a Julian warning set early keeps the
// interval, period and day warnings from replacing it.
DateReading parse_date(std::string_view value) {
  const std::string normal = normalised(value);
  std::string_view text = normal;
  // An empty value is no error: neither date nor warning.
  if (text.empty()) return {};
  std::optional<std::string> warned;

  // A calendar escape "@#D...@" at the very start.
  if (text.starts_with("@#D")) {
    const std::size_t close = text.find('@', 3);
    // "@#D@" names no calendar and is not taken as an escape; it goes on and ends as unreadable.
    if (close != std::string_view::npos && close > 3) {
      const std::string_view escape = text.substr(0, close + 1);
      if (std::find(std::begin(SUPPORTED_CALENDARS), std::end(SUPPORTED_CALENDARS), escape) ==
          std::end(SUPPORTED_CALENDARS))
        return {std::nullopt, warning(CALENDAR_WARNING, value)};
      // The date is still read, with its day, month and year unconverted.
      if (escape == "@#DJULIAN@") warned = warning(JULIAN_WARNING, value);
      text = text.substr(skip_white_space(text, close + 1));
    }
  }

  // An interpreted date whose phrase holds two dates: the date before the
  // phrase is only what the writing program made of it.
  if (text.starts_with("INT ")) {
    if (const auto phrase = or_phrase(text)) {
      const auto first = detail::simple_date(support::strip(phrase->first), DateQualifier::EXACT);
      const auto second = detail::simple_date(support::strip(phrase->second), DateQualifier::EXACT);
      // If either date is unreadable, or the second is not later, the code goes on below with the
      // date written before the phrase.
      if (first && second && later(*second, *first))
        return {with_second(*first, DateQualifier::OR, *second), warned};
    }
  }

  // The phrase goes first, so "INT 1900 (NOTE)" leaves "1900". A value made of a phrase alone
  // leaves nothing and is reported as free text.
  text = without_final_phrase(text);
  if (text.starts_with("INT ")) text.remove_prefix(4);
  if (text.empty()) return {std::nullopt, warning(FREE_TEXT_WARNING, value)};

  // Without a blank, `prefix` is the whole text and `rest` is empty, so a lone "1900" reaches the
  // last branch.
  const std::size_t blank = text.find(' ');
  const std::string_view prefix = text.substr(0, blank);
  const std::optional<std::string_view> rest =
      blank == std::string_view::npos ? std::nullopt
                                      : std::optional<std::string_view>(text.substr(blank + 1));

  std::optional<PartialDate> date;
  // A qualifier word with nothing after it also falls through to the last branch, where it is
  // unreadable as a date.
  if (const auto approximate = prefix_qualifier(APPROXIMATE_PREFIXES, prefix); approximate && rest) {
    date = detail::simple_date(*rest, *approximate);
  } else if (const auto range = prefix_qualifier(RANGE_PREFIXES, prefix); range && rest) {
    date = detail::simple_date(*rest, *range);
  } else if (prefix == "BET" && text.find(" AND ") != std::string_view::npos) {
    const std::string_view inside = text.substr(4);
    // The search is repeated because `inside` has lost the blank after "BET": "BET AND 1900"
    // passes the test above but has no joint here, and stays unreadable.
    const std::size_t joint = inside.find(" AND ");
    if (joint != std::string_view::npos) {
      const auto first = detail::simple_date(inside.substr(0, joint), DateQualifier::EXACT);
      const auto second = detail::simple_date(inside.substr(joint + 5), DateQualifier::EXACT);
      if (first && second) {
        if (later(*second, *first)) {
          date = with_second(*first, DateQualifier::BETWEEN, *second);
        } else {
          // "BET 1905 AND 1900" becomes about 1900: the smaller year is kept, months and days are
          // dropped.
          date = PartialDate(std::min(first->year(), second->year()), std::nullopt, std::nullopt,
                             DateQualifier::ABOUT);
          if (!warned) warned = warning(INTERVAL_WARNING, value);
        }
      }
    }
  } else if ((prefix == "FROM" || prefix == "TO") && rest) {
    // "FROM 1900 TO 1910" gives about 1900. Without " TO " the whole rest is read, which also
    // serves "TO 1910".
    const std::string_view first = rest->substr(0, rest->find(" TO "));
    date = detail::simple_date(first, DateQualifier::ABOUT);
    if (!warned) warned = warning(PERIOD_WARNING, value);
  } else {
    date = detail::simple_date(text, DateQualifier::EXACT);
  }

  // This warning replaces one set earlier, since there is no longer a date that the earlier one
  // could describe.
  if (!date) return {std::nullopt, warning(UNREADABLE_WARNING, value)};
  // A day written in the text but absent from the date means that build_date dropped it. BET is
  // left out because "BET 1900 AND 12 MAR 1901" has a written day while its first date rightly has
  // none.
  if (!warned && !date->day() && prefix != "BET" && has_written_day(text))
    warned = warning(DAY_WARNING, value);
  return {std::move(date), std::move(warned)};
}

// Splits "FROM a TO b" into two dates. Any other value is read as a single date, from `value`
// itself so that a warning quotes the original writing.
PeriodReading parse_period(std::string_view value) {
  const std::string text = normalised(value);
  const std::string_view s = text;
  if (!s.starts_with("FROM ") || s.size() == 5) {
    DateReading reading = parse_date(value);
    return {std::move(reading.date), std::nullopt, std::move(reading.warning)};
  }
  std::string_view start_text = s.substr(5);
  std::optional<std::string_view> end_text;
  // The start is as short as possible: it stops at the first " TO " after its
  // first character that leaves something to the end.
  if (const std::size_t joint = s.find(" TO ", 6);
      joint != std::string_view::npos && joint + 4 < s.size()) {
    // For "FROM 1900 TO 1910" the joint is at 9: the start is the four characters from 5, the end
    // begins at 13.
    start_text = s.substr(5, joint - 5);
    end_text = s.substr(joint + 4);
  }
  // Both parts are slices of the normalised text, so their warnings quote capitals and single
  // blanks.
  DateReading start = parse_date(start_text);
  DateReading end;
  if (end_text) end = parse_date(*end_text);
  // Only an end strictly before the start is dropped; "FROM 1900 TO 1900" keeps both dates.
  if (start.date && end.date && end.date->sort_key() < start.date->sort_key())
    return {std::move(start.date), std::nullopt, warning(END_BEFORE_START_WARNING, value)};
  // There is room for one warning, and that of the start goes first.
  std::optional<std::string> warned = start.warning ? std::move(start.warning) : std::move(end.warning);
  return {std::move(start.date), std::move(end.date), std::move(warned)};
}

// Reads whole years: "34", "34Y" and "<34" all give 34, the sign being skipped. "6M" gives
// nothing.
std::optional<int> parse_age(std::string_view value) {
  const std::string text = normalised(value);
  const std::string_view s = text;
  std::size_t at = 0;
  if (at < s.size() && (s[at] == '<' || s[at] == '>')) ++at;
  at = skip_white_space(s, at);
  const DigitRun run = digit_run(s, at);
  if (run.digits < 1 || run.digits > 3) return std::nullopt;
  at = skip_white_space(s, run.end);
  if (at == s.size()) return static_cast<int>(run.value);
  if (s[at] != 'Y') return std::nullopt;
  if (at + 1 < s.size()) {
    char32_t next;
    decode_at(s, at + 1, next);
    if (support::is_word_character(next)) return std::nullopt;  // "34 YEARS", "34Y6M"
  }
  // Text after a separate "Y" is ignored: "34Y 6M" gives 34.
  return static_cast<int>(run.value);
}

// "Jean /DUPONT/ fils" gives the first names "Jean fils" and the surname "DUPONT". Case is kept,
// unlike in dates.
NameParts parse_name(std::string_view value) {
  const std::string trimmed = support::strip(value);
  const std::string_view s = trimmed;
  std::string given;
  std::string surname;
  std::string suffix;
  const std::size_t first_slash = s.find('/');
  if (first_slash == std::string_view::npos) {
    given = collapse(s);
  } else {
    const std::size_t second_slash = s.find('/', first_slash + 1);
    // Without a second slash, the surname runs to the end of the value and there is no suffix.
    const std::string_view after =
        second_slash == std::string_view::npos ? std::string_view() : s.substr(second_slash + 1);
    if (after.find('\n') != std::string_view::npos) {
      // The suffix cannot run over a line break: the value is not a name in
      // slashes, only first names.
      given = collapse(s);
    } else {
      given = collapse(s.substr(0, first_slash));
      surname = collapse(s.substr(first_slash + 1, second_slash == std::string_view::npos
                                                       ? std::string_view::npos
                                                       : second_slash - first_slash - 1));
      suffix = collapse(after);
    }
  }
  // Stripping removes the joining blank when no first name stands before the slashes: "/DUPONT/
  // fils" gives "fils".
  if (!suffix.empty()) given = support::strip(given + " " + suffix);
  // Neither part is returned empty: an empty value gives the placeholder twice.
  if (given.empty()) given = models::UNKNOWN_NAME;
  if (surname.empty()) surname = models::UNKNOWN_NAME;
  return {std::move(given), std::move(surname)};
}

// Absent and blank places both come back as nullopt, so callers have one case to test. White space
// inside the text is kept.
std::optional<std::string> clean_place(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string trimmed = support::strip(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

const GedcomNode* simple_source(const GedcomNode& node) {
  for (const GedcomNode* source : node.all("SOUR")) {
    // A source qualifies when its text is written in place: not blank, not starting with "@" as a
    // pointer to a record does, and without child lines. The first such source wins; null means
    // none.
    const std::string_view value = source->value();
    if (!support::is_blank(value) && !value.starts_with("@") && source->children().empty())
      return source;
  }
  return nullptr;
}

}  // namespace corvanthel::importers::gedcom
