// Source filtering by include and exclude patterns over dotted paths.
#include "search/source.h"

#include <algorithm>
#include <new>
#include <span>
#include <string>
#include <vector>

namespace kvl::search::source {

namespace {

// The pattern positions a glob can be at while a text is read byte by byte, each "*" standing
// for any run of bytes (dots included). Patterns and paths are short, so a bit per position
// will do.
class GlobRun {
 public:
  explicit GlobRun(std::string_view pattern)
      : pattern_(pattern), at_(pattern.size() + 1, false), next_(pattern.size() + 1, false) {
    at_[0] = true;
    close(at_);
  }

  // Reads one byte; false once no position is left (nothing longer can match either).
  bool step(char c) {
    std::fill(next_.begin(), next_.end(), false);
    bool any = false;
    for (std::size_t p = 0; p < pattern_.size(); ++p) {
      if (!at_[p]) continue;
      if (pattern_[p] == '*') {
        next_[p] = any = true;
      } else if (pattern_[p] == c) {
        next_[p + 1] = any = true;
      }
    }
    close(next_);
    at_.swap(next_);
    return any;
  }

  // The text read so far matches the whole pattern.
  bool accepts() const { return at_.back(); }

 private:
  // A "*" may also stand for nothing: being before it is being after it too.
  void close(std::vector<bool>& s) const {
    for (std::size_t p = 0; p < pattern_.size(); ++p)
      if (s[p] && pattern_[p] == '*') s[p + 1] = true;
  }

  std::string_view pattern_;
  std::vector<bool> at_;
  std::vector<bool> next_;
};

// Whether `pattern` matches `path` cut at one of its dots after byte `from`: the objects a
// member name holding dots ({"log.level": ...}) stands for, which the member belongs to.
bool matchesAtDot(std::string_view pattern, std::string_view path, std::size_t from) {
  if (pattern.find('*') == std::string_view::npos) {
    return pattern.size() > from && pattern.size() < path.size() && path.starts_with(pattern) &&
           path[pattern.size()] == '.';
  }
  GlobRun run(pattern);
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '.' && i > from && run.accepts()) return true;
    if (!run.step(path[i])) return false;
  }
  return false;
}

// Whether some longer path that begins with `path` and a dot could match `pattern`.
bool mayMatchBelow(std::string_view pattern, std::string_view path) {
  if (pattern.find('*') == std::string_view::npos)
    return pattern.size() > path.size() && pattern.starts_with(path) && pattern[path.size()] == '.';
  GlobRun run(pattern);
  for (const char c : path)
    if (!run.step(c)) return false;
  return run.step('.');
}

bool anyMatches(std::span<const std::string_view> patterns, std::string_view path) {
  return std::ranges::any_of(patterns, [&](std::string_view p) { return patMatch(p, path); });
}

bool anyBelow(std::span<const std::string_view> patterns, std::string_view path) {
  return std::ranges::any_of(patterns, [&](std::string_view p) { return mayMatchBelow(p, path); });
}

bool anyAtDot(std::span<const std::string_view> patterns, std::string_view path, std::size_t from) {
  return std::ranges::any_of(patterns,
                             [&](std::string_view p) { return matchesAtDot(p, path, from); });
}

// The fields of a source kept by include and exclude patterns over dotted paths. A path an
// include names keeps everything below it; a path an exclude names goes with everything
// below it. Objects and arrays reached only because a pattern names something inside them
// are kept when something inside them is.
class Picker {
 public:
  Picker(std::pmr::memory_resource& mr, std::span<const std::string_view> includes,
         std::span<const std::string_view> excludes)
      : mr_(mr), includes_(includes), excludes_(excludes) {}

  // `included`: an include named this object's path or one above it.
  json::Value object(const json::Object& src, std::string_view prefix, bool included) {
    json::Value out = json::obj(mr_);
    std::string path;
    for (const json::Member& m : src) {
      path.assign(prefix);
      if (!prefix.empty()) path.push_back('.');
      const std::size_t own = path.size();
      path.append(m.key);
      // A member name holding dots stands for the objects it goes through: a pattern naming
      // one of them (log, for {"log.level": ...}) names the member as well.
      const bool dotted = src.hasDottedKey() && m.key.find('.') != std::string_view::npos;
      if (anyMatches(excludes_, path) || (dotted && anyAtDot(excludes_, path, own))) continue;
      const bool inc =
          included || anyMatches(includes_, path) || (dotted && anyAtDot(includes_, path, own));
      const bool cut_below = anyBelow(excludes_, path);
      if (inc && !cut_below) {
        out.objectRef().appendUnique(m.key, m.value);
        continue;
      }
      if (!inc && !anyBelow(includes_, path)) continue;
      if (const json::Object* o = m.value.asObject()) {
        json::Value sub = object(*o, path, inc);
        if (inc || !sub.objectRef().empty()) out.objectRef().appendUnique(m.key, sub);
      } else if (const json::Array* a = m.value.asArray()) {
        json::Value sub = array(*a, path, inc);
        if (inc || !sub.arrayRef().empty()) out.objectRef().appendUnique(m.key, sub);
      } else if (inc) {
        out.objectRef().appendUnique(m.key, m.value);
      }
    }
    return out;
  }

 private:
  // The elements of an array at `path`: objects and arrays filtered at the same path (arrays
  // add no level to a path), kept when anything in them is; other values are values of the
  // path itself.
  json::Value array(const json::Array& src, std::string_view path, bool included) {
    json::Value out = json::arr(mr_);
    for (const json::Value& e : src) {
      if (const json::Object* o = e.asObject()) {
        json::Value sub = object(*o, path, included);
        if (!sub.objectRef().empty()) out.arrayRef().push_back(sub);
      } else if (const json::Array* a = e.asArray()) {
        json::Value sub = array(*a, path, included);
        if (!sub.arrayRef().empty()) out.arrayRef().push_back(sub);
      } else if (included) {
        out.arrayRef().push_back(e);
      }
    }
    return out;
  }

  std::pmr::memory_resource& mr_;
  std::span<const std::string_view> includes_;
  std::span<const std::string_view> excludes_;
};

// A pattern list of a spec: its string elements, or one string as a list of one.
void appendPatterns(const json::Value& v, std::vector<std::string_view>& out) {
  if (v.isString()) {
    out.push_back(v.textValue());
  } else if (const json::Array* a = v.asArray()) {
    for (const json::Value& e : *a) {
      if (e.isString()) out.push_back(e.textValue());
    }
  }
}

}  // namespace

bool patMatch(std::string_view pattern, std::string_view key) noexcept {
  if (pattern.find('*') == std::string_view::npos) return pattern == key;
  try {
    GlobRun run(pattern);
    for (const char c : key)
      if (!run.step(c)) return false;
    return run.accepts();
  } catch (const std::bad_alloc&) {
    return false;  // a few bytes per pattern byte; never the request's arena
  }
}

json::Value pickFields(std::pmr::memory_resource& mr, const json::Value& source,
                       const std::vector<std::string_view>& includes,
                       const std::vector<std::string_view>& excludes) {
  const json::Object* src = source.asObject();
  if (!src) return source;
  // Without includes everything is in, and only the excludes take away.
  return Picker(mr, includes, excludes).object(*src, "", includes.empty());
}

json::Value filterSource(std::pmr::memory_resource& mr, const json::Value& source,
                         const json::Value& spec) {
  std::vector<std::string_view> includes;
  std::vector<std::string_view> excludes;
  if (spec.isString() || spec.isArray()) {
    appendPatterns(spec, includes);
  } else if (spec.isObject()) {
    // The singular names are the older spelling clients still send.
    for (std::string_view k : {"includes", "include"})
      if (auto v = json::get(spec, k)) appendPatterns(*v, includes);
    for (std::string_view k : {"excludes", "exclude"})
      if (auto v = json::get(spec, k)) appendPatterns(*v, excludes);
  } else {
    return source;
  }
  return pickFields(mr, source, includes, excludes);
}

}  // namespace kvl::search::source
