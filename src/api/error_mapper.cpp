// Builders of the standard error bodies.
#include "api/error_mapper.h"

#include <array>
#include <cstring>
#include <initializer_list>
#include <string>

#include <fmt/format.h>

namespace kvl::api::error_mapper {

namespace ju = jsonutil;

namespace {

// Joins the pieces into one new text in the arena: reasons are formatted once per error,
// so a plain concatenation is all they need (nothing is escaped or trimmed; the writer
// escapes when the body is serialised).
std::string_view concat(std::pmr::memory_resource& mr,
                        std::initializer_list<std::string_view> parts) {
  // Sums the piece lengths first so the text takes exactly one arena allocation of that size, with
  // alignment 1 and no terminating zero; for {"no such index [", "logs", "]"} that is 15 + 4 + 1 =
  // 20 bytes.
  std::size_t n = 0;
  for (auto p : parts) n += p.size();
  // An all-empty join returns an empty view without touching the arena.
  if (n == 0) return {};
  char* out = static_cast<char*>(mr.allocate(n, 1));
  char* w = out;
  for (auto p : parts) {
    // Empty pieces are skipped because memcpy must not be given a null pointer, even with a zero
    // length.
    if (!p.empty()) std::memcpy(w, p.data(), p.size());
    w += p.size();
  }
  return {out, n};
}

// Sets four members, which is why make reserves four more slots per object when an index is given.
void putIndexFields(ju::Object& o, std::string_view index) {
  o.set("index", ju::str(index));
  o.set("index_uuid", ju::str("_na_"));
  o.set("resource.type", ju::str("index_or_alias"));
  o.set("resource.id", ju::str(index));
}

// Runs a builder that may exhaust the arena; the containers report that by throwing.
template <class F>
std::expected<ApiError, Err> guarded(F&& build) {
  // The arena's allocate and the containers' growth report exhaustion by throwing std::bad_alloc;
  // it becomes Err::OutOfMemory here so no builder throws to its caller.
  try {
    return build();
  } catch (const std::bad_alloc&) {
    return std::unexpected(Err::OutOfMemory);
  }
}

}  // namespace

// Serialises the stored body into `mr`; a failure comes back as an Err rather than a partial text.
std::expected<std::string_view, Err> ApiError::stringify(std::pmr::memory_resource& mr) const {
  return ju::stringify(mr, body);
}

std::expected<ApiError, Err> make(std::pmr::memory_resource& mr, const Fields& f) {
  // Builds the body {"error": {...}, "status": n} from the inside out: the cause object, the array
  // that holds it, the error object, then the outer body.
  return guarded([&]() -> std::expected<ApiError, Err> {
    // The root cause and the error object are separate objects with equal content, so a
    // caller that adds to one does not change the other.
    ju::Value cause = ju::obj(mr);
    ju::Object& c = cause.objectRef();
    // Reserves 2 slots (type, reason), or 6 when the four index fields follow.
    c.reserve(f.index ? 6 : 2);
    c.set("type", ju::str(f.type));
    c.set("reason", ju::str(f.reason));
    if (f.index) putIndexFields(c, *f.index);

    ju::Value causes = ju::arr(mr);
    causes.arrayRef().push_back(cause);

    ju::Value error = ju::obj(mr);
    ju::Object& e = error.objectRef();
    // Reserves one slot more than the cause, for root_cause.
    e.reserve(f.index ? 7 : 3);
    e.set("root_cause", causes);
    e.set("type", ju::str(f.type));
    e.set("reason", ju::str(f.reason));
    if (f.index) putIndexFields(e, *f.index);

    ju::Value body = ju::obj(mr);
    body.objectRef().set("error", error);
    body.objectRef().set("status", ju::int_(f.status));
    return ApiError{.body = body, .status = f.status};
  });
}

std::expected<ApiError, Err> parsingException(std::pmr::memory_resource& mr,
                                              std::string_view reason) {
  return make(mr, {.status = 400, .type = "parsing_exception", .reason = reason});
}

std::expected<ApiError, Err> illegalArgument(std::pmr::memory_resource& mr,
                                             std::string_view reason) {
  return make(mr, {.status = 400, .type = "illegal_argument_exception", .reason = reason});
}

std::expected<ApiError, Err> mapperParsing(std::pmr::memory_resource& mr, std::string_view reason) {
  return make(mr, {.status = 400, .type = "mapper_parsing_exception", .reason = reason});
}

// Wrapped in guarded as well because concat allocates in the arena before make runs its own guard.
std::expected<ApiError, Err> resourceAlreadyExists(std::pmr::memory_resource& mr,
                                                   std::string_view index) {
  return guarded([&] {
    return make(mr, {.status = 400,
                     .type = "resource_already_exists_exception",
                     .reason = concat(mr, {"index [", index, "] already exists"}),
                     .index = index});
  });
}

std::expected<ApiError, Err> indexNotFound(std::pmr::memory_resource& mr, std::string_view index) {
  return guarded([&] {
    return make(mr, {.status = 404,
                     .type = "index_not_found_exception",
                     .reason = concat(mr, {"no such index [", index, "]"}),
                     .index = index});
  });
}

// The index is optional here; when it is absent the body carries only type and reason, as with the
// builders that pass no index.
std::expected<ApiError, Err> indexUnavailable(std::pmr::memory_resource& mr,
                                              std::optional<std::string_view> index,
                                              std::string_view reason) {
  return make(
      mr,
      {.status = 503, .type = "unavailable_shards_exception", .reason = reason, .index = index});
}

// Names the index only inside the reason; no index fields are set in the body.
std::expected<ApiError, Err> writeBlocked(std::pmr::memory_resource& mr, std::string_view index) {
  return guarded([&] {
    return make(mr, {.status = 403,
                     .type = "cluster_block_exception",
                     .reason = concat(mr, {"index [", index,
                                           "] blocked by: [FORBIDDEN/8/index write (api)];"})});
  });
}

std::expected<ApiError, Err> documentMissing(std::pmr::memory_resource& mr, const DocRef& doc) {
  return guarded([&] {
    return make(mr, {.status = 404,
                     .type = "document_missing_exception",
                     .reason = concat(mr, {"[", doc.id, "]: document missing"}),
                     .index = doc.index});
  });
}

// The reason is taken as given from `c`, so its text must outlive the returned body.
std::expected<ApiError, Err> versionConflict(std::pmr::memory_resource& mr, const Conflict& c) {
  return make(mr, {.status = 409,
                   .type = "version_conflict_engine_exception",
                   .reason = c.reason,
                   .index = c.index});
}

std::expected<ApiError, Err> engineError(std::pmr::memory_resource& mr,
                                         std::string_view engine_text) {
  return guarded([&] {
    // An empty engine text gives just "engine error", and isTransient finds none of its phrases in
    // an empty text, so that case always answers 500.
    const std::string_view reason = engine_text.empty()
                                        ? std::string_view("engine error")
                                        : concat(mr, {"engine error: ", engine_text});
    // The status depends on the raw engine text, not on the prefixed reason.
    const std::uint16_t status = isTransient(engine_text) ? 503 : 500;
    return make(mr, {.status = status, .type = "korva_nel_engine_exception", .reason = reason});
  });
}

std::expected<ApiError, Err> notImplemented(std::pmr::memory_resource& mr,
                                            std::string_view feature) {
  return guarded([&] {
    return make(mr,
                {.status = 501,
                 .type = "korvanel_not_implemented",
                 .reason = concat(mr, {feature, " is not implemented by Korvanel Index Server"})});
  });
}

std::expected<ApiError, Err> timeout(std::pmr::memory_resource& mr) {
  return make(mr, {.status = 504, .type = "timeout_exception", .reason = kTimeoutReason});
}

std::expected<ApiError, Err> tooManyBuckets(std::pmr::memory_resource& mr, std::int64_t limit) {
  return guarded([&] {
    // fmt::format builds a heap std::string that dies when this lambda returns; concat copies it
    // into the arena so the reason view stays valid inside the body.
    const std::string reason = fmt::format(
        "Trying to create too many buckets. Must be less than or equal to: [{}]. This limit can "
        "be set by changing the [search.max_buckets] setting.",
        limit);
    return make(
        mr, {.status = 400, .type = "too_many_buckets_exception", .reason = concat(mr, {reason})});
  });
}

std::expected<ApiError, Err> searchContextMissing(std::pmr::memory_resource& mr) {
  // Fixed reason and no index fields, so only `mr` is needed.
  return make(mr, {.status = 404,
                   .type = "search_context_missing_exception",
                   .reason = "No search context found for id"});
}

std::expected<ApiError, Err> tooManyScrollContexts(std::pmr::memory_resource& mr) {
  return make(mr, {.status = 429,
                   .type = "too_many_scroll_contexts_exception",
                   .reason = "Trying to create too many scroll contexts. Clear unused scrolls or "
                             "raise the [scroll.max-open], [scroll.max-ids] and [scroll.max-mb] settings."});
}

// Unlike make, "error" is a plain string here rather than an object with root_cause, and the
// status is always 400.
std::expected<ApiError, Err> noHandler(std::pmr::memory_resource& mr, const Route& r) {
  return guarded([&]() -> std::expected<ApiError, Err> {
    ju::Value body = ju::obj(mr);
    body.objectRef().set("error", ju::str(concat(mr, {"no handler found for uri [", r.path,
                                                      "] and method [", r.method, "]"})));
    body.objectRef().set("status", ju::int_(400));
    return ApiError{.body = body, .status = 400};
  });
}

// Looks for each phrase as a case-sensitive substring anywhere in the text; the first phrase found
// is enough. For example, "fetch table failed: shard 3" matches, while "Retry later" does not.
bool isTransient(std::string_view engine_text) noexcept {
  // These phrases mark engine failures that engineError reports as 503 instead of 500.
  static constexpr std::array<std::string_view, 4> kTransient = {
      "maintenance operation", "retry later", "create_iterator is not allowed",
      "fetch table failed"};
  for (auto t : kTransient) {
    if (engine_text.find(t) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace kvl::api::error_mapper
