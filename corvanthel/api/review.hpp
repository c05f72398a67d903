// The review of the pieces that the outside assistant entered. The assistant,
// another process writing into the same profile database, marks every piece
// it creates (a person, parent link, union, event or document) with the
// provenance "ai"; once the user confirms it, the piece becomes "ai_reviewed"
// and the assistant treats it as the user's. This module lists the persons
// that still have pieces to confirm, most pieces first, and confirms a list
// of pieces, moving each from "ai" to "ai_reviewed" only: a piece a person
// entered, or one confirmed before, is left as it is.
//
// The module keeps no state of its own. The list is read from the database
// once per database state (the repository's cache, which any write, the
// assistant's included, empties), so every answer is the one a read at the
// time of the request gives. Each mark is its own repository operation; the
// outside assistant may write between them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/api/dependencies.hpp"
#include "corvanthel/api/schemas.hpp"
#include "corvanthel/http/record.hpp"
#include "corvanthel/http/router.hpp"

namespace corvanthel::api::review {

using storage::repository::FamilyRepository;

// The most persons listed in one answer.
inline constexpr std::size_t MAXIMUM_PENDING_PERSONS = 50;
// The most pieces confirmed by one request.
inline constexpr std::size_t MAXIMUM_REVIEW_ITEMS = 500;
// The form of ReviewItem.identifier: one identifier, or two joined by ":"
// (a parent link, "<parent>:<child>"). The form is not tied to the kind.
inline constexpr std::string_view REVIEW_IDENTIFIER_REGEX = "^[0-9a-f]{32}(:[0-9a-f]{32})?$";
const http::Pattern& review_identifier_pattern();

// One piece: kind "person", "parent_link", "union", "event" or "document".
struct ReviewItem {
  std::string kind;
  std::string identifier;

  static const http::Record<ReviewItem>& record();
};

// The pieces a person checked, in the order to process (1 to 500).
struct ReviewRequest {
  std::vector<ReviewItem> items;

  static const http::Record<ReviewRequest>& record();
};

struct PendingPerson {
  schemas::PersonSummary person;
  std::int64_t pieces = 0;

  static const http::Record<PendingPerson>& record();
};

// `pieces` counts every piece still "ai" in the tree, listed persons or not.
struct PendingReview {
  std::int64_t pieces = 0;
  std::vector<PendingPerson> persons;

  static const http::Record<PendingReview>& record();
};

// The persons with pieces still "ai", most pieces first, then the smaller
// identifier; at most MAXIMUM_PENDING_PERSONS. NotFoundError when a listed
// person is deleted before its summary is read.
PendingReview pending_review(FamilyRepository& repository, std::string_view base_url);

// Confirms the pieces in order, then answers pending_review. A piece that
// does not exist stops the request with NotFoundError: the pieces before it
// stay confirmed (each mark is a transaction of its own, and marks are
// idempotent), those after it are not looked at.
PendingReview review(const ReviewRequest& request, FamilyRepository& repository, std::string_view base_url);

// The router: prefix PROFILE_PREFIX, tag "vérification"; GET and POST
// "/review". The state must outlive it.
http::Router router(const dependencies::ApplicationState& state);

namespace detail {

// The current provenance of the piece an item names; NotFoundError when
// there is none (also for a parent link named without ":" and for another
// kind named in the two-identifier form).
domain::models::Provenance provenance(FamilyRepository& repository, const ReviewItem& item);

// The names of the kept lists begin with this.
inline constexpr std::string_view CACHE_PREFIX = "pending_review:";

// The answer of the GET: pending_review kept in the repository's cache for
// the database state it was read in (the provenances, the counts and the
// persons all belong to that state, and any write, the assistant's
// included, makes a new one), shared read-only.
std::shared_ptr<const PendingReview> shared_pending_review(FamilyRepository& repository,
                                                           std::string_view base_url);

}  // namespace detail

}  // namespace corvanthel::api::review
