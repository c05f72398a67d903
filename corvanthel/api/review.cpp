/*
 * Lists the pieces still waiting for a check and marks pieces as checked. Both routes end in
 * pending_review, which totals the counts and builds the person summaries under one snapshot: GET
 * reaches it through the repository's cache, POST calls review, which makes its marks first and
 * then calls it directly. The record tables refuse a malformed body before a handler runs, so
 * review and detail::provenance rely on known kinds and well-formed identifiers.
 */
#include "corvanthel/api/review.hpp"

#include <algorithm>
#include <utility>

#include "corvanthel/storage/repository.hpp"
#include "corvanthel/support/errors.hpp"

namespace corvanthel::api::review {

namespace models = domain::models;
using support::NotFoundError;

namespace {

// The hand-written counterpart of REVIEW_IDENTIFIER_REGEX; both must accept the same texts, so a
// change to one needs the same change to the other.
bool matches_review_identifier(std::string_view text) {
  if (text.size() == 32) return http::is_hexadecimal_identifier(text);
  // 65 is 32 digits, the colon at index 32 and 32 more digits from index 33. The length is tested
  // first, which keeps text[32] and both substr calls in range.
  return text.size() == 65 && text[32] == ':' && http::is_hexadecimal_identifier(text.substr(0, 32)) &&
         http::is_hexadecimal_identifier(text.substr(33));
}

}  // namespace

// The pattern is built at the first call and lasts until the program ends, so ReviewItem::record()
// can keep its address.
const http::Pattern& review_identifier_pattern() {
  static const http::Pattern pattern{std::string(REVIEW_IDENTIFIER_REGEX), &matches_review_identifier};
  return pattern;
}

// The literals are the words detail::provenance compares. A kind added here without a branch there
// would be looked up as a parent link.
const http::Record<ReviewItem>& ReviewItem::record() {
  static const http::Record<ReviewItem> table{
      "ReviewItem", "A piece entered by an assistant.",
      {http::field("kind", &ReviewItem::kind,
                   {.literals = {"person", "parent_link", "union", "event", "document"}}),
       http::field("identifier", &ReviewItem::identifier,
                   {.pattern = &review_identifier_pattern(),
                    .description = "A parent link is written \"<parent>:<child>\"."})}};
  return table;
}

// An empty list is refused by min_length, not by review, whose loop would just do nothing and
// answer the current list.
const http::Record<ReviewRequest>& ReviewRequest::record() {
  static const http::Record<ReviewRequest> table{
      "ReviewRequest", "Pieces a person checked.",
      {http::field("items", &ReviewRequest::items, {.min_length = 1, .max_length = MAXIMUM_REVIEW_ITEMS})}};
  return table;
}

const http::Record<PendingPerson>& PendingPerson::record() {
  static const http::Record<PendingPerson> table{
      "PendingPerson", "A person with pieces to check.",
      {http::field("person", &PendingPerson::person), http::field("pieces", &PendingPerson::pieces)}};
  return table;
}

const http::Record<PendingReview>& PendingReview::record() {
  static const http::Record<PendingReview> table{
      "PendingReview", "What assistants entered and nobody checked yet.",
      {http::field("pieces", &PendingReview::pieces), http::field("persons", &PendingReview::persons)}};
  return table;
}

namespace detail {

// The kinds are tried in turn and whatever remains is taken for a parent link, without a test.
// That holds because the literals of ReviewItem::record() admit only five kinds.
models::Provenance provenance(FamilyRepository& repository, const ReviewItem& item) {
  if (item.kind == "person") return repository.get_person(item.identifier).provenance;
  if (item.kind == "union") return repository.get_union(item.identifier).provenance();
  if (item.kind == "event") return repository.get_event(item.identifier).provenance();
  if (item.kind == "document") return repository.get_document(item.identifier).provenance();
  // For a 65-character identifier the colon is at 32: the parent is characters 0 to 31, the child
  // starts at 33. Without a colon, substr(0, npos) makes the whole text the parent.
  const std::size_t colon = item.identifier.find(':');
  const std::string parent = item.identifier.substr(0, colon);
  // npos has to be tested before adding 1: npos + 1 wraps to 0, and the child would then be the
  // whole identifier, the same as the parent.
  const std::string child = colon == std::string::npos ? std::string() : item.identifier.substr(colon + 1);
  return repository.get_parent_link(parent, child).provenance();
}

}  // namespace detail

// Works in three steps: count for all persons, cut the list to its first entries, then read the
// summaries of those. The order is the one the repository returns; nothing is sorted here.
PendingReview pending_review(FamilyRepository& repository, std::string_view base_url) {
  // The count and the persons under one hold of the lock: no request of this
  // process deletes a listed person in between (the assistant still may).
  auto snapshot = repository.hold_snapshot();
  const std::vector<std::pair<std::string, std::int64_t>> pending = repository.pending_review();
  PendingReview answer;
  // Summed before the list is cut: 60 persons with 2 pieces each give a total of 120, though only
  // 50 of them are listed.
  for (const auto& [identifier, pieces] : pending) answer.pieces += pieces;
  const std::size_t listed = std::min(pending.size(), MAXIMUM_PENDING_PERSONS);
  std::vector<std::string> identifiers;
  identifiers.reserve(listed);
  // Same order as `pending`, so that index i names the same person in both lists below.
  for (std::size_t i = 0; i < listed; ++i) identifiers.push_back(pending[i].first);
  // One read for the listed persons; it skips a person deleted since the
  // count, which is then not found.
  const std::vector<models::Person> persons = repository.get_persons(identifiers);
  answer.persons.reserve(listed);
  // `next` walks the persons found while i walks those asked for. With a, b, c asked and a, c
  // found, the turn i = 1 meets c instead of b and throws for b.
  std::size_t next = 0;
  for (std::size_t i = 0; i < listed; ++i) {
    // The bound comes first: when the last person asked for is the missing one, `next` equals
    // persons.size() and must not be used as an index. The throw gives up the whole answer rather
    // than a shortened list.
    if (next >= persons.size() || persons[next].identifier != identifiers[i]) throw NotFoundError(identifiers[i]);
    answer.persons.push_back(
        PendingPerson{schemas::PersonSummary::from_domain(persons[next], base_url), pending[i].second});
    ++next;
  }
  return answer;
}

// The snapshot is declared inside the loop, so it is released after each piece instead of being
// held for up to 500 of them, and none is held here when pending_review takes its own.
PendingReview review(const ReviewRequest& request, FamilyRepository& repository, std::string_view base_url) {
  for (const ReviewItem& item : request.items) {
    // No other request of this process writes between the check and the
    // mark; the outside assistant still may.
    auto snapshot = repository.hold_snapshot();
    // Without this test a piece a person entered would become AI_REVIEWED. An item listed twice
    // reads AI_REVIEWED the second time and causes no second write.
    if (detail::provenance(repository, item) == models::Provenance::AI) {
      // The identifier goes on unsplit, so for a parent link set_provenance receives the joined
      // "<parent>:<child>" form.
      repository.set_provenance(item.kind, item.identifier, models::Provenance::AI_REVIEWED);
    }
  }
  return pending_review(repository, base_url);
}

namespace detail {

// The base URL is part of the cache name because the summaries hold photo addresses built from it:
// lists for two base URLs must not share an entry.
std::shared_ptr<const PendingReview> shared_pending_review(FamilyRepository& repository,
                                                           std::string_view base_url) {
  std::string name(CACHE_PREFIX);
  name.append(base_url);
  return repository.cached(name, [&] { return pending_review(repository, base_url); });
}

}  // namespace detail

// The handlers capture nothing. They take the repository and the base URL from the request's
// context, which is why both routes ask for these two in their dependencies.
http::Router router(const dependencies::ApplicationState& state) {
  http::Router result(std::string(dependencies::PROFILE_PREFIX), {"vérification"});
  result
      .add({.method = "GET",
            .path = "/review",
            .name = "pending_review",
            .description = "Persons with pieces entered by an assistant and still to check, the most pieces first.",
            .handler =
                [](http::RequestContext& context) {
                  // The temporary shared pointer lives until the end of this full expression, so
                  // the list stays alive while it is written out, even if a write empties the
                  // cache meanwhile.
                  return http::json_response(*detail::shared_pending_review(dependencies::repository(context),
                                                                            dependencies::base_url(context)));
                },
            .dependencies =
                dependencies::profile_route_dependencies(state, {.repository = true, .base_url = true})})
      .answer<PendingReview>();
  // The type given to .body below is the one the handler reads with context.body; the two have to
  // stay the same.
  result
      .add({.method = "POST",
            .path = "/review",
            .name = "review",
            .description = "Mark pieces entered by an assistant as checked: assistants can no longer change or "
                           "delete them.\n\nPieces a person entered are left as they are.",
            .handler =
                [](http::RequestContext& context) {
                  return http::json_response(review(context.body<ReviewRequest>(),
                                                    dependencies::repository(context),
                                                    dependencies::base_url(context)));
                },
            .dependencies =
                dependencies::profile_route_dependencies(state, {.repository = true, .base_url = true})})
      .body<ReviewRequest>()
      .answer<PendingReview>();
  return result;
}

}  // namespace corvanthel::api::review
