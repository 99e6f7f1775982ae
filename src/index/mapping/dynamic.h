// index::mapping — fields that documents bring and the mapping does not name yet.
//
// A document may hold members its index's mapping does not name: a log line that gained a
// field, a record with a new metadata key. Such a field joins the mapping before the document is
// written, typed as the index's first document would have typed it (inference), unless the
// mapping says otherwise with "dynamic": false (the field stays in the stored source only) or
// "dynamic": "strict" (the document is refused). MappedPaths is the mapping seen as a tree of
// paths, built once per metadata snapshot, so that telling whether a document brings anything
// new costs one lookup per member it holds.
//
// Thread-safety: a MappedPaths is built before any other thread sees it and is immutable
// afterwards; the inference functions have no shared state.
// Ownership: JSON values returned here live in the memory resource the caller passes (they may
// refer to keys and texts of their input, which must outlive them).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/jsonutil.h"
#include "index/mapping/limits.h"

namespace kvl::index::mapping {

namespace json = kvl::api::jsonutil;

// How a mapping, or one object of it, takes fields it does not name ("dynamic").
enum class Dynamic : uint8_t {
  on,      // true, "true" or absent: a new field joins the mapping
  off,     // false, "false" or "runtime": a new field stays in the stored source only, where no
           // query finds it
  strict,  // "strict" (or "strict_allow_templates": this server has no dynamic templates): a
           // document bringing a new field is refused
};

// The mode a "dynamic" value names; nothing for any other value (which leaves the mode as it
// would be without the member, so mappings stored before the member was read keep working; new
// mappings with such a value are refused, see mappingProblem).
[[nodiscard]] std::optional<Dynamic> parseDynamic(const json::Value& v);

// How a road types the fields of a document it writes: the properties object ({"name": {"type":
// ...}, ...}) for the members of `doc`, in `arena`. Every write road infers as it does for the
// first document of an index it creates, so a field gets the same type whichever document
// brought it first.
using Inference = json::Value (*)(std::pmr::memory_resource& arena, const json::Value& doc);

// The main port's inference: texts are text with a keyword sub-field, integers long, other
// numbers double, booleans boolean, objects their members' properties, a list its first
// non-null element's property (a list column where there is one); nulls, empty lists and
// members named "" or beginning with "_" give nothing. A member name holding dots maps the
// objects it goes through ({"log.level": ...} as log holding level), joined with the document's
// other spellings of them. The flag says whether any property came.
[[nodiscard]] std::pair<json::Value, bool> inferProperties(std::pmr::memory_resource& arena,
                                                           const json::Value& doc);
// inferProperties as an Inference.
[[nodiscard]] json::Value inferDocument(std::pmr::memory_resource& arena, const json::Value& doc);
// Infers nothing: for roads whose fields are declared, never inferred.
[[nodiscard]] json::Value inferNothing(std::pmr::memory_resource& arena, const json::Value& doc);

// Adds to the properties object `into` the members of `from` it lacks, and, for an object both
// name, the properties of the one in `from` that the one in `into` lacks (so the first to name
// a path decides its type). Throws std::bad_alloc.
void mergeProperties(json::Value& into, const json::Value& from);

// The paths a mapping names, as a tree: an object of the mapping is a node with its children,
// a typed field (or an object the mapping keeps opaque: "type" object or nested, "enabled":
// false) a leaf whose inside the document may fill as it likes. Every node knows its dynamic
// mode ("dynamic" of the object, else of the object around it, else of the mappings).
// Member names holding "." stand for the objects they go through, in the mapping and in
// documents alike.
class MappedPaths {
 public:
  MappedPaths();
  ~MappedPaths();
  MappedPaths(MappedPaths&&) noexcept;
  MappedPaths& operator=(MappedPaths&&) noexcept;
  MappedPaths(const MappedPaths&) = delete;
  MappedPaths& operator=(const MappedPaths&) = delete;

  // The tree of a mappings object; anything but an object with a "properties" object names no
  // path. Throws std::bad_alloc.
  [[nodiscard]] static MappedPaths of(const json::Value& mappings);

  // What one document brings that the mapping does not name.
  struct Scan {
    // A member the mapping does not name, under an object that takes new fields, holding a
    // value that could be mapped (not null, not an empty list, ...).
    bool unmapped = false;
    // Set when a member the mapping does not name sits under a strict object: the refusal's
    // text, naming the member and its object.
    std::optional<std::string> strict{};
    // Set when such a member, under an object that takes new fields, would pass the limits
    // (too many levels, or a name too long; as documentLimitProblem): the refusal's text.
    std::optional<std::string> limit{};
    // Set when a member the mapping has as an object holds a value of another kind (a text, a
    // number, a list of them): the refusal's text.
    std::optional<std::string> concrete{};
  };
  // Walks the members of `doc` (an object; anything else brings nothing), entering objects and
  // lists of objects the mapping names as objects. Members named "" or beginning with "_" are
  // passed over, as inference passes them over, except under a strict object. Inside an object
  // with a type of its own nothing is mapped, but a strict one refuses new members. Costs one
  // hash lookup per member.
  [[nodiscard]] Scan scan(const json::Value& doc, const MappingLimits& limits = {}) const;

  // The part of the properties object `props` (as an inference gives it) that the mapping does
  // not name and whose objects take new fields: what a mapping change has to add. An empty
  // object when nothing is left. Built in `arena`; refers to subtrees of `props`.
  [[nodiscard]] json::Value unmapped(std::pmr::memory_resource& arena,
                                     const json::Value& props) const;

  // Whether some object of the mapping keeps new fields out (dynamic false, runtime or strict).
  [[nodiscard]] bool keepsFieldsOut() const noexcept { return keeps_out_; }
  // Whether a query may read the value at `path`, a path the mapping names no field at, from the
  // stored source: not when the object it would belong to keeps new fields out; yes inside a
  // field or an object with a type of its own (their inside is theirs), and under an object that
  // takes new fields (a field not mapped yet).
  [[nodiscard]] bool readable(std::string_view path) const;

  // Calls fn(path) for each dotted path at which `doc` holds a value (anything but null, an
  // object or a list of nothing but those) that the mapping does not name, through objects the
  // mapping names and lists of objects; inside a field the mapping names (or an opaque object)
  // nothing is looked at. Stops when fn returns false, and returns false then. Walks with a
  // stack of its own, so any depth is safe.
  bool forEachUnmappedValue(const json::Value& doc,
                            const std::function<bool(std::string_view path)>& fn) const;

  struct Node;

 private:
  std::unique_ptr<Node> root_;
  bool keeps_out_ = false;
};

}  // namespace kvl::index::mapping
