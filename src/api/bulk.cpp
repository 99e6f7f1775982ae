#include "api/bulk.h"

#include <fmt/format.h>

#include "api/jsonutil.h"

namespace kvl::api::bulk {

std::string_view actionName(Action a) {
  switch (a) {
    case Action::index:
      return "index";
    case Action::create:
      return "create";
    case Action::update:
      return "update";
    case Action::delete_:
      return "delete";
  }
  return "index";
}

namespace {

std::optional<Action> actionOf(std::string_view s) {
  if (s == "index") return Action::index;
  if (s == "create") return Action::create;
  if (s == "update") return Action::update;
  if (s == "delete") return Action::delete_;
  return std::nullopt;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trimLine(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// A cursor over one action line for the fast scanner.
struct Cursor {
  std::string_view s;
  size_t i = 0;
  void skip() {
    while (i < s.size() && isBlank(s[i])) ++i;
  }
  bool eat(char c) {
    skip();
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  std::optional<std::string_view> quoted() {
    skip();
    if (i >= s.size() || s[i] != '"') return std::nullopt;
    const size_t start = ++i;
    while (i < s.size() && s[i] != '"') {
      if (s[i] == '\\') return std::nullopt;
      ++i;
    }
    if (i >= s.size()) return std::nullopt;
    return s.substr(start, i++ - start);
  }
};

std::string_view msg(std::pmr::memory_resource& arena, const std::string& text) {
  return jsonutil::copyText(arena, text);
}

}  // namespace

std::optional<Scanned> scanSimpleAction(std::string_view line) {
  Cursor c{line};
  if (!c.eat('{')) return std::nullopt;
  const auto name = c.quoted();
  if (!name) return std::nullopt;
  const auto action = actionOf(*name);
  if (!action || !c.eat(':') || !c.eat('{')) return std::nullopt;
  Scanned out{.action = *action};
  if (!c.eat('}')) {
    for (;;) {
      const auto key = c.quoted();
      if (!key || !c.eat(':')) return std::nullopt;
      const auto val = c.quoted();
      if (!val) return std::nullopt;
      if (*key == "_index") out.index = *val;
      if (*key == "_id") out.id = *val;
      if (c.eat(',')) continue;
      if (c.eat('}')) break;
      return std::nullopt;
    }
  }
  if (!c.eat('}')) return std::nullopt;
  c.skip();
  if (c.i != line.size()) return std::nullopt;
  return out;
}

ParseResult parse(std::pmr::memory_resource& arena, std::string_view body,
                  std::optional<std::string_view> default_index) {
  ParseResult r;
  // Line starts, so a source line is found by number.
  std::vector<std::string_view> lines;
  for (size_t i = 0;;) {
    const size_t nl = body.find('\n', i);
    if (nl == std::string_view::npos) {
      // Cutting at every newline: a body ending in one has an empty last line, so an
      // action line there is told apart from one at the very end of the body.
      lines.push_back(body.substr(i));
      break;
    }
    lines.push_back(body.substr(i, nl - i));
    i = nl + 1;
  }
  auto fail = [&](const std::string& text) {
    r.ops.clear();
    r.bad = msg(arena, text);
    return r;
  };
  for (size_t li = 0; li < lines.size(); ++li) {
    const std::string_view line = trimLine(lines[li]);
    if (line.empty()) continue;
    const size_t n = li + 1;
    Scanned sc;
    std::optional<Scanned> fast;
    if (line.front() == '{') fast = scanSimpleAction(line);
    if (fast) {
      sc = *fast;
    } else {
      const auto v = jsonutil::parse(arena, line);
      if (!v) return fail(fmt::format("Malformed action/metadata line [{}]", n));
      const jsonutil::Object* o = v->asObject();
      if (o == nullptr || o->size() != 1)
        return fail(fmt::format("Malformed action/metadata line [{}], expected one action", n));
      const jsonutil::Member& m = *o->begin();
      const auto action = actionOf(m.key);
      if (!action)
        return fail(
            fmt::format("Malformed action/metadata line [{}], invalid action [{}]", n, m.key));
      sc.action = *action;
      sc.index = jsonutil::getStr(m.value, "_index");
      sc.id = jsonutil::getStr(m.value, "_id");
    }
    Op op{.index = sc.index ? *sc.index : default_index.value_or(""),
          .id = sc.id,
          .action = sc.action};
    if (!sc.index && !default_index)
      return fail(fmt::format("action/metadata line [{}] missing _index", n));
    if (sc.action != Action::delete_) {
      if (li + 1 >= lines.size())
        return fail(
            fmt::format("Validation Failed: action [{}] on line [{}] is missing its source line",
                        actionName(sc.action), n));
      const std::string_view src = trimLine(lines[li + 1]);
      if (src.empty()) return fail(fmt::format("Validation Failed: empty source line [{}]", n + 1));
      op.payload = src;
      ++li;
    }
    r.ops.push_back(op);
  }
  return r;
}

}  // namespace kvl::api::bulk
