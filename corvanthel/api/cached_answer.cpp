#include "corvanthel/api/cached_answer.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "corvanthel/http/gzip.hpp"
#include "corvanthel/storage/repository.hpp"

namespace corvanthel::api::cached_answer {

namespace {

// One kept answer: its JSON text, and its gzip form once a request asked
// for it (or the knowledge that zlib could not make it).
struct KeptAnswer {
  explicit KeptAnswer(std::string text) : json(std::move(text)) {}

  const std::string json;

  // The gzip form, made at most once; nullptr when zlib failed.
  std::shared_ptr<const std::string> gzip() const {
    std::lock_guard guard(lock_);
    if (!tried_) {
      tried_ = true;
      if (std::optional<std::string> packed = http::gzip_compress(json)) {
        gzip_ = std::make_shared<const std::string>(std::move(*packed));
      }
    }
    return gzip_;
  }

 private:
  mutable std::mutex lock_;
  mutable bool tried_ = false;
  mutable std::shared_ptr<const std::string> gzip_;
};

}  // namespace

http::Response cached_json_answer(storage::repository::FamilyRepository& repository, std::string_view name,
                                  const std::function<std::string()>& write_json, const http::Request& request,
                                  std::size_t gzip_minimum_size) {
  const std::shared_ptr<const KeptAnswer> kept =
      repository.cached(name, [&] { return std::make_shared<const KeptAnswer>(write_json()); });
  const std::string* accepted = request.header("accept-encoding");
  if (kept->json.size() >= gzip_minimum_size && accepted != nullptr && http::accepts_gzip(*accepted)) {
    if (std::shared_ptr<const std::string> packed = kept->gzip()) {
      http::Response response = http::Response::json_text(*packed);
      response.set_header("content-encoding", "gzip");
      response.add_header("vary", "Accept-Encoding");
      return response;
    }
  }
  return http::Response::json_text(kept->json);
}

}  // namespace corvanthel::api::cached_answer
