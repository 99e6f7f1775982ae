// Objects, readers and builders of the JSON value tree.
#include <algorithm>
#include <boost/container_hash/hash.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <cstring>
#include <random>

#include "api/jsonutil.h"
#include "api/jsonutil_internal.h"

namespace kvl::api::jsonutil {

namespace {

// Keys come from clients, so the index hash is seeded per process: with a fixed hash a body
// of crafted colliding keys would turn the linear duplicate check into a quadratic one.
struct KeyHash {
  // The seed is computed once, on the first call, from two random_device draws. Every KeyHash in
  // the process then shares it, so the map hashes agree while colliding key sets differ from run
  // to run.
  static std::size_t seed() noexcept {
    static const std::size_t s = [] {
      std::random_device rd;
      return (static_cast<std::size_t>(rd()) << 32) ^ rd();
    }();
    return s;
  }
  std::size_t operator()(std::string_view k) const noexcept {
    std::size_t h = seed();
    // Folding the key bytes into the seed means equal keys get equal hashes within one process.
    boost::hash_range(h, k.begin(), k.end());
    return h;
  }
};

}  // namespace

struct Object::Index {
  using Alloc = std::pmr::polymorphic_allocator<std::pair<const std::string_view, std::uint32_t>>;
  using Map =
      boost::unordered_flat_map<std::string_view, std::uint32_t, KeyHash, std::equal_to<>, Alloc>;
  explicit Index(std::pmr::memory_resource* mr) : map(Alloc(mr)) {}
  Map map;  // key -> position in members_
};

// The result is the member's position in members_, or -1 when the key is absent. The hash map is
// used once it exists; otherwise the members are scanned in order.
std::ptrdiff_t Object::findPos(std::string_view key) const noexcept {
  if (index_ != nullptr) {
    auto it = index_->map.find(key);
    return it == index_->map.end() ? -1 : static_cast<std::ptrdiff_t>(it->second);
  }
  const std::size_t n = members_.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (members_[i].key == key) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

Value* Object::find(std::string_view key) noexcept {
  const auto pos = findPos(key);
  return pos < 0 ? nullptr : &members_[static_cast<std::size_t>(pos)].value;
}

const Value* Object::find(std::string_view key) const noexcept {
  const auto pos = findPos(key);
  return pos < 0 ? nullptr : &members_[static_cast<std::size_t>(pos)].value;
}

void Object::buildIndex() {
  // The index and its map take memory from the same resource as members_.
  std::pmr::polymorphic_allocator<Index> alloc(members_.get_allocator().resource());
  Index* idx = alloc.new_object<Index>(alloc.resource());
  // Reserving twice the current count lets later appends grow the map without rehashing at once.
  idx->map.reserve(members_.size() * 2);
  // emplace keeps the first position when a key repeats, so the map then holds fewer entries than
  // members_. assignUnique relies on that.
  for (std::uint32_t i = 0; i < members_.size(); ++i) idx->map.emplace(members_[i].key, i);
  index_ = idx;
}

// The key must not already be present, because nothing checks for it here. The index is built
// lazily: the append that takes the count past detail::kLinearLookupMax indexes every member, and
// later appends just add their entry.
void Object::appendUnique(std::string_view key, Value v) {
  members_.push_back(Member{key, v});
  if (key.find('.') != std::string_view::npos) dotted_ = true;
  if (index_ != nullptr) {
    index_->map.emplace(key, static_cast<std::uint32_t>(members_.size() - 1));
  } else if (members_.size() > detail::kLinearLookupMax) {
    buildIndex();
  }
}

// An existing key keeps its position and only its value is replaced. A new key goes to the end.
void Object::set(std::string_view key, Value v) {
  if (Value* cur = find(key)) {
    *cur = v;
    return;
  }
  appendUnique(key, v);
}

bool Object::erase(std::string_view key) {
  const auto pos = findPos(key);
  if (pos < 0) return false;
  // vector::erase shifts the later members down, so members keep their order.
  members_.erase(members_.begin() + pos);
  if (index_ != nullptr) {
    // Positions after the erased member all moved; renumbering is as costly as a rebuild.
    index_->map.clear();
    for (std::uint32_t i = 0; i < members_.size(); ++i) index_->map.emplace(members_[i].key, i);
  }
  return true;
}

// The object takes ownership of members and rejects duplicate keys. On a duplicate it returns
// false and is left empty with no index. Small objects compare every pair. Large ones build the
// index and compare its size with n: for example, 20 members with one repeated key give 19
// entries, so the call fails.
bool Object::assignUnique(std::pmr::vector<Member>&& members) {
  members_ = std::move(members);
  index_ = nullptr;
  const std::size_t n = members_.size();
  dotted_ = std::any_of(members_.begin(), members_.end(),
                        [](const Member& m) { return m.key.find('.') != std::string_view::npos; });
  if (n <= detail::kLinearLookupMax) {
    // At most 120 comparisons, mostly rejected on the first byte or the length.
    for (std::size_t i = 1; i < n; ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (members_[i].key == members_[j].key) {
          members_.clear();
          return false;
        }
      }
    }
    return true;
  }
  // The hash index that large objects keep anyway doubles as the duplicate check.
  buildIndex();
  if (index_->map.size() != n) {
    members_.clear();
    index_ = nullptr;
    return false;
  }
  return true;
}

// ---- Readers ----------------------------------------------------------------------------

std::optional<Value> get(const Value& v, std::string_view key) noexcept {
  // The member is returned by value. The result is nullopt when v is not an object or the key is
  // absent.
  const Object* o = v.asObject();
  if (o == nullptr) return std::nullopt;
  const Value* m = o->find(key);
  if (m == nullptr) return std::nullopt;
  return *m;
}

std::optional<std::string_view> getStr(const Value& v, std::string_view key) noexcept {
  auto m = get(v, key);
  if (!m) return std::nullopt;
  // This is also nullopt when the member exists but is not a string.
  return asStr(*m);
}

std::optional<std::string_view> asStr(const Value& v) noexcept {
  if (!v.isString()) return std::nullopt;
  return v.textValue();
}

std::optional<std::int64_t> asI64(const Value& v) noexcept {
  // Floats are refused here, even whole ones such as 3.0.
  if (!v.isInt()) return std::nullopt;
  return v.intValue();
}

std::optional<double> asF64(const Value& v) noexcept {
  // Integers are widened; one beyond 2^53 becomes the nearest double.
  if (v.isInt()) return static_cast<double>(v.intValue());
  if (v.isFloat()) return v.floatValue();
  return std::nullopt;
}

std::optional<bool> asBool(const Value& v) noexcept {
  if (!v.isBool()) return std::nullopt;
  return v.boolValue();
}

// ---- Builders ---------------------------------------------------------------------------

Value obj(std::pmr::memory_resource& mr) {
  std::pmr::polymorphic_allocator<Object> alloc(&mr);
  return Value::object(alloc.new_object<Object>(mr));
}

Value arr(std::pmr::memory_resource& mr) {
  std::pmr::polymorphic_allocator<Array> alloc(&mr);
  return Value::array(alloc.new_object<Array>());
}

// Only bad_alloc is turned into an error. Any existing value under key is replaced.
std::expected<void, Err> put(Value target, std::pmr::memory_resource& mr, std::string_view key,
                             Value v) {
  Object* o = target.asObject();
  if (o == nullptr) return std::unexpected(Err::NotAnObject);
  try {
    o->set(key, v);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Err::OutOfMemory);
  }
  return {};
}

// The bytes are copied into mr with no terminator. Empty input allocates nothing and gives a
// default view.
std::string_view copyText(std::pmr::memory_resource& mr, std::string_view s) {
  if (s.empty()) return {};
  char* p = static_cast<char*>(mr.allocate(s.size(), 1));
  std::memcpy(p, s.data(), s.size());
  return {p, s.size()};
}

Value strCopy(std::pmr::memory_resource& mr, std::string_view s) {
  return Value::string(copyText(mr, s));
}

}  // namespace kvl::api::jsonutil
