// The depth and name-length limits of a mapping, and the modes "dynamic" may name.
#include "index/mapping/limits.h"

#include <algorithm>
#include <memory_resource>
#include <vector>

#include <fmt/format.h>

#include "index/mapping.h"
#include "index/mapping/dynamic.h"
#include "index/settings.h"

namespace kvl::index::mapping {

namespace {

// The longest part of a name or path a refusal quotes.
constexpr size_t kShown = 256;

// `text` cut to kShown bytes (at a character boundary), marked when cut.
std::string shown(std::string_view text) {
  // A text that fits in kShown bytes is returned whole and without the "..." marker.
  if (text.size() <= kShown) return std::string(text);
  // The byte at kShown is the first one dropped, and it exists because the text is longer; while
  // it is a UTF-8 continuation byte (10xxxxxx) the cut moves back, so the kept bytes never end
  // inside a character. Example: if bytes 255 and 256 form one two-byte character, text[256] is a
  // continuation byte, so end becomes 255 and that character is left out entirely.
  size_t end = kShown;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "...";
}

// Counts UTF-8 characters by counting every byte that is not a continuation byte: "héllo" is 6
// bytes but 5 characters.
size_t characters(std::string_view s) {
  return static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// How many levels a member name stands for: one, and one more for each ".".
int64_t levelsOf(std::string_view key) {
  // Example: "a.b.c" is 3 levels and "a" is 1; an empty key still counts as 1.
  return static_cast<int64_t>(std::count(key.begin(), key.end(), '.')) + 1;
}

// The path of the member `key` of the object at `object_path`.
std::string joinPath(std::string_view object_path, std::string_view key) {
  std::string out;
  out.reserve(object_path.size() + 1 + key.size());
  // An empty object path is the document or mapping root, so the member's path is just its key: ""
  // with "x" gives "x", and "a" with "b" gives "a.b".
  if (!object_path.empty()) out.append(object_path).push_back('.');
  out.append(key);
  return out;
}

// The first `levels` names of a dotted path: the object that is one level too deep.
std::string_view firstLevels(std::string_view path, int64_t levels) {
  // Walks to the dot that ends the `levels`-th name, stepping past each earlier dot. Example:
  // "a.b.c.d" with 2 levels finds the dot at 1, moves to 2, then finds the dot at 3 and stops
  // there, giving "a.b". A path with fewer dots than that is returned whole.
  size_t at = 0;
  for (int64_t i = 0; i < levels; ++i) {
    at = path.find('.', at);
    if (at == std::string_view::npos) return path;
    if (i + 1 < levels) ++at;
  }
  return path.substr(0, at);
}

// Only the first `limit` names of the path are quoted, which names the object whose member went
// one level too deep. With a limit of 2 and the path "a.b.c", it quotes "a.b".
std::string depthText(int64_t limit, std::string_view path) {
  return fmt::format("Limit of mapping depth [{}] has been exceeded due to object field [{}]", limit,
                     shown(firstLevels(path, limit)));
}

std::string nameText(std::string_view name, int64_t limit) {
  return fmt::format("Field name [{}] is longer than the limit of [{}] characters", shown(name),
                     limit);
}

// A missing value or any result below 1 gives nothing, so limitsOf keeps its default.
std::optional<int64_t> positive(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  const int64_t n = settingInt(v, -1);
  if (n < 1) return std::nullopt;
  return n;
}

// A "dynamic" value that names no mode, as a text (JSON text but for strings); nothing for a
// good one.
std::optional<std::string> badDynamic(const json::Value& v) {
  // Strings are reported as their raw text and other values as JSON text. The result is copied
  // into a std::string before the local arena `mr` is destroyed, and "?" is shown if stringify
  // fails.
  if (parseDynamic(v)) return std::nullopt;
  if (v.isString()) return std::string(v.textValue());
  std::pmr::monotonic_buffer_resource mr;
  const auto text = json::stringify(mr, v);
  return std::string(text ? *text : std::string_view("?"));
}

MappingProblem dynamicProblem(const std::string& value, std::string_view object_path) {
  // An empty object path is the mappings root, which the message names "_doc".
  return {.kind = MappingProblem::Kind::dynamic,
          .reason = fmt::format(
              "unknown value [{}] for [dynamic] of [{}]: it must be true, false, strict, "
              "strict_allow_templates or runtime",
              shown(value), object_path.empty() ? "_doc" : shown(object_path))};
}

bool objectType(std::string_view type) {
  return type == "object" || type == "nested";
}

}  // namespace

// A depth above the cap is held at kMaxDepthLimit, so 1000 becomes 256. A missing setting, zero or
// a negative value leaves the default.
MappingLimits limitsOf(const json::Value& settings) {
  MappingLimits out;
  if (auto d = positive(settings::find(settings, "mapping.depth.limit")))
    out.depth = std::min(*d, kMaxDepthLimit);
  if (auto n = positive(settings::find(settings, "mapping.field_name_length.limit")))
    out.name_length = *n;
  return out;
}

std::optional<std::string> memberLimitProblem(std::string_view object_path, int64_t depth,
                                              std::string_view key, const MappingLimits& limits) {
  // Each dot-separated piece of the key is one more level, checked in place without building
  // sub-objects. Example: at depth 19 with a limit of 20, the key "a.b" reaches 20 at "a" and 21
  // at "b", so it is refused at "b". An empty piece, as in "a..b", still adds a level.
  int64_t levels = depth;
  size_t start = 0;
  for (;;) {
    const size_t dot = key.find('.', start);
    const std::string_view name =
        key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A UTF-8 character is at least one byte, so a piece within the limit in bytes cannot exceed
    // it in characters; characters() only runs on pieces that are long in bytes.
    if (static_cast<int64_t>(name.size()) > limits.name_length &&
        static_cast<int64_t>(characters(name)) > limits.name_length)
      return nameText(name, limits.name_length);
    // The name check comes first, so a piece that is too long and also too deep is reported as too
    // long.
    if (++levels > limits.depth) return depthText(limits.depth, joinPath(object_path, key));
    if (dot == std::string_view::npos) return std::nullopt;
    start = dot + 1;
  }
}

std::optional<MappingProblem> propertiesProblem(const json::Value& properties,
                                                const MappingLimits& limits) {
  // Each frame is one properties object still to be walked, with its depth in levels and its
  // dotted path. The loop uses an explicit stack, and the first problem found ends it.
  struct Frame {
    const json::Object* props;
    int64_t depth;
    std::string path;
  };
  std::vector<Frame> stack;
  if (const json::Object* top = properties.asObject()) stack.push_back({top, 0, {}});
  while (!stack.empty()) {
    // The frame is moved off before pop_back, so its path string is not copied.
    Frame f = std::move(stack.back());
    stack.pop_back();
    for (auto m = f.props->begin(); m != f.props->end(); ++m) {
      if (auto why = memberLimitProblem(f.path, f.depth, m->key, limits))
        return MappingProblem{.kind = MappingProblem::Kind::limit, .reason = std::move(*why)};
      const json::Object* def = m->value.asObject();
      // Definitions that are not objects are passed over; refusing them is left to the field
      // table.
      if (def == nullptr) continue;
      const json::Value* type = def->find("type");
      const json::Value* props = def->find("properties");
      // A definition is treated as an object when it has no type, has properties, or has the type
      // "object" or "nested", and "dynamic" is checked only on those.
      // {"type":"keyword","dynamic":"x"} passes this check.
      const bool object = type == nullptr || props != nullptr ||
                          (type->isString() && objectType(type->textValue()));
      if (const json::Value* d = def->find("dynamic"); d != nullptr && object) {
        if (auto bad = badDynamic(*d)) return dynamicProblem(*bad, joinPath(f.path, m->key));
      }
      // Multi-field names under "fields" are checked for length only. They add no depth and are
      // not descended into.
      if (const json::Value* subs = def->find("fields"); subs != nullptr && subs->isObject()) {
        for (const json::Member& sub : subs->objectRef()) {
          if (static_cast<int64_t>(characters(sub.key)) > limits.name_length)
            return MappingProblem{.kind = MappingProblem::Kind::limit,
                                  .reason = nameText(sub.key, limits.name_length)};
        }
      }
      if (props != nullptr && props->isObject()) {
        // A dotted member name like "a.b" makes its children two levels deeper, not one.
        stack.push_back({&props->objectRef(), f.depth + levelsOf(m->key), joinPath(f.path, m->key)});
      }
    }
  }
  return std::nullopt;
}

std::optional<MappingProblem> mappingProblem(const json::Value& mappings,
                                             const MappingLimits& limits) {
  const json::Object* root = mappings.asObject();
  // Anything that is not an object, or has no "properties", yields nothing once the root "dynamic"
  // is checked.
  if (root == nullptr) return std::nullopt;
  if (const json::Value* d = root->find("dynamic")) {
    if (auto bad = badDynamic(*d)) return dynamicProblem(*bad, {});
  }
  const json::Value* props = root->find("properties");
  if (props == nullptr) return std::nullopt;
  return propertiesProblem(*props, limits);
}

namespace {

// An object of a document whose members would become fields, `depth` levels deep at `path`.
struct DocFrame {
  const json::Object* object;
  int64_t depth;
  std::string path;
};

// Pushes the objects `value` holds (itself, or those of a list) as members `levels` deep at
// `path`.
void pushObjects(std::vector<DocFrame>& stack, const json::Value& value, int64_t levels,
                 std::string path) {
  // An object becomes one frame. Each object directly inside a list becomes its own frame at the
  // same path and level. Scalars, and lists nested inside lists, add nothing.
  if (const json::Object* inner = value.asObject()) {
    stack.push_back({inner, levels, std::move(path)});
  } else if (const json::Array* list = value.asArray()) {
    for (const json::Value& e : *list)
      if (const json::Object* io = e.asObject()) stack.push_back({io, levels, path});
  }
}

// documentLimitProblem from the objects of `stack` on.
std::optional<std::string> docLimitProblem(std::vector<DocFrame>& stack,
                                           const MappingLimits& limits) {
  while (!stack.empty()) {
    DocFrame f = std::move(stack.back());
    stack.pop_back();
    for (const json::Member& m : *f.object) {
      // Members with an empty name, a name starting with "_", or a null value map no field, so
      // they are neither checked nor descended.
      if (m.key.empty() || m.key.front() == '_' || m.value.isNull()) continue;
      if (auto why = memberLimitProblem(f.path, f.depth, m.key, limits)) return why;
      pushObjects(stack, m.value, f.depth + levelsOf(m.key), joinPath(f.path, m.key));
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> documentLimitProblem(const json::Value& doc,
                                                const MappingLimits& limits) {
  std::vector<DocFrame> stack;
  // A document that is not an object has no members to check, so the result is nothing.
  if (const json::Object* top = doc.asObject()) stack.push_back({top, 0, {}});
  return docLimitProblem(stack, limits);
}

std::optional<std::string> valueLimitProblem(std::string_view object_path, int64_t depth,
                                             std::string_view key, const json::Value& value,
                                             const MappingLimits& limits) {
  // Applies the same skip rule as docLimitProblem to this one member, then checks whatever it
  // holds, starting at depth plus the key's levels.
  if (key.empty() || key.front() == '_' || value.isNull()) return std::nullopt;
  if (auto why = memberLimitProblem(object_path, depth, key, limits)) return why;
  std::vector<DocFrame> stack;
  pushObjects(stack, value, depth + levelsOf(key), joinPath(object_path, key));
  return docLimitProblem(stack, limits);
}

}  // namespace kvl::index::mapping
