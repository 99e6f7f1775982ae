// The compact JSON writer.
//
// Answers are written into one growing buffer from the caller's arena. The walk keeps its
// own stack of open containers instead of recursing, so a tree of any depth (built trees
// are not bounded by the parser's depth limit) is safe on a small thread stack.
#include <emmintrin.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "api/jsonutil.h"

namespace kvl::api::jsonutil {

namespace detail {

// A growing output buffer in a memory resource. The arena never gives memory back, so the
// buffer doubles (amortised copy cost; at most as much again wasted as is kept).
class Buf {
 public:
  explicit Buf(std::pmr::memory_resource& mr) : mr_(mr) {}
  Buf(const Buf&) = delete;
  Buf& operator=(const Buf&) = delete;

  // Makes room for `n` more bytes; returns where they go.
  char* room(std::size_t n) {
    if (cap_ - len_ < n) grow(n);
    return data_ + len_;
  }
  void commit(std::size_t n) noexcept { len_ += n; }
  void put(char c) {
    room(1)[0] = c;
    ++len_;
  }
  void put(std::string_view s) {
    if (s.empty()) return;
    std::memcpy(room(s.size()), s.data(), s.size());
    len_ += s.size();
  }
  std::size_t size() const noexcept { return len_; }
  void truncate(std::size_t n) noexcept { len_ = n; }
  void overwrite(std::size_t pos, std::string_view s) noexcept {
    if (!s.empty()) std::memcpy(data_ + pos, s.data(), s.size());
  }
  std::string_view view() const noexcept { return {data_, len_}; }
  // Gives the buffer back (useful only for resources that reuse memory).
  void release() noexcept {
    if (data_ != nullptr) mr_.deallocate(data_, cap_, 1);
    data_ = nullptr;
    len_ = cap_ = 0;
  }

 private:
  void grow(std::size_t n) {
    std::size_t cap = cap_ == 0 ? 256 : cap_ * 2;
    if (cap < len_ + n) cap = len_ + n;
    char* d = static_cast<char*>(mr_.allocate(cap, 1));
    if (len_ != 0) std::memcpy(d, data_, len_);
    if (data_ != nullptr) mr_.deallocate(data_, cap_, 1);
    data_ = d;
    cap_ = cap;
  }

  std::pmr::memory_resource& mr_;
  char* data_ = nullptr;
  std::size_t len_ = 0;
  std::size_t cap_ = 0;
};

}  // namespace detail

namespace {

using detail::Buf;

constexpr char kHex[] = "0123456789abcdef";

// Escape forms of the bytes below 0x20: 'u' means \u00xx, anything else \<c>.
constexpr char escapeOf(unsigned char c) {
  switch (c) {
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    case '"':
      return '"';
    case '\\':
      return '\\';
    default:
      return 'u';
  }
}

// Length of the well-formed UTF-8 sequence at p (lead byte >= 0x80), or 0 when it is not
// well-formed: no overlong forms, no surrogates (ED A0..BF), nothing above U+10FFFF.
inline std::size_t utf8SeqLen(const unsigned char* p, const unsigned char* end) noexcept {
  const unsigned char c = p[0];
  const std::size_t avail = static_cast<std::size_t>(end - p);
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return avail >= 2 && cont(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 3 || !cont(p[1]) || !cont(p[2])) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;  // overlong
    if (c == 0xED && p[1] > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 4 || !cont(p[1]) || !cont(p[2]) || !cont(p[3])) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;  // overlong
    if (c == 0xF4 && p[1] > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Bit i set when byte i of the 16 at p is below 0x20, '"', '\\' or 0x80 and above: the
// signed compare catches both the control bytes and every non-ASCII byte.
inline unsigned specialMask16(const unsigned char* p) noexcept {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i ctl = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  const __m128i quo = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i bsl = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(ctl, _mm_or_si128(quo, bsl))));
}

// Bytes that end a plain run: below 0x20, '"', '\\' and every byte from 0x80 up.
constexpr auto kSpecial = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return t;
}();

// Sanitizers cannot tell the page-bounded over-read below from a real one.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kTailOverRead = false;
#else
constexpr bool kTailOverRead = true;
#endif

// Whether 16 bytes may be loaded from p: they lie before `end`, or (over-reading) within
// p's page, which cannot fault. The over-read needs at least one real byte at p: an empty
// range may carry a pointer into no mapped page at all (a default string_view's null).
inline bool readable16(const unsigned char* p, const unsigned char* end) noexcept {
  return end - p >= 16 ||
         (kTailOverRead && p != end && (reinterpret_cast<std::uintptr_t>(p) & 4095) <= 4096 - 16);
}

// Length of the run of plain bytes at the start of [p, end). A short tail (most keys and
// many values) is examined with one 16-byte load that may read past `end` but never past
// the end of its page, so it cannot fault; the bytes beyond `end` are masked off.
inline std::size_t plainRun(const unsigned char* p, const unsigned char* end) noexcept {
  const unsigned char* q = p;
  while (end - q >= 16) {
    const unsigned m = specialMask16(q);
    if (m != 0) return static_cast<std::size_t>(q - p) + static_cast<unsigned>(__builtin_ctz(m));
    q += 16;
  }
  const std::size_t tail = static_cast<std::size_t>(end - q);
  if (tail == 0) return static_cast<std::size_t>(q - p);
  if (readable16(q, end)) {
    const unsigned m = specialMask16(q) | (~0u << tail);
    return static_cast<std::size_t>(q - p) + static_cast<unsigned>(__builtin_ctz(m));
  }
  while (q < end && !kSpecial[*q]) ++q;
  return static_cast<std::size_t>(q - p);
}

// Copies n plain bytes; short ones as one block move when that may be read.
inline void copyPlain(char* w, const unsigned char* p, const unsigned char* end, std::size_t n) {
  if (n == 0) return;
  if (n <= 16 && readable16(p, end)) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  } else {
    std::memcpy(w, p, n);
  }
}

// Writes the escaped bytes of s (without quotes): plain runs are copied whole, and each
// byte that ends a run is escaped or, when non-ASCII, copied as a whole UTF-8 sequence.
// With check_utf8, gives false as soon as s turns out not to be well-formed UTF-8 (what
// was written is then garbage and the caller rolls it back).
template <bool check_utf8>
bool writeEscaped(Buf& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  while (p < end) {
    const std::size_t run = plainRun(p, end);
    // Room for the run (or a whole 16-byte block) and the longest thing that can follow
    // it (\u00xx, 6 bytes).
    char* w = out.room(run + 22);
    copyPlain(w, p, end, run);
    w += run;
    p += run;
    if (p == end) {
      out.commit(run);
      break;
    }
    const unsigned char c = *p;
    std::size_t extra;
    if (c >= 0x80) {
      std::size_t n = 1;
      if constexpr (check_utf8) {
        n = utf8SeqLen(p, end);
        if (n == 0) return false;
      }
      std::memcpy(w, p, n);
      p += n;
      extra = n;
    } else {
      const char e = escapeOf(c);
      w[0] = '\\';
      if (e != 'u') {
        w[1] = e;
        extra = 2;
      } else {
        w[1] = 'u';
        w[2] = '0';
        w[3] = '0';
        w[4] = kHex[c >> 4];
        w[5] = kHex[c & 0xF];
        extra = 6;
      }
      ++p;
    }
    out.commit(run + extra);
  }
  return true;
}

// Writes the escaped bytes of s with every byte that does not start a well-formed UTF-8
// sequence written as U+FFFD, so the output is a valid JSON string whatever s holds. The slow
// path for the rare text that is not UTF-8.
void writeEscapedLossy(Buf& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  while (p < end) {
    const std::size_t run = plainRun(p, end);  // never holds a byte >= 0x80
    out.put(std::string_view(reinterpret_cast<const char*>(p), run));
    p += run;
    if (p == end) break;
    if (*p < 0x80) {
      writeEscaped<false>(out, std::string_view(reinterpret_cast<const char*>(p), 1));
      ++p;
      continue;
    }
    const std::size_t n = utf8SeqLen(p, end);
    if (n == 0) {
      out.put("\xEF\xBF\xBD");
      ++p;
    } else {
      out.put(std::string_view(reinterpret_cast<const char*>(p), n));
      p += n;
    }
  }
}

// Writes [","]"key": -- for the common key that needs no escaping, in one go.
void writeMemberKey(Buf& out, std::string_view key, bool comma) {
  const auto* p = reinterpret_cast<const unsigned char*>(key.data());
  const auto* end = p + key.size();
  if (plainRun(p, end) == key.size()) {
    char* w = out.room(key.size() + 20);
    std::size_t n = 0;
    if (comma) w[n++] = ',';
    w[n++] = '"';
    copyPlain(w + n, p, end, key.size());
    n += key.size();
    w[n++] = '"';
    w[n++] = ':';
    out.commit(n);
    return;
  }
  if (comma) out.put(',');
  out.put('"');
  const std::size_t mark = out.size();
  if (!writeEscaped<true>(out, key)) {
    out.truncate(mark);
    writeEscapedLossy(out, key);
  }
  out.put('"');
  out.put(':');
}

void writeString(Buf& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  if (plainRun(p, end) == s.size()) {
    char* w = out.room(s.size() + 18);
    w[0] = '"';
    copyPlain(w + 1, p, end, s.size());
    w[s.size() + 1] = '"';
    out.commit(s.size() + 2);
    return;
  }
  out.put('"');
  const std::size_t mark = out.size();
  if (!writeEscaped<true>(out, s)) {
    // Not UTF-8: a string stays a string (never an array of bytes a client would have to
    // guess about); the bytes that are not UTF-8 become U+FFFD.
    out.truncate(mark);
    writeEscapedLossy(out, s);
  }
  out.put('"');
}

void writeInt(Buf& out, std::int64_t i) {
  char* w = out.room(20);
  out.commit(static_cast<std::size_t>(std::to_chars(w, w + 20, i).ptr - w));
}

// 2^53: every whole number up to it is a double of its own.
constexpr double kExactIntMax = 9007199254740992.0;

void writeFloat(Buf& out, double f) {
  if (std::isnan(f)) {
    out.put("\"nan\"");
    return;
  }
  if (std::isinf(f)) {
    out.put(f > 0 ? std::string_view("\"inf\"") : std::string_view("\"-inf\""));
    return;
  }
  // A whole number up to 2^53 (every constant score) is exactly its integer digits, which is
  // what the long way below gives too, at a fraction of the cost; -0 keeps its sign that way.
  if (f >= -kExactIntMax && f <= kExactIntMax && f == std::trunc(f) &&
      !(f == 0 && std::signbit(f))) {
    writeInt(out, static_cast<std::int64_t>(f));
    return;
  }
  // The shortest round-trip digits come from the scientific form; placing the point
  // ourselves pads with zeros instead of the exact binary expansion that fixed notation
  // prints for large values (1.7976931348623157e308 keeps its 17 significant digits).
  char sci[32] = {};
  const char* const sci_end =
      std::to_chars(sci, sci + sizeof sci, f, std::chars_format::scientific).ptr;
  // The form is [-]d[.ddd]e(+|-)dd[d]: the exponent has two or three digits.
  const char* e = sci_end[-4] == 'e' ? sci_end - 4 : sci_end - 5;
  int exp10 = (e[2] - '0') * 10 + (e[3] - '0');
  if (e + 5 == sci_end) exp10 = exp10 * 10 + (e[4] - '0');
  if (e[1] == '-') exp10 = -exp10;
  const char* p = sci;
  const bool neg = *p == '-';
  if (neg) ++p;
  // At most 17 digits. The copies below move fixed-size blocks (a few register moves, not
  // library calls, which cost more than the formatting itself on short numbers) and then
  // advance by the real length; the buffers and the room are sized for the over-copy.
  char digits[48] = {};
  digits[0] = p[0];
  std::size_t nd = 1;
  if (p[1] == '.') {
    std::memcpy(digits + 1, p + 2, 17);
    nd += static_cast<std::size_t>(e - (p + 2));
  }
  auto zeros = [](char* w, std::size_t n) {
    if (n <= 16) {
      std::memset(w, '0', 16);
    } else {
      std::memset(w, '0', n);
    }
    return w + n;
  };
  auto copyDigits = [](char* w, const char* d, std::size_t n) {
    std::memcpy(w, d, 24);
    return w + n;
  };
  // Digits before the point: the value is 0.d1d2...dn times 10^point.
  const long point = static_cast<long>(exp10) + 1;
  // At most 309 integer digits or "0." with 323 zeros and 17 digits, plus the sign and the
  // over-copy.
  char* w = out.room(360);
  char* const w0 = w;
  if (neg) *w++ = '-';
  if (point <= 0) {
    *w++ = '0';
    *w++ = '.';
    w = zeros(w, static_cast<std::size_t>(-point));
    w = copyDigits(w, digits, nd);
  } else if (static_cast<std::size_t>(point) >= nd) {
    w = copyDigits(w, digits, nd);
    w = zeros(w, static_cast<std::size_t>(point) - nd);
  } else {
    w = copyDigits(w, digits, static_cast<std::size_t>(point));
    *w++ = '.';
    w = copyDigits(w, digits + point, nd - static_cast<std::size_t>(point));
  }
  out.commit(static_cast<std::size_t>(w - w0));
}

// An open container on the walk: the next member to write and the end.
struct Frame {
  const void* cur;
  const void* end;
  bool object;
  bool first;
};

// Writes a scalar, or opens a container (pushing a frame when it has members).
inline void writeValue(Buf& out, const Value& v, std::vector<Frame>& stack) {
  switch (v.kind()) {
    case Kind::Null:
      out.put("null");
      return;
    case Kind::Bool:
      out.put(v.boolValue() ? std::string_view("true") : std::string_view("false"));
      return;
    case Kind::Int:
      writeInt(out, v.intValue());
      return;
    case Kind::Float:
      writeFloat(out, v.floatValue());
      return;
    case Kind::NumberText:
      out.put(v.textValue());
      return;
    case Kind::String:
      writeString(out, v.textValue());
      return;
    case Kind::Array: {
      const Array& a = v.arrayRef();
      if (a.empty()) {
        out.put("[]");
        return;
      }
      out.put('[');
      stack.push_back({a.data(), a.data() + a.size(), false, true});
      return;
    }
    case Kind::Object: {
      const Object& o = v.objectRef();
      if (o.empty()) {
        out.put("{}");
        return;
      }
      out.put('{');
      stack.push_back({o.begin(), o.end(), true, true});
      return;
    }
  }
}

void writeTree(Buf& out, const Value& root) {
  std::vector<Frame> stack;
  writeValue(out, root, stack);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.cur == f.end) {
      out.put(f.object ? '}' : ']');
      stack.pop_back();
      continue;
    }
    const bool comma = !f.first;
    f.first = false;
    const Value* v;
    if (f.object) {
      const auto* m = static_cast<const Member*>(f.cur);
      writeMemberKey(out, m->key, comma);
      v = &m->value;
      f.cur = m + 1;
    } else {
      if (comma) out.put(',');
      v = static_cast<const Value*>(f.cur);
      f.cur = v + 1;
    }
    writeValue(out, *v, stack);  // may push, so `f` is not used after this
  }
}

}  // namespace

void writeTo(std::pmr::string& out, const Value& v) {
  Buf buf(*out.get_allocator().resource());
  writeTree(buf, v);
  out.append(buf.view());
  buf.release();
}

std::expected<std::string_view, Err> stringify(std::pmr::memory_resource& mr, const Value& v) {
  try {
    Buf buf(mr);
    writeTree(buf, v);
    return buf.view();
  } catch (const std::bad_alloc&) {
    return std::unexpected(Err::OutOfMemory);
  }
}

Writer::Writer(std::pmr::memory_resource& mr)
    : buf_(std::pmr::polymorphic_allocator<>(&mr).new_object<detail::Buf>(mr)) {}

void Writer::raw(std::string_view json) {
  buf_->put(json);
}

void Writer::string(std::string_view s) {
  writeString(*buf_, s);
}

void Writer::number(double f) {
  writeFloat(*buf_, f);
}

void Writer::integer(std::int64_t i) {
  writeInt(*buf_, i);
}

void Writer::value(const Value& v) {
  writeTree(*buf_, v);
}

void Writer::reserve(std::size_t n) {
  static_cast<void>(buf_->room(n));
}

void Writer::overwrite(std::size_t pos, std::string_view s) noexcept {
  buf_->overwrite(pos, s);
}

std::string_view Writer::view() const noexcept {
  return buf_->view();
}

std::expected<std::string_view, Err> valueToString(std::pmr::memory_resource& mr, const Value& v) {
  if (v.isString()) return v.textValue();
  return stringify(mr, v);
}

bool validUtf8(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    if (end - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      if (_mm_movemask_epi8(v) == 0) {
        p += 16;
        continue;
      }
    }
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const std::size_t n = utf8SeqLen(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

}  // namespace kvl::api::jsonutil
