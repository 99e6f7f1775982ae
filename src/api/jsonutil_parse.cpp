// JSON parsing into the arena value tree.
//
// Boost.JSON's SAX tokenizer does the grammar, UTF-8 validation, surrogate pairing and the
// depth bound; this file turns its events into values. Finished values wait on a scratch
// stack until their container closes, then move into the arena in one exact-size block,
// so the arena holds no half-grown vectors.
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/jsonutil.h"

namespace kvl::api::jsonutil {

namespace {

namespace bj = boost::json;

// Scratch kept per thread between parses: request bodies are parsed one at a time per
// thread, and reusing the stacks saves three heap round trips per (often tiny) parse.
struct Scratch {
  std::vector<Value> values;
  std::vector<std::string_view> keys;
  std::string text;  // pieces of a string or number that the tokenizer hands over in parts

  void reset() {
    values.clear();
    keys.clear();
    text.clear();
  }
  // A huge parse should not pin its scratch to the thread for good.
  void trim() {
    constexpr std::size_t kKeep = 1 << 16;
    if (values.capacity() > kKeep) std::vector<Value>().swap(values);
    if (keys.capacity() > kKeep) std::vector<std::string_view>().swap(keys);
    if (text.capacity() > kKeep) std::string().swap(text);
  }
};

// What a number the tokenizer read as a double needs beyond the tokenizer's value.
enum class DoubleText : std::uint8_t {
  Digits,  // no '.', 'e' or 'E': an integer too large for 64 bits
  Exact,   // the tokenizer's reading is already correctly rounded
  Reread,  // needs a correctly rounded reading of its own
};

// Whether `s`, at most 16 bytes, holds an 'e' or 'E'. Reads only the bytes of `s`: two
// overlapping words cover it.
bool hasExponentMark(std::string_view s) noexcept {
  // A zero byte where 'e' or 'E' was ('|' folds the case; no other byte of a number, nor a
  // zero byte, folds to 'e'), found by the usual borrow test: exact about whether any byte
  // is zero, which is all that is asked here.
  const auto any = [](std::uint64_t w) {
    const std::uint64_t x = (w | 0x2020202020202020u) ^ 0x6565656565656565u;
    return ((x - 0x0101010101010101u) & ~x & 0x8080808080808080u) != 0;
  };
  const char* const p = s.data();
  const std::size_t n = s.size();
  if (n >= 8) {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + n - 8, 8);
    return any(a) || any(b);
  }
  if (n >= 4) {
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    return any(a) || any(b);
  }
  for (const char c : s)
    if ((c | 0x20) == 'e') return true;
  return false;
}

// One pass over the text of a number the tokenizer accepted. The tokenizer's reading
// (m * 10^e, or m / 10^-e, in double arithmetic) is correctly rounded when the number has
// at most 15 significant digits, so m is exact, and |e| <= 22, so the power of ten is exact:
// one IEEE operation on exact operands rounds correctly.
DoubleText classifyDouble(std::string_view text) noexcept {
  // Query vectors are long lists of short decimals, so that case is settled before any
  // digit is looked at. A number the tokenizer reads as a double has '.', 'e' or 'E' unless
  // it is an integer beyond 64 bits, which takes at least 19 characters. So a text of at
  // most 16 characters without 'e' or 'E' has a point and at most 15 digits in all, at most
  // 14 of them after the point: exact.
  if (text.size() <= 16 && !hasExponentMark(text)) return DoubleText::Exact;
  const char* p = text.data();
  const char* const end = p + text.size();
  const auto digit = [](char c) { return static_cast<unsigned char>(c - '0') < 10; };
  if (p != end && *p == '-') ++p;
  // Leading zeros, before and after the point, are not significant digits.
  while (p != end && *p == '0') ++p;
  const char* sig_from = p;
  while (p != end && digit(*p)) ++p;
  std::ptrdiff_t digits = p - sig_from;
  std::ptrdiff_t frac = 0;  // digits after the point
  const bool point = p != end && *p == '.';
  if (point) {
    const char* const frac_from = ++p;
    if (digits == 0) {
      while (p != end && *p == '0') ++p;
    }
    sig_from = p;
    while (p != end && digit(*p)) ++p;
    digits += p - sig_from;
    frac = p - frac_from;
  }
  if (p == end) {
    if (!point) return DoubleText::Digits;
    return digits <= 15 && frac <= 22 ? DoubleText::Exact : DoubleText::Reread;
  }
  if (digits > 15) return DoubleText::Reread;
  ++p;  // 'e' or 'E', optional sign, digits
  bool neg = false;
  if (p != end && (*p == '-' || *p == '+')) neg = *p++ == '-';
  if (p == end) return DoubleText::Reread;
  std::ptrdiff_t exp = 0;
  for (; p != end; ++p) {
    // The cap keeps the sum from overflowing; a text this long is read again by from_chars,
    // which is right for any text.
    if (!digit(*p) || exp > 1000) return DoubleText::Reread;
    exp = exp * 10 + (*p - '0');
  }
  const std::ptrdiff_t e = (neg ? -exp : exp) - frac;
  return e >= -22 && e <= 22 ? DoubleText::Exact : DoubleText::Reread;
}

class Builder {
 public:
  // Sizes are bounded by the input length alone.
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  Builder(std::pmr::memory_resource& mr, std::string_view input, Scratch& s)
      : mr_(mr), in_begin_(input.data()), in_end_(input.data() + input.size()), s_(s) {}

  Value result() const { return s_.values.back(); }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_object_begin(bj::error_code&) { return true; }
  bool on_object_end(std::size_t n, bj::error_code& ec) {
    std::pmr::vector<Member> members(&mr_);
    members.reserve(n);
    const std::size_t vbase = s_.values.size() - n;
    const std::size_t kbase = s_.keys.size() - n;
    for (std::size_t i = 0; i < n; ++i) {
      members.push_back(Member{s_.keys[kbase + i], s_.values[vbase + i]});
    }
    s_.values.resize(vbase);
    s_.keys.resize(kbase);
    std::pmr::polymorphic_allocator<Object> alloc(&mr_);
    Object* o = alloc.new_object<Object>(mr_);
    if (!o->assignUnique(std::move(members))) {
      ec = bj::error::syntax;
      return false;
    }
    s_.values.push_back(Value::object(o));
    return true;
  }

  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t n, bj::error_code&) {
    std::pmr::polymorphic_allocator<Array> alloc(&mr_);
    const std::size_t base = s_.values.size() - n;
    Array* a = alloc.new_object<Array>(s_.values.begin() + static_cast<std::ptrdiff_t>(base),
                                       s_.values.end());
    s_.values.resize(base);
    s_.values.push_back(Value::array(a));
    return true;
  }

  bool on_key_part(bj::string_view sv, std::size_t, bj::error_code&) {
    s_.text.append(sv.data(), sv.size());
    return true;
  }
  bool on_key(bj::string_view sv, std::size_t, bj::error_code&) {
    s_.keys.push_back(finishText(sv));
    return true;
  }
  bool on_string_part(bj::string_view sv, std::size_t, bj::error_code&) {
    s_.text.append(sv.data(), sv.size());
    return true;
  }
  bool on_string(bj::string_view sv, std::size_t, bj::error_code&) {
    s_.values.push_back(Value::string(finishText(sv)));
    return true;
  }

  bool on_number_part(bj::string_view sv, bj::error_code&) {
    s_.text.append(sv.data(), sv.size());
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view sv, bj::error_code&) {
    const std::string_view text = finishNumber(sv);
    // "-0" is the one integer-looking text that must keep its sign (and the only integer
    // text besides "0" that reads as zero).
    if (i == 0 && text.front() == '-') {
      s_.values.push_back(Value::floating(-0.0));
    } else {
      s_.values.push_back(Value::integer(i));
    }
    return true;
  }
  bool on_uint64(std::uint64_t, bj::string_view sv, bj::error_code&) {
    // Above the signed range: keep the digits as written.
    s_.values.push_back(Value::numberText(finishNumber(sv)));
    return true;
  }
  bool on_double(double d, bj::string_view sv, bj::error_code&) {
    const std::string_view text = finishNumber(sv);
    // The tokenizer's own conversion is not always correctly rounded; from_chars is. When
    // the tokenizer's reading is exact already (the common case, such as every element of
    // a query vector), the second reading is skipped.
    const DoubleText shape = classifyDouble(text);
    if (shape == DoubleText::Exact) [[likely]] {
      s_.values.push_back(Value::floating(d));
      return true;
    }
    if (shape == DoubleText::Digits) {
      // An integer too large for 64 bits: the tokenizer's double would lose digits.
      s_.values.push_back(Value::numberText(text));
      return true;
    }
    double f = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), f);
    if (r.ec == std::errc::result_out_of_range) {
      // Both overflow and underflow land here; strtod tells them apart (underflow gives
      // zero or a subnormal, which is a finite float).
      std::string copy(text);
      f = std::strtod(copy.c_str(), nullptr);
    } else if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
      f = d;  // cannot happen for text the tokenizer accepted; keep its reading
    }
    if (std::isfinite(f)) {
      s_.values.push_back(Value::floating(f));
    } else {
      s_.values.push_back(Value::numberText(text));
    }
    return true;
  }

  bool on_bool(bool b, bj::error_code&) {
    s_.values.push_back(Value::boolean(b));
    return true;
  }
  bool on_null(bj::error_code&) {
    s_.values.push_back(Value::null());
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  // The text of a token: a view into the input when it came whole from there (no
  // escapes), else the decoded bytes copied into the arena.
  std::string_view finishText(bj::string_view last) {
    if (s_.text.empty()) {
      if (last.data() >= in_begin_ && last.data() + last.size() <= in_end_) {
        return {last.data(), last.size()};
      }
      return copyText(mr_, {last.data(), last.size()});
    }
    s_.text.append(last.data(), last.size());
    const std::string_view out = copyText(mr_, s_.text);
    s_.text.clear();
    return out;
  }

  // The text of a number. A number has no escapes, so one that came in a single piece is
  // always a view into the input.
  std::string_view finishNumber(bj::string_view last) {
    if (s_.text.empty()) [[likely]] {
      return {last.data(), last.size()};
    }
    return finishText(last);
  }

  std::pmr::memory_resource& mr_;
  const char* in_begin_;
  const char* in_end_;
  Scratch& s_;
};

}  // namespace

static_assert(kMaxDepth == 1000, "kTooDeepReason names the bound");

bool nestsTooDeep(std::string_view text) noexcept {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

std::string_view notParsedReason(std::string_view text, std::string_view otherwise) noexcept {
  return nestsTooDeep(text) ? kTooDeepReason : otherwise;
}

std::optional<Value> parse(std::pmr::memory_resource& mr, std::string_view text) {
  thread_local Scratch scratch;
  scratch.reset();
  struct TrimOnExit {
    Scratch& s;
    ~TrimOnExit() { s.trim(); }
  } trim_on_exit{scratch};

  bj::parse_options opt;
  opt.max_depth = kMaxDepth;
  opt.allow_comments = false;
  opt.allow_trailing_commas = false;
  opt.allow_invalid_utf8 = false;
  // Running out of memory is not bad input: std::bad_alloc goes through to the caller, so a
  // file or body that could not be read for lack of memory never passes for a damaged one.
  bj::basic_parser<Builder> p(opt, mr, text, scratch);
  bj::error_code ec;
  const std::size_t used = p.write_some(false, text.data(), text.size(), ec);
  if (ec || !p.done() || used != text.size()) return std::nullopt;
  return p.handler().result();
}

}  // namespace kvl::api::jsonutil
