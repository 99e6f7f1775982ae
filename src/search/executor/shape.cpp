// What a hit shows: "_source" selection and the marking of query terms in highlighted
// fields.
#include <new>
#include <string>

#include "index/docvalues.h"
#include "search/executor.h"

namespace kvl::search::executor {

bool sourceEnabled(const json::Value& spec) noexcept {
  return !(spec.isBool() && !spec.boolValue());
}

bool sourceIsAll(const json::Value& spec) noexcept {
  return spec.isBool() && spec.boolValue();
}

bool patMatch(std::string_view pattern, std::string_view key) noexcept {
  if (pattern.ends_with('*')) return key.starts_with(pattern.substr(0, pattern.size() - 1));
  return key == pattern;
}

namespace {

bool included(std::string_view key, const std::vector<std::string_view>& includes) noexcept {
  if (includes.empty()) return true;
  for (std::string_view p : includes) {
    if (patMatch(p, key)) return true;
    // "user.name" keeps the whole "user" object: sources are filtered at the top level.
    if (p.find('.') != std::string_view::npos && p.size() > key.size() && p.starts_with(key) &&
        p[key.size()] == '.') {
      return true;
    }
  }
  return false;
}

bool excluded(std::string_view key, const std::vector<std::string_view>& excludes) noexcept {
  for (std::string_view p : excludes) {
    if (patMatch(p, key)) return true;
  }
  return false;
}

void appendStrings(const json::Value& v, std::vector<std::string_view>& out) {
  if (const json::Array* a = v.asArray()) {
    for (const json::Value& e : *a) {
      if (e.isString()) out.push_back(e.textValue());
    }
  }
}

}  // namespace

std::expected<json::Value, Err> pickFields(std::pmr::memory_resource& mr, const json::Value& source,
                                           const std::vector<std::string_view>& includes,
                                           const std::vector<std::string_view>& excludes) {
  const json::Object* src = source.asObject();
  if (!src) return source;
  try {
    json::Value out = json::obj(mr);
    for (const json::Member& m : *src) {
      if (included(m.key, includes) && !excluded(m.key, excludes)) {
        out.objectRef().appendUnique(m.key, m.value);
      }
    }
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Err::OutOfMemory);
  }
}

std::expected<json::Value, Err> filterSource(std::pmr::memory_resource& mr,
                                             const json::Value& source, const json::Value& spec) {
  std::vector<std::string_view> includes;
  std::vector<std::string_view> excludes;
  try {
    if (spec.isString()) {
      includes.push_back(spec.textValue());
    } else if (spec.isArray()) {
      appendStrings(spec, includes);
    } else if (spec.isObject()) {
      if (auto v = json::get(spec, "includes")) appendStrings(*v, includes);
      if (auto v = json::get(spec, "excludes")) appendStrings(*v, excludes);
    } else {
      return source;
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(Err::OutOfMemory);
  }
  return pickFields(mr, source, includes, excludes);
}

void splitHighlightTerms(std::string_view text, std::vector<std::string_view>& out) {
  constexpr std::string_view kCuts = "\t \"()+-";
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = text.find_first_of(kCuts, i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(i, end - i);
    // Query-string operators are syntax, not words of the documents.
    if (!piece.empty() && piece != "AND" && piece != "OR" && piece != "NOT") out.push_back(piece);
    i = end + 1;
  }
}

namespace {

constexpr char foldAscii(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? char(c + 32) : c;
}

bool equalsFolded(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (foldAscii(a[i]) != foldAscii(b[i])) return false;
  }
  return true;
}

}  // namespace

std::expected<std::optional<std::string_view>, Err> highlightText(
    std::pmr::memory_resource& mr, std::string_view text,
    const std::vector<std::string_view>& terms) {
  try {
    std::pmr::string out(&mr);
    std::size_t copied = 0;  // end of the text already emitted
    bool marked = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t len = 0;
      for (std::string_view t : terms) {
        // An empty term would match everywhere without advancing.
        if (!t.empty() && t.size() <= text.size() - pos &&
            equalsFolded(text.substr(pos, t.size()), t)) {
          len = t.size();
          break;
        }
      }
      if (len == 0) {
        ++pos;
        continue;
      }
      out.append(text.substr(copied, pos - copied));
      out.append("<em>");
      out.append(text.substr(pos, len));
      out.append("</em>");
      marked = true;
      pos += len;
      copied = pos;
    }
    if (!marked) return std::optional<std::string_view>();
    out.append(text.substr(copied));
    return std::optional<std::string_view>(json::copyText(mr, out));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Err::OutOfMemory);
  }
}

std::expected<std::optional<json::Value>, Err> highlightSource(
    std::pmr::memory_resource& mr, const json::Value& spec, std::string_view source_text,
    const std::vector<std::string_view>& terms) {
  using Result = std::optional<json::Value>;
  auto fields = json::get(spec, "fields");
  if (!fields || !fields->isObject() || terms.empty()) return Result();
  try {
    auto source = json::parse(mr, source_text);
    if (!source) return Result();
    json::Value out = json::obj(mr);
    for (const json::Member& f : fields->objectRef()) {
      auto v = index::docvalues::lookupPath(*source, f.key);
      if (!v || !v->isString() || v->textValue().empty()) continue;
      auto marked = highlightText(mr, v->textValue(), terms);
      if (!marked) return std::unexpected(marked.error());
      if (!*marked) continue;
      json::Value one = json::arr(mr);
      one.arrayRef().push_back(json::str(**marked));
      out.objectRef().appendUnique(f.key, one);
    }
    if (out.objectRef().empty()) return Result();
    return Result(out);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Err::OutOfMemory);
  }
}

}  // namespace kvl::search::executor
