#include "api/bulk.h"

#include <fmt/format.h>

#include <charconv>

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
    bool high = false;
    while (i < s.size() && s[i] != '"') {
      const auto c = static_cast<unsigned char>(s[i]);
      // Escapes and raw control bytes are the JSON parser's to judge.
      if (c == '\\' || c < 0x20) return std::nullopt;
      high |= c >= 0x80;
      ++i;
    }
    if (i >= s.size()) return std::nullopt;
    const std::string_view text = s.substr(start, i++ - start);
    if (high && !jsonutil::validUtf8(text)) return std::nullopt;
    return text;
  }
};

std::string_view msg(std::pmr::memory_resource& arena, const std::string& text) {
  return jsonutil::copyText(arena, text);
}

// The integer of a version parameter: a JSON integer or a string holding one.
std::optional<int64_t> integerOf(const jsonutil::Value& v) {
  if (auto i = jsonutil::asI64(v)) return i;
  if (auto s = jsonutil::asStr(v); s && !s->empty()) {
    int64_t out = 0;
    const auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), out);
    if (ec == std::errc{} && p == s->data() + s->size()) return out;
  }
  return std::nullopt;
}

// Reads the metadata of one action line (the object under the action name) into `op` (its id,
// conditions, and its action, which "op_type" may turn into a create) and `index`; gives the
// reason when a member cannot be used (every member is still read, so the item names its
// index).
std::optional<std::string> readMetadata(std::pmr::memory_resource& arena,
                                        const jsonutil::Value& meta, Op& op,
                                        std::optional<std::string_view>& index) {
  const jsonutil::Object* o = meta.asObject();
  if (o == nullptr) return std::nullopt;
  VersionParams vp;
  std::optional<std::string> bad;
  auto refuse = [&](std::string why) {
    if (!bad) bad = std::move(why);
  };
  for (const jsonutil::Member& m : *o) {
    const jsonutil::Value& v = m.value;
    if (m.key == "_index") {
      index = jsonutil::asStr(v);
    } else if (m.key == "_id") {
      if (auto s = jsonutil::asStr(v)) {
        op.id = *s;
      } else if (auto i = jsonutil::asI64(v)) {
        // A number names the document by its decimal text.
        op.id = jsonutil::copyText(arena, std::to_string(*i));
      } else if (v.kind() == jsonutil::Kind::NumberText &&
                 v.textValue().find_first_of(".eE") == std::string_view::npos) {
        op.id = v.textValue();
      } else {
        refuse("_id must be a string or an integer");
      }
    } else if (m.key == "if_seq_no" || m.key == "if_primary_term" || m.key == "version") {
      auto n = integerOf(v);
      if (!n) {
        refuse(fmt::format("{} must be an integer", m.key));
        continue;
      }
      (m.key == "if_seq_no" ? vp.if_seq_no
       : m.key == "version" ? vp.version
                            : vp.if_primary_term) = *n;
    } else if (m.key == "version_type") {
      auto t = jsonutil::asStr(v);
      if (!t) {
        refuse("version_type must be a string");
        continue;
      }
      vp.version_type = *t;
    } else if (m.key == "require_alias") {
      const auto on = [](bool b) { return b ? Flag::on : Flag::off; };
      if (v.isBool()) {
        op.require_alias = on(v.boolValue());
      } else if (auto t = jsonutil::asStr(v); t && flagValue(*t)) {
        op.require_alias = on(*flagValue(*t));
      } else {
        refuse(t ? flagValue(*t).error() : "require_alias must be true or false");
      }
    } else if (m.key == "op_type") {
      // An index action may ask to create only; any other combination asks for two different
      // writes at once.
      auto t = jsonutil::asStr(v);
      if (!t || (*t != "create" && *t != "index")) {
        refuse("op_type must be 'create' or 'index'");
        continue;
      }
      if (op.action == Action::index && *t == "create") {
        op.action = Action::create;
      } else if (actionName(op.action) != *t) {
        refuse(fmt::format("op_type [{}] does not fit the [{}] action", *t, actionName(op.action)));
      }
    }
  }
  if (bad) return bad;
  auto cond = conditionsOf(op.action, vp);
  if (!cond) return cond.error();
  op.cond = *cond;
  return std::nullopt;
}

}  // namespace

std::expected<bool, std::string> flagValue(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::unexpected(
      fmt::format("Failed to parse value [{}] as only [true] or [false] are allowed.", text));
}

std::expected<Conditions, std::string> conditionsOf(Action a, const VersionParams& p) {
  Conditions c;
  if (p.if_seq_no.has_value() != p.if_primary_term.has_value())
    return std::unexpected("if_seq_no and if_primary_term must be used together");
  // A create finds no document to compare with: such a write could never succeed.
  if (a == Action::create && p.if_seq_no)
    return std::unexpected("create operations do not support compare and set. use index instead");
  c.if_seq_no = p.if_seq_no;
  c.if_primary_term = p.if_primary_term;
  const std::string_view type = p.version_type.value_or("internal");
  if (type == "internal") {
    if (p.version)
      return std::unexpected(
          "internal versioning can not be used for optimistic concurrency control. Please use "
          "`if_seq_no` and `if_primary_term` instead");
    return c;
  }
  const bool gte = type == "external_gte";
  if (!gte && type != "external" && type != "external_gt")
    return std::unexpected(fmt::format("version_type [{}] is not supported", type));
  if (a == Action::update)
    return std::unexpected(
        fmt::format("version type [{}] is not supported by the update API", type));
  if (c.if_seq_no)
    return std::unexpected(
        fmt::format("compare and write operations can not be used with version type [{}]", type));
  if (!p.version || *p.version < 0)
    return std::unexpected(fmt::format("version type [{}] needs a version of 0 or more", type));
  c.external = p.version;
  c.external_gte = gte;
  return c;
}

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
      // Any other key (version parameters among them) needs the full parse.
      if (*key == "_index") {
        out.index = *val;
      } else if (*key == "_id") {
        out.id = *val;
      } else {
        return std::nullopt;
      }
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

// The operations a body is expected to hold, counted without parsing it: every non-empty line
// is taken for an action line, and one that does not name a delete for one with a source line
// after it. An escaped action name may throw the count off, which costs one growth of the
// list, never a wrong parse.
size_t expectedOps(std::string_view body) {
  size_t n = 0;
  bool source_next = false;
  for (size_t i = 0; i < body.size();) {
    size_t nl = body.find('\n', i);
    if (nl == std::string_view::npos) nl = body.size();
    const std::string_view line = trimLine(body.substr(i, nl - i));
    i = nl + 1;
    if (source_next) {
      source_next = false;
      continue;
    }
    if (line.empty()) continue;
    ++n;
    Cursor c{line};
    const bool del = c.eat('{') && c.quoted() == "delete";
    source_next = !del;
  }
  return n;
}

ParseResult parse(std::pmr::memory_resource& arena, std::string_view body,
                  std::optional<std::string_view> default_index) {
  ParseResult r{.ops = std::pmr::vector<Op>(&arena), .bad = std::nullopt};
  // Held in the request's arena, so that a body of millions of operations is counted against
  // its memory budget; reserved once, so that the list is not copied as it grows.
  r.ops.reserve(expectedOps(body));
  // The lines, cut at every newline: a body ending in one has an empty last line, so an action
  // line there is told apart from one at the very end of the body.
  size_t pos = 0;
  size_t li = 0;  // number of lines taken so far
  auto nextLine = [&]() -> std::optional<std::string_view> {
    if (pos > body.size()) return std::nullopt;
    size_t nl = body.find('\n', pos);
    if (nl == std::string_view::npos) nl = body.size();
    const std::string_view line = body.substr(pos, nl - pos);
    pos = nl + 1;
    ++li;
    return line;
  };
  auto fail = [&](const std::string& text) {
    r.ops.clear();
    r.bad = msg(arena, text);
    return r;
  };
  while (auto raw = nextLine()) {
    const std::string_view line = trimLine(*raw);
    if (line.empty()) continue;
    const size_t n = li;
    Scanned sc;
    Conditions cond;
    std::optional<std::string_view> bad_meta;
    Flag require_alias = Flag::unset;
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
      Op probe{.action = sc.action};
      if (auto why = readMetadata(arena, m.value, probe, sc.index)) bad_meta = msg(arena, *why);
      sc.id = probe.id;
      sc.action = probe.action;
      cond = probe.cond;
      require_alias = probe.require_alias;
    }
    Op op{.index = sc.index ? *sc.index : default_index.value_or(""),
          .id = sc.id,
          .action = sc.action,
          .cond = cond,
          .bad = bad_meta,
          .require_alias = require_alias};
    if (!sc.index && !default_index)
      return fail(fmt::format("action/metadata line [{}] missing _index", n));
    if (sc.action != Action::delete_) {
      const auto next = nextLine();
      if (!next)
        return fail(
            fmt::format("Validation Failed: action [{}] on line [{}] is missing its source line",
                        actionName(sc.action), n));
      const std::string_view src = trimLine(*next);
      if (src.empty()) return fail(fmt::format("Validation Failed: empty source line [{}]", n + 1));
      op.payload = src;
    }
    r.ops.push_back(op);
  }
  return r;
}

}  // namespace kvl::api::bulk
