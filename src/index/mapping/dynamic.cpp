// Fields first seen in a later document: inferring their types, and telling them apart from the
// fields a mapping names already.
#include "index/mapping/dynamic.h"

#include <algorithm>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

namespace kvl::index::mapping {

namespace {

// Objects deeper than this are left out of an inferred mapping (their fields are read from the
// source): each object level is two levels of the mapping's own JSON, so a document near the
// JSON nesting bound would otherwise infer a mapping past it, and its index could not be made.
constexpr int kInferDepth = 256;

void add(json::Value& o, std::string_view k, json::Value v) {
  o.objectRef().appendUnique(k, v);
}

std::pair<json::Value, bool> inferAt(std::pmr::memory_resource& arena, const json::Value& doc,
                                     int depth, bool in_list);

json::Value stringProp(std::pmr::memory_resource& arena) {
  json::Value keyword = json::obj(arena);
  add(keyword, "type", json::str("keyword"));
  json::Value fields = json::obj(arena);
  add(fields, "keyword", keyword);
  json::Value p = json::obj(arena);
  add(p, "type", json::str("text"));
  add(p, "fields", fields);
  return p;
}

// The property of a value. `in_list`: the value sits in a list of objects, so the field holds
// as many values as the list has objects: such fields take list columns (keyword for texts,
// long and double for numbers), and booleans, which have none, stay unmapped.
std::optional<json::Value> propertyOf(std::pmr::memory_resource& arena, const json::Value& v,
                                      int depth, bool in_list) {
  auto typed = [&](std::string_view t) {
    json::Value p = json::obj(arena);
    add(p, "type", json::str(t));
    if (in_list) add(p, "array", json::boolean(true));
    return p;
  };
  switch (v.kind()) {
    case json::Kind::Bool:
      if (in_list) return std::nullopt;
      return typed("boolean");
    case json::Kind::Int:
      return typed("long");
    case json::Kind::NumberText: {
      const std::string_view t = v.textValue();
      const bool integral = t.find_first_of(".eE") == std::string_view::npos;
      return typed(integral ? "long" : "double");
    }
    case json::Kind::Float:
      return typed("double");
    case json::Kind::String:
      return in_list ? typed("keyword") : stringProp(arena);
    case json::Kind::Object: {
      if (depth >= kInferDepth) return std::nullopt;
      auto [props, any] = inferAt(arena, v, depth + 1, in_list);
      if (!any) return std::nullopt;
      json::Value p = json::obj(arena);
      add(p, "properties", props);
      return p;
    }
    case json::Kind::Array: {
      // A list of objects: every object adds what it holds, each field of them a list.
      std::optional<json::Value> objects;
      for (const json::Value& e : v.arrayRef()) {
        if (!e.isObject()) continue;
        auto p = propertyOf(arena, e, depth, true);
        if (!p) continue;
        if (!objects) {
          objects = p;
        } else if (auto from = json::get(*p, "properties")) {
          auto into = json::get(*objects, "properties");
          mergeProperties(*into, *from);
        }
      }
      if (objects) return objects;
      for (const json::Value& e : v.arrayRef()) {
        if (e.isNull() || e.isObject()) continue;
        if (e.isArray()) return std::nullopt;
        // A list of values needs a list column, which only keyword and numeric fields have;
        // strings become keywords. Other lists stay unmapped and are read from the source.
        std::string_view type;
        if (e.isString()) {
          type = "keyword";
        } else if (auto p = propertyOf(arena, e, depth, false); p && !e.isBool()) {
          type = *json::getStr(*p, "type");
        } else {
          return std::nullopt;
        }
        json::Value p = json::obj(arena);
        add(p, "type", json::str(type));
        add(p, "array", json::boolean(true));
        return p;
      }
      return std::nullopt;
    }
    case json::Kind::Null:
      return std::nullopt;
  }
  return std::nullopt;
}

void placeProperty(std::pmr::memory_resource& arena, json::Value& props, std::string_view key,
                   const json::Value& p, int depth);

std::pair<json::Value, bool> inferAt(std::pmr::memory_resource& arena, const json::Value& doc,
                                     int depth, bool in_list) {
  json::Value props = json::obj(arena);
  if (const json::Object* o = doc.asObject()) {
    for (const json::Member& m : *o) {
      if (m.key.empty() || m.key[0] == '_') continue;
      if (auto p = propertyOf(arena, m.value, depth, in_list)) {
        if (o->hasDottedKey()) {
          placeProperty(arena, props, m.key, *p, depth);
        } else {
          add(props, m.key, *p);
        }
      }
    }
  }
  const bool any = !props.objectRef().empty();
  return {props, any};
}

// The property of one value met twice at the same path of a document (spelt two ways, as in
// {"a.b": 1, "a": {"b": 2}}): the field holds a list there, so it takes the list form of the
// first one's type (texts as keywords), or none where there is no list column (booleans).
std::optional<json::Value> listForm(std::pmr::memory_resource& arena, const json::Value& first) {
  if (json::get(first, "array")) return first;
  std::string_view type = json::getStr(first, "type").value_or("");
  if (type == "text") type = "keyword";
  if (type != "keyword" && type != "long" && type != "double") return std::nullopt;
  json::Value p = json::obj(arena);
  add(p, "type", json::str(type));
  add(p, "array", json::boolean(true));
  return p;
}

// The properties of an object property; nothing for a field.
std::optional<json::Value> objectProperties(const json::Value& def) {
  if (json::get(def, "type")) return std::nullopt;
  auto props = json::get(def, "properties");
  if (!props || !props->isObject()) return std::nullopt;
  return props;
}

// Joins the property `p` of `key` into the properties object `props` of one document, where
// another spelling of the same path may have put one already: objects join, one value reached
// twice takes its list form, and otherwise the first decides.
void joinProperty(std::pmr::memory_resource& arena, json::Value& props, std::string_view key,
                  const json::Value& p) {
  json::Value* have = props.objectRef().find(key);
  if (have == nullptr) {
    add(props, key, p);
    return;
  }
  const auto mine = objectProperties(*have);
  const auto theirs = objectProperties(p);
  if (mine && theirs) {
    for (const json::Member& m : theirs->objectRef()) {
      json::Value into = *mine;
      joinProperty(arena, into, m.key, m.value);
    }
  } else if (!mine && !theirs) {
    if (auto list = listForm(arena, *have)) {
      *have = *list;
    } else {
      props.objectRef().erase(key);
    }
  }
}

// Adds the property `p` of the member `key` of an object at `depth` to that object's
// properties `props`. A member name holding dots stands for the objects it goes through, so
// {"log.level": "warn"} maps log as an object holding level, exactly as {"log": {"level":
// "warn"}} does, and joins what other spellings of those objects in the document map. The
// segments are walked one by one; a name that runs into a field another spelling mapped (or
// would nest past the inference depth) keeps its remaining dots, as one member, and so does a
// name with an empty segment: the field's path is the same.
void placeProperty(std::pmr::memory_resource& arena, json::Value& props, std::string_view key,
                   const json::Value& p, int depth) {
  json::Value at = props;
  std::string_view rest = key;
  const bool empty_segment =
      key.front() == '.' || key.back() == '.' || key.find("..") != std::string_view::npos;
  for (size_t dot = rest.find('.'); dot != std::string_view::npos && !empty_segment;
       dot = rest.find('.')) {
    if (depth + 1 >= kInferDepth) break;
    const std::string_view seg = rest.substr(0, dot);
    const json::Value* have = at.objectRef().find(seg);
    json::Value inner;
    if (have == nullptr) {
      inner = json::obj(arena);
      json::Value def = json::obj(arena);
      add(def, "properties", inner);
      add(at, seg, def);
    } else if (auto sub = objectProperties(*have)) {
      inner = *sub;
    } else {
      break;
    }
    at = inner;
    rest = rest.substr(dot + 1);
    ++depth;
  }
  joinProperty(arena, at, rest, p);
}

// Whether a member the mapping does not name could bring a field: the values inference maps.
// Nulls, empty lists, lists of lists and lists of booleans map to nothing, and neither does an
// object holding nothing else; documents that keep holding such members would otherwise be
// inferred again on every write.
bool mayMap(const json::Value& v, int depth) {
  switch (v.kind()) {
    case json::Kind::Null:
      return false;
    case json::Kind::Object:
      if (depth >= kInferDepth) return false;
      for (const json::Member& m : v.objectRef()) {
        if (m.key.empty() || m.key[0] == '_') continue;
        if (mayMap(m.value, depth + 1)) return true;
      }
      return false;
    case json::Kind::Array:
      for (const json::Value& e : v.arrayRef()) {
        if (e.isObject() ? mayMap(e, depth) : !e.isNull() && !e.isArray() && !e.isBool())
          return true;
      }
      return false;
    default:
      return true;
  }
}

// The next "."-separated segment of `name` from `*at`, moving `*at` past it; the whole rest when
// no "." is left.
std::string_view nextSegment(std::string_view name, size_t* at) {
  const size_t dot = name.find('.', *at);
  const size_t end = dot == std::string_view::npos ? name.size() : dot;
  const std::string_view seg = name.substr(*at, end - *at);
  *at = dot == std::string_view::npos ? name.size() + 1 : dot + 1;
  return seg;
}

}  // namespace

std::pair<json::Value, bool> inferProperties(std::pmr::memory_resource& arena,
                                             const json::Value& doc) {
  return inferAt(arena, doc, 0, false);
}

json::Value inferDocument(std::pmr::memory_resource& arena, const json::Value& doc) {
  return inferProperties(arena, doc).first;
}

json::Value inferNothing(std::pmr::memory_resource& arena, const json::Value& /*doc*/) {
  return json::obj(arena);
}

void mergeProperties(json::Value& into, const json::Value& from) {
  for (const json::Member& m : from.objectRef()) {
    json::Value* have = into.objectRef().find(m.key);
    if (have == nullptr) {
      add(into, m.key, m.value);
      continue;
    }
    auto mine = json::get(*have, "properties");
    auto theirs = json::get(m.value, "properties");
    if (mine && theirs && mine->isObject() && theirs->isObject()) mergeProperties(*mine, *theirs);
  }
}

std::optional<Dynamic> parseDynamic(const json::Value& v) {
  if (v.isBool()) return v.boolValue() ? Dynamic::on : Dynamic::off;
  if (!v.isString()) return std::nullopt;
  const std::string_view s = v.textValue();
  if (s == "true") return Dynamic::on;
  if (s == "false" || s == "runtime") return Dynamic::off;
  // Without dynamic templates of its own here, an object that takes only the fields its
  // templates map takes none.
  if (s == "strict" || s == "strict_allow_templates") return Dynamic::strict;
  return std::nullopt;
}

struct MappedPaths::Node {
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  struct Eq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
  };
  boost::unordered_flat_map<std::string, std::unique_ptr<Node>, Hash, Eq> children;
  std::string name;   // the member name, for the refusal of a strict object ("_doc" at the top)
  Node* parent = nullptr;
  int64_t depth = 0;  // levels from the top (the top is 0)
  bool leaf = false;  // a field (or an opaque object): what lies inside is the field's
  // An object with a type of its own ("object", "nested"), or inside one: the mapping keeps it
  // as one field, read from the source, and never adds fields under it.
  bool typed = false;
  bool closed = false;  // typed, or inside a typed object
  std::optional<Dynamic> own{};   // the object's own "dynamic"
  Dynamic dynamic = Dynamic::on;  // in effect: its own, else the enclosing object's

  [[nodiscard]] const Node* child(std::string_view seg) const {
    auto it = children.find(seg);
    return it == children.end() ? nullptr : it->second.get();
  }
  Node& childFor(std::string_view seg) {
    auto it = children.find(seg);
    if (it != children.end()) return *it->second;
    auto made = std::make_unique<Node>();
    made->name = std::string(seg);
    made->parent = this;
    made->depth = depth + 1;
    Node& out = *made;
    children.emplace(std::string(seg), std::move(made));
    return out;
  }
};

namespace {

using Node = MappedPaths::Node;

bool isFalse(const json::Value* v) {
  return v != nullptr &&
         ((v->isBool() && !v->boolValue()) || (v->isString() && v->textValue() == "false"));
}

void addProperties(Node& into, const json::Object& props) {
  for (const json::Member& m : props) {
    const json::Object* def = m.value.asObject();
    if (def == nullptr || m.key.empty()) continue;
    Node* at = &into;
    size_t pos = 0;
    while (pos <= m.key.size()) at = &at->childFor(nextSegment(m.key, &pos));
    // A typed member is a field, and an object that is not enabled is kept whole: what lies
    // inside either is theirs. An object with a type of its own (object, nested) is kept whole
    // too (one field, read from the source, that gains nothing), but its objects and "dynamic"
    // still say what documents may put in it.
    if (isFalse(def->find("enabled"))) {
      at->leaf = true;
      continue;
    }
    if (const json::Value* type = def->find("type"); type != nullptr && type->isString()) {
      const std::string_view t = type->textValue();
      if (t != "object" && t != "nested") {
        at->leaf = true;
        continue;
      }
      at->typed = true;
    }
    if (const json::Value* d = def->find("dynamic")) {
      if (auto mode = parseDynamic(*d)) at->own = *mode;
    }
    if (const json::Value* sub = def->find("properties"); sub != nullptr && sub->isObject())
      addProperties(*at, sub->objectRef());
  }
}

// Hands every object the mode in effect for it, once the whole tree is read (a dotted name may
// make an object before its own definition is met). A stack of its own: a dotted name makes as
// many levels as it has names.
void settleDynamic(Node& top) {
  top.dynamic = top.own.value_or(Dynamic::on);
  top.closed = top.typed;
  std::vector<Node*> stack{&top};
  while (!stack.empty()) {
    Node* n = stack.back();
    stack.pop_back();
    for (auto& [k, c] : n->children) {
      c->dynamic = c->own.value_or(n->dynamic);
      c->closed = c->typed || n->closed;
      stack.push_back(c.get());
    }
  }
}

// The dotted path of a node ("" at the top).
std::string pathOf(const Node& n) {
  std::vector<const Node*> up;
  for (const Node* at = &n; at->parent != nullptr; at = at->parent) up.push_back(at);
  std::string out;
  for (auto it = up.rbegin(); it != up.rend(); ++it) {
    if (!out.empty()) out.push_back('.');
    out.append((*it)->name);
  }
  return out;
}

// Follows the dotted `key` down from `n`: the node it ends at (or the field it runs into,
// whose inside is the field's) and whether every segment up to there is known. When one is
// not, the node is the deepest known object, whose "dynamic" decides.
std::pair<const Node*, bool> walk(const Node& n, std::string_view key) {
  const Node* at = &n;
  size_t pos = 0;
  while (pos <= key.size()) {
    const Node* c = at->child(nextSegment(key, &pos));
    if (c == nullptr) return {at, false};
    at = c;
    if (at->leaf) break;
  }
  return {at, true};
}

struct Scanner {
  MappedPaths::Scan& out;
  const MappingLimits& limits;

  void refuse(const Node& object, std::string_view member) {
    if (out.strict) return;
    out.strict = "mapping set to strict, dynamic introduction of [" + std::string(member) +
                 "] within [" + object.name + "] is not allowed";
  }

  // A value other than an object (or a list of them) given where the mapping has an object.
  void concrete(const Node& object, const json::Value& v) {
    if (out.concrete || v.isNull() || v.isObject()) return;
    if (const json::Array* list = v.asArray()) {
      if (std::ranges::all_of(*list, [](const json::Value& e) { return e.isNull() || e.isObject(); }))
        return;
    }
    const std::string path = pathOf(object);
    out.concrete = "object mapping for [" + path + "] tried to parse field [" + object.name +
                   "] as object, but found a concrete value";
  }

  void object(const Node& n, const json::Object& o, int depth) {
    if (depth >= kInferDepth) return;
    for (const json::Member& m : o) {
      const auto [at, known] = walk(n, m.key);
      if (!known) {
        if (at->dynamic == Dynamic::strict) {
          refuse(*at, m.key);
          continue;
        }
        // Names inference passes over, and what goes into an object that gains no fields,
        // stay in the source.
        if (m.key.empty() || m.key[0] == '_' || at->closed || at->dynamic != Dynamic::on ||
            m.value.isNull())
          continue;
        // Checked before inference reads a name as the objects it stands for.
        if (!out.limit && valueLimitProblem({}, n.depth, m.key, m.value, limits))
          out.limit = valueLimitProblem(pathOf(n), n.depth, m.key, m.value, limits);
        if (!out.unmapped) out.unmapped = mayMap(m.value, depth);
        continue;
      }
      if (at->leaf) continue;
      // An object of the mapping: its members are looked at in the object, or in each object
      // of a list. A value of another kind cannot be put where it stands.
      concrete(*at, m.value);
      if (const json::Object* inner = m.value.asObject()) {
        object(*at, *inner, depth + 1);
      } else if (const json::Array* list = m.value.asArray()) {
        for (const json::Value& e : *list)
          if (const json::Object* io = e.asObject()) object(*at, *io, depth + 1);
      }
    }
  }
};

json::Value subtract(std::pmr::memory_resource& arena, const Node& n, const json::Object& props) {
  json::Value out = json::obj(arena);
  for (const json::Member& m : props) {
    const auto [at, known] = walk(n, m.key);
    if (!known) {
      if (at->dynamic == Dynamic::on && !at->closed) out.objectRef().set(m.key, m.value);
      continue;
    }
    if (at->leaf || at->closed) continue;
    // A named object gains what the inferred one holds beyond it; a typed value where the
    // mapping has an object gains nothing.
    const auto inner = json::get(m.value, "properties");
    if (!inner || !inner->isObject() || json::get(m.value, "type")) continue;
    json::Value rest = subtract(arena, *at, inner->objectRef());
    if (rest.objectRef().empty()) continue;
    json::Value def = json::obj(arena);
    add(def, "properties", rest);
    out.objectRef().set(m.key, def);
  }
  return out;
}

}  // namespace

namespace {

// Frees a tree node by node: freed whole, a node would free its children in turn, as deep as
// the tree.
void freeTree(std::unique_ptr<Node> top) noexcept {
  std::vector<std::unique_ptr<Node>> stack;
  if (top) stack.push_back(std::move(top));
  while (!stack.empty()) {
    std::unique_ptr<Node> n = std::move(stack.back());
    stack.pop_back();
    try {
      for (auto& [k, c] : n->children) stack.push_back(std::move(c));
    } catch (const std::bad_alloc&) {
      // Without room for the stack, the rest goes the plain way.
    }
  }
}

}  // namespace

MappedPaths::MappedPaths() : root_(std::make_unique<Node>()) {
  root_->name = "_doc";
}
MappedPaths::~MappedPaths() {
  freeTree(std::move(root_));
}
MappedPaths::MappedPaths(MappedPaths&&) noexcept = default;
MappedPaths& MappedPaths::operator=(MappedPaths&& o) noexcept {
  if (this != &o) {
    freeTree(std::exchange(root_, std::move(o.root_)));
    keeps_out_ = o.keeps_out_;
  }
  return *this;
}

MappedPaths MappedPaths::of(const json::Value& mappings) {
  MappedPaths out;
  const json::Object* root = mappings.asObject();
  if (root == nullptr) return out;
  if (const json::Value* d = root->find("dynamic")) out.root_->own = parseDynamic(*d);
  if (const json::Value* props = root->find("properties"); props != nullptr && props->isObject())
    addProperties(*out.root_, props->objectRef());
  settleDynamic(*out.root_);
  std::vector<const Node*> stack{out.root_.get()};
  while (!stack.empty() && !out.keeps_out_) {
    const Node* n = stack.back();
    stack.pop_back();
    out.keeps_out_ = !n->leaf && !n->closed && n->dynamic != Dynamic::on;
    for (const auto& [k, c] : n->children) stack.push_back(c.get());
  }
  return out;
}

bool MappedPaths::readable(std::string_view path) const {
  const auto [at, known] = walk(*root_, path);
  return known || at->closed || at->dynamic == Dynamic::on;
}

MappedPaths::Scan MappedPaths::scan(const json::Value& doc, const MappingLimits& limits) const {
  Scan out;
  if (const json::Object* o = doc.asObject()) Scanner{out, limits}.object(*root_, *o, 0);
  return out;
}

json::Value MappedPaths::unmapped(std::pmr::memory_resource& arena,
                                  const json::Value& props) const {
  if (!props.isObject()) return json::obj(arena);
  return subtract(arena, *root_, props.objectRef());
}

bool MappedPaths::forEachUnmappedValue(
    const json::Value& doc, const std::function<bool(std::string_view path)>& fn) const {
  // An object of the document and the node of the mapping it stands for (null: the mapping
  // names nothing there), with its path.
  struct Frame {
    const Node* node;
    const json::Object* object;
    std::string path;
  };
  std::vector<Frame> stack;
  if (const json::Object* o = doc.asObject()) stack.push_back({root_.get(), o, {}});
  while (!stack.empty()) {
    Frame f = std::move(stack.back());
    stack.pop_back();
    for (const json::Member& m : *f.object) {
      std::string path = f.path.empty() ? std::string(m.key) : f.path + "." + std::string(m.key);
      const Node* node = nullptr;
      if (f.node != nullptr) {
        const auto [at, known] = walk(*f.node, m.key);
        if (known && (at->leaf || at->closed)) continue;
        if (!known && at->closed) continue;
        if (known) node = at;
      }
      if (const json::Object* inner = m.value.asObject()) {
        stack.push_back({node, inner, std::move(path)});
        continue;
      }
      const json::Array* list = m.value.asArray();
      bool value = node == nullptr && !m.value.isNull() && list == nullptr;
      if (list != nullptr) {
        for (const json::Value& e : *list) {
          if (const json::Object* io = e.asObject()) {
            stack.push_back({node, io, path});
          } else if (!e.isNull()) {
            value = value || node == nullptr;
          }
        }
      }
      if (value && !fn(path)) return false;
    }
  }
  return true;
}

}  // namespace kvl::index::mapping
