#include "index/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "api/decimal.h"
#include "index/mapping.h"
#include "index/mapping/limits.h"

namespace kvl::index::settings {

namespace {

// The member `path` reaches in `v` however its dots are split into keys ({"a.b": x},
// {"a": {"b": x}} or a mix); the whole key first.
const json::Value* dotted(const json::Value& v, std::string_view path) {
  const json::Object* o = v.asObject();
  if (o == nullptr) return nullptr;
  if (const json::Value* whole = o->find(path)) return whole;
  for (std::size_t dot = path.find('.'); dot != std::string_view::npos;
       dot = path.find('.', dot + 1)) {
    if (const json::Value* head = o->find(path.substr(0, dot))) {
      if (const json::Value* hit = dotted(*head, path.substr(dot + 1))) return hit;
    }
  }
  return nullptr;
}

// An integer given as a JSON integer or as its decimal text.
std::optional<std::int64_t> integer(const json::Value& v) {
  if (auto n = json::asI64(v)) return n;
  if (v.isString()) return api::decimal::parseI64(v.textValue());
  return std::nullopt;
}

std::optional<bool> boolean(const json::Value& v) {
  if (v.isBool()) return v.boolValue();
  if (v.isString() && v.textValue() == "true") return true;
  if (v.isString() && v.textValue() == "false") return false;
  return std::nullopt;
}

bool digits(std::string_view t) {
  return !t.empty() && std::ranges::all_of(t, [](char c) { return c >= '0' && c <= '9'; });
}

// The length in milliseconds (truncated) of a time value as settings take it: -1 or 0, or a
// number with its unit ("30s", "1.5m"); nothing for any other value. Lengths past about 30,000
// years are held at that.
std::optional<std::int64_t> timeMs(const json::Value& v) {
  if (auto n = json::asI64(v)) return *n == -1 || *n == 0 ? std::optional(*n) : std::nullopt;
  if (!v.isString()) return std::nullopt;
  const std::string_view t = v.textValue();
  if (t == "-1") return -1;
  if (t == "0") return 0;
  struct Unit {
    std::string_view name;
    double ms;
  };
  // "ms" and "micros" before "s", whose ending they share.
  constexpr Unit kUnits[] = {{"nanos", 1e-6}, {"micros", 1e-3}, {"ms", 1},     {"s", 1e3},
                             {"m", 60e3},     {"h", 3600e3},    {"d", 86400e3}};
  for (const Unit& unit : kUnits) {
    if (!t.ends_with(unit.name)) continue;
    const std::string_view num = t.substr(0, t.size() - unit.name.size());
    const std::size_t dot = num.find('.');
    const bool ok = dot == std::string_view::npos
                        ? digits(num)
                        : digits(num.substr(0, dot)) && digits(num.substr(dot + 1));
    if (!ok) return std::nullopt;
    double n = 0;
    std::from_chars(num.data(), num.data() + num.size(), n);
    constexpr double kLongest = 1e15;
    return static_cast<std::int64_t>(std::min(n * unit.ms, kLongest));
  }
  return std::nullopt;
}

bool timeValue(const json::Value& v) {
  return timeMs(v).has_value();
}

// false, or a range of replica counts: "0-1", "1-all".
bool replicaRange(const json::Value& v) {
  if (boolean(v) == false) return true;
  if (!v.isString()) return false;
  const std::string_view t = v.textValue();
  const std::size_t dash = t.find('-');
  if (dash == std::string_view::npos) return false;
  const std::string_view hi = t.substr(dash + 1);
  return digits(t.substr(0, dash)) && (hi == "all" || digits(hi));
}

enum class Check : std::uint8_t {
  shards,         // 1..1024
  count,          // 0 or more
  positive,       // 1 or more
  positive_i32,   // 1 .. 2^31-1
  window,         // 1 .. kMaxResultWindow
  depth,          // 1 .. mapping::kMaxDepthLimit
  flag,           // true or false
  time,           // a time value
  duration,       // a time value of 0 or more
  replica_range,  // false or "a-b"
  object,         // a JSON object
};

struct Known {
  std::string_view path;
  Check check;
  bool dynamic;  // may change after creation
};

// Every setting taken; see the header for which are applied and which only shown.
constexpr Known kKnown[] = {
    {"number_of_shards", Check::shards, false},
    {"number_of_replicas", Check::count, true},
    {"auto_expand_replicas", Check::replica_range, true},
    {"refresh_interval", Check::time, true},
    {"max_result_window", Check::window, true},
    {"mapping.total_fields.limit", Check::count, true},
    {"mapping.depth.limit", Check::depth, true},
    {"mapping.field_name_length.limit", Check::positive, true},
    {"knn", Check::flag, false},
    {"knn.algo_param.ef_search", Check::positive_i32, true},
    {"analyze.max_token_count", Check::positive, true},
    {"blocks.write", Check::flag, true},
    {"mapping.ignore_malformed", Check::flag, false},
    {"max_ngram_diff", Check::count, true},
    {"max_shingle_diff", Check::count, true},
    {"analysis", Check::object, false},
    {"gc_deletes", Check::duration, true},
};

// What a value of the check must be, for the refusal; empty when `v` passes.
std::string_view mustBe(Check c, const json::Value& v) {
  const auto n = integer(v);
  switch (c) {
    case Check::shards:
      return n && *n >= 1 && *n <= 1024 ? "" : "an integer from 1 to 1024";
    case Check::count:
      return n && *n >= 0 ? "" : "a non-negative integer";
    case Check::positive:
      return n && *n >= 1 ? "" : "a positive integer";
    case Check::positive_i32:
      return n && *n >= 1 && *n <= std::numeric_limits<std::int32_t>::max() ? ""
                                                                            : "a positive integer";
    case Check::window:
      return n && *n >= 1 && *n <= kMaxResultWindow
                 ? ""
                 : "an integer from 1 to 10000 (searches page at most 10000 hits deep)";
    case Check::depth:
      static_assert(mapping::kMaxDepthLimit == 256, "the refusal names the bound");
      return n && *n >= 1 && *n <= mapping::kMaxDepthLimit ? "" : "an integer from 1 to 256";
    case Check::flag:
      return boolean(v) ? "" : "true or false";
    case Check::time:
      return timeValue(v) ? "" : "a time value such as 30s, or -1";
    case Check::duration: {
      const auto ms = timeMs(v);
      return ms && *ms >= 0 ? "" : "a time value of 0 or more, such as 60s";
    }
    case Check::replica_range:
      return replicaRange(v) ? "" : "false or a range such as 0-1 or 0-all";
    case Check::object:
      return v.isObject() ? "" : "an object";
  }
  return "";
}

void walk(std::pmr::memory_resource& arena, const json::Value& v, std::string_view prefix,
          int depth, std::vector<Given>& out) {
  constexpr int kMaxDepth = 16;
  const json::Object* o = v.asObject();
  if (o == nullptr) return;
  for (const json::Member& m : *o) {
    std::string_view path = m.key;
    if (prefix.empty()) {
      // {"index": {...}} and "index."-prefixed keys name the same settings as bare ones.
      if (depth == 0 && path == "index" && m.value.isObject()) {
        walk(arena, m.value, "", depth + 1, out);
        continue;
      }
      if (path.starts_with("index.")) path.remove_prefix(6);
    } else {
      path = json::copyText(arena, fmt::format("{}.{}", prefix, m.key));
    }
    const bool leaf = !m.value.isObject() || path == "analysis" || depth >= kMaxDepth;
    if (leaf) {
      out.push_back({.path = path, .value = m.value});
    } else {
      walk(arena, m.value, path, depth + 1, out);
    }
  }
}

}  // namespace

const json::Value* find(const json::Value& settings, std::string_view path) noexcept {
  try {
    if (const json::Value* v = dotted(settings, fmt::format("index.{}", path))) return v;
  } catch (...) {
    // Without room for the prefixed name, the bare one is still looked for.
  }
  return dotted(settings, path);
}

std::vector<Given> flatten(std::pmr::memory_resource& arena, const json::Value& settings) {
  std::vector<Given> out;
  walk(arena, settings, "", 0, out);
  return out;
}

std::optional<std::string> refusal(const Given& g, Road road) {
  const auto known = std::ranges::find(kKnown, g.path, &Known::path);
  if (known == std::end(kKnown)) {
    // Resetting what is not there changes nothing.
    if (road == Road::update && g.value.isNull()) return std::nullopt;
    if (g.path.starts_with("analysis."))
      return fmt::format("setting [index.{}]: analysis is given as one [index.analysis] object",
                         g.path);
    return fmt::format("setting [index.{}] is not supported by this server", g.path);
  }
  if (road == Road::update && !known->dynamic)
    return fmt::format("setting [index.{}] can only be given when the index is created", g.path);
  if (g.value.isNull()) return std::nullopt;
  const std::string_view must = mustBe(known->check, g.value);
  if (must.empty()) {
    // Stopwords or a pattern the server cannot read would be taken and then not applied.
    if (g.path == "analysis") return mapping::analysisRefusal(g.value);
    return std::nullopt;
  }
  std::pmr::monotonic_buffer_resource scratch;
  const auto text = json::stringify(scratch, g.value);
  return fmt::format("failed to parse value [{}] for setting [index.{}]: must be {}",
                     text ? *text : std::string_view("?"), g.path, must);
}

std::int64_t maxResultWindow(const json::Value& settings) noexcept {
  const json::Value* v = find(settings, "max_result_window");
  const auto n = v != nullptr ? integer(*v) : std::nullopt;
  return n && *n >= 1 && *n <= kMaxResultWindow ? *n : kMaxResultWindow;
}

bool writeBlocked(const json::Value& settings) noexcept {
  const json::Value* v = find(settings, "blocks.write");
  return v != nullptr && boolean(*v) == true;
}

std::int64_t gcDeletesMs(const json::Value& settings) noexcept {
  const json::Value* v = find(settings, "gc_deletes");
  const auto ms = v != nullptr ? timeMs(*v) : std::nullopt;
  return ms && *ms >= 0 ? *ms : kGcDeletesMs;
}

}  // namespace kvl::index::settings
