// Suggestions while typing: the stored values of a field that hold what was
// typed, accents, case and ligatures ignored.
//
// Every keystroke asks again, so the distinct values of each field, with
// their number of uses and their folded text, are kept per database state
// (the repository's cache); each query then only filters and ranks them.
// The ranking is the one of a single SQL statement over the stored columns:
// values that begin with the query (or hold a word that does) first, then
// the most used, then by folded text, then by text.
#include <sqlite3.h>

#include <algorithm>
#include <unordered_map>

#include "corvanthel/storage/repository.hpp"
#include "corvanthel/storage/repository_rows.hpp"
#include "corvanthel/storage/text_folding.hpp"
#include "corvanthel/support/errors.hpp"
#include "corvanthel/support/text.hpp"

namespace corvanthel::storage::repository {

namespace {

struct SuggestionValue {
  std::string value;
  // fold(value) as LIKE compares it: ASCII letters in one case.
  std::string folded;
  // fold(value) itself, the third key of the ranking.
  std::string fold_key;
  std::int64_t uses;
};

struct SuggestionValues {
  std::vector<SuggestionValue> values;
};

const std::vector<std::pair<std::string, std::string>>* sources_of(std::string_view field) {
  for (const auto& [name, sources] : SUGGESTION_SOURCES) {
    if (name == field) return &sources;
  }
  return nullptr;
}

// TRIM(value) as SQLite computes it: blanks (U+0020) only.
std::string_view trimmed(std::string_view value) {
  const auto first = value.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return value.substr(first, value.find_last_not_of(' ') - first + 1);
}

// The distinct stored values of the sources with their numbers of uses:
// what a GROUP BY over the UNION ALL of the columns gives, counted here in
// one pass over each column rather than by sorting every occurrence.
SuggestionValues gather_values(sqlite::Connection& connection,
                               const std::vector<std::pair<std::string, std::string>>& sources) {
  std::unordered_map<std::string, std::int64_t, support::StringHash, std::equal_to<>> uses;
  for (const auto& [table, column] : sources) {
    // Only the names of SUGGESTION_SOURCES reach the text of the statement.
    auto select = connection.prepare("SELECT " + column + " FROM " + table);
    while (select.step()) {
      // NULL is no value; a value of another type than text (written by an
      // outside writer) cannot be typed and is not suggested.
      if (sqlite3_column_type(select.handle(), 0) != SQLITE_TEXT) continue;
      std::string_view value = select.text_view(0);
      const std::string_view core = trimmed(value);
      if (core.empty() || core == "?") continue;
      auto found = uses.find(value);
      if (found == uses.end()) found = uses.emplace(std::string(value), 0).first;
      ++found->second;
    }
  }
  SuggestionValues result;
  result.values.reserve(uses.size());
  for (auto& [value, count] : uses) {
    std::string fold_key = text_folding::fold_text(value);
    result.values.push_back({value, support::ascii_lower(fold_key), std::move(fold_key), count});
  }
  return result;
}

}  // namespace

std::vector<std::string> FamilyRepository::suggest(std::string_view field, std::string_view query,
                                                   std::int64_t limit) {
  const auto* sources = sources_of(field);
  if (sources == nullptr) throw support::LookupError(std::string(field));

  std::string typed;
  for (const auto& word : support::split_whitespace(query)) {
    if (!typed.empty()) typed += ' ';
    typed += word;
  }
  const std::string folded_query = support::ascii_lower(text_folding::fold_text(typed));
  const std::string word_start = " " + folded_query;

  std::shared_ptr<const SuggestionValues> candidates;
  candidates = cached("suggestions:" + std::string(field), [&] {
    const ReadAccess access = read_access();
    return gather_values(access.connection(), *sources);
  });

  struct Match {
    bool begins;
    const SuggestionValue* value;
  };
  std::vector<Match> matches;
  for (const auto& candidate : candidates->values) {
    const std::string& folded = candidate.folded;
    if (folded.find(folded_query) == std::string::npos) continue;
    bool begins = folded.compare(0, folded_query.size(), folded_query) == 0 ||
                  folded.find(word_start) != std::string::npos;
    matches.push_back({begins, &candidate});
  }
  auto better = [](const Match& a, const Match& b) {
    if (a.begins != b.begins) return a.begins;
    if (a.value->uses != b.value->uses) return a.value->uses > b.value->uses;
    if (a.value->fold_key != b.value->fold_key) return a.value->fold_key < b.value->fold_key;
    return a.value->value < b.value->value;
  };
  // SQLite reads a negative limit as no limit.
  std::size_t count = matches.size();
  if (limit >= 0) count = std::min<std::size_t>(count, static_cast<std::size_t>(limit));
  std::partial_sort(matches.begin(), matches.begin() + static_cast<std::ptrdiff_t>(count),
                    matches.end(), better);
  std::vector<std::string> result;
  result.reserve(count);
  for (std::size_t i = 0; i < count; ++i) result.push_back(matches[i].value->value);
  return result;
}

}  // namespace corvanthel::storage::repository
