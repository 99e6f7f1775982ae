// index::mapping — what a mapping takes: how deep a field's path and how long its names may be,
// and which modes "dynamic" names.
//
// Two index settings bound every field a mapping gains, whichever road brings it (an index's
// creation, a mapping change, a template, the fields a document brings): the depth limit
// ("index.mapping.depth.limit"), the most names a field's path may have, each "." of a name
// counting as one more (so {"a.b": 1} is as deep as {"a": {"b": 1}}), and the name length limit
// ("index.mapping.field_name_length.limit"), the most characters of one of those names. The
// checks walk with stacks of their own, never by recursion, and look at a dotted name without
// splitting it into objects: a name of any number of levels is refused in time proportional to
// its length.
//
// Thread-safety: pure functions. Ownership: results own their texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/jsonutil.h"

namespace kvl::index::mapping {

namespace json = kvl::api::jsonutil;

// The most levels of a field's path unless the settings say otherwise.
inline constexpr int64_t kDefaultDepthLimit = 20;
// The most any index may set: a mapping nests two JSON levels per object level, and its stored
// and logged forms must stay well inside the JSON parser's nesting bound.
inline constexpr int64_t kMaxDepthLimit = 256;
// The most characters of one name unless the settings say otherwise: the longest term an index
// can hold (so no longer name could ever be matched exactly).
inline constexpr int64_t kDefaultNameLengthLimit = 32766;

struct MappingLimits {
  int64_t depth = kDefaultDepthLimit;
  int64_t name_length = kDefaultNameLengthLimit;
};

// The limits of index settings ("index.mapping.depth.limit" and
// "index.mapping.field_name_length.limit", flat, nested or mixed, with or without "index.");
// the defaults where absent or not a positive integer; a depth above kMaxDepthLimit is held there.
[[nodiscard]] MappingLimits limitsOf(const json::Value& settings);

// Why a mapping cannot be taken, and how a client is told.
struct MappingProblem {
  enum class Kind : uint8_t {
    limit,    // a path deeper or a name longer than the limits (illegal_argument_exception)
    dynamic,  // a "dynamic" value that names no mode (mapper_parsing_exception)
  };
  Kind kind = Kind::limit;
  std::string reason;
};

// A problem of a mappings object ({"dynamic": ..., "properties": {...}}): a "dynamic" (of the mappings or of any object, typed ones included) that is not true,
// false, "true", "false", "strict", "strict_allow_templates" or "runtime"; a field (or an
// object's member) whose path is deeper than `limits.depth`; a name (of a field, an object or a
// multi-field) longer than `limits.name_length`. Nothing for anything else: malformed
// definitions are the field table's to refuse.
[[nodiscard]] std::optional<MappingProblem> mappingProblem(const json::Value& mappings,
                                                           const MappingLimits& limits);
// The same for a properties object ({"name": {...}, ...}) at the top of a mapping.
[[nodiscard]] std::optional<MappingProblem> propertiesProblem(const json::Value& properties,
                                                              const MappingLimits& limits);

// Why the fields a document would map on its own, as the first document of an index maps them
// (every member but those named "" or beginning with "_" whose value is not null; objects
// through their members, lists of objects through every object), pass the limits; nothing when
// they do not.
[[nodiscard]] std::optional<std::string> documentLimitProblem(const json::Value& doc,
                                                              const MappingLimits& limits);

// Why a member named `key` of an object `depth` levels deep (0: the document itself) would pass
// the limits as a field of its own: too many levels, or a name too long. Nothing when it does
// not. `object_path` is the object's dotted path, for the text.
[[nodiscard]] std::optional<std::string> memberLimitProblem(std::string_view object_path,
                                                            int64_t depth, std::string_view key,
                                                            const MappingLimits& limits);
// documentLimitProblem of the member `key` holding `value` of such an object: the member and
// whatever it holds.
[[nodiscard]] std::optional<std::string> valueLimitProblem(std::string_view object_path,
                                                           int64_t depth, std::string_view key,
                                                           const json::Value& value,
                                                           const MappingLimits& limits);

}  // namespace kvl::index::mapping
