#include "api/jsonutil.h"

#include "mem_budget.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <memory_resource>
#include <new>
#include <random>
#include <string>
#include <vector>

namespace kvl::api::jsonutil {
namespace {

using namespace std::string_literals;

class JsonTest : public ::testing::Test {
 protected:
  std::optional<Value> parse(std::string_view s) { return jsonutil::parse(arena_, s); }
  std::string write(const Value& v) {
    auto t = stringify(arena_, v);
    EXPECT_TRUE(t.has_value());
    return t ? std::string(*t) : std::string();
  }
  // Parses and writes back; "<fail>" when the text does not parse.
  std::string roundTrip(std::string_view s) {
    auto v = parse(s);
    return v ? write(*v) : "<fail>";
  }

  std::pmr::monotonic_buffer_resource arena_;
};

// Runs fn on a thread with the stack size of a connection thread.
void runOnSmallStack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 4u << 20);
  pthread_t t;
  auto* arg = const_cast<std::function<void()>*>(&fn);
  ASSERT_EQ(0, pthread_create(
                   &t, &attr,
                   [](void* a) -> void* {
                     (*static_cast<std::function<void()>*>(a))();
                     return nullptr;
                   },
                   arg));
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

// ---- Numbers --------------------------------------------------------------------------

TEST_F(JsonTest, NumbersAreClassifiedAndWrittenBack) {
  struct Case {
    std::string in;
    Kind kind;
    std::string out;
  };
  const Case cases[] = {
      {"0", Kind::Int, "0"},
      {"-17", Kind::Int, "-17"},
      {"9223372036854775807", Kind::Int, "9223372036854775807"},
      {"-9223372036854775808", Kind::Int, "-9223372036854775808"},
      {"9223372036854775808", Kind::NumberText, "9223372036854775808"},
      {"-9223372036854775809", Kind::NumberText, "-9223372036854775809"},
      {"18446744073709551616", Kind::NumberText, "18446744073709551616"},
      {"123456789012345678901234567890", Kind::NumberText, "123456789012345678901234567890"},
      {"1.0", Kind::Float, "1"},
      {"-0", Kind::Float, "-0"},
      {"-0.0", Kind::Float, "-0"},
      {"0.1", Kind::Float, "0.1"},
      {"1E2", Kind::Float, "100"},
      {"1e+2", Kind::Float, "100"},
      {"2.5e-3", Kind::Float, "0.0025"},
      {"1e400", Kind::NumberText, "1e400"},
      {"-1.5E999", Kind::NumberText, "-1.5E999"},
      {"1e-400", Kind::Float, "0"},
      {"0.30000000000000004", Kind::Float, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = parse(c.in);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->kind(), c.kind);
    EXPECT_EQ(write(*v), c.out);
  }
  EXPECT_TRUE(std::signbit(parse("-0")->floatValue()));
  EXPECT_EQ(parse("-9223372036854775808")->intValue(), std::numeric_limits<std::int64_t>::min());
}

// Every number text reads to what an independent reading gives: texts with '.', 'e' or 'E'
// are the correctly rounded double (strtod), or the text kept when that is not finite;
// integers are Int when they fit 64 bits, else the digits kept; "-0" is negative zero. The
// cases sit on the edges of the parser's shortcut (15/16/17 significant digits, powers of
// ten 22/23, leading zeros on either side of the point) and of the double range. Each is
// read alone and inside a longer text, since the tokenizer reads numbers near the end of
// its input along a different path than numbers with more input after them.
TEST_F(JsonTest, NumberTextsReadAsAnIndependentReadingDoes) {
  // Space-separated texts, grouped by what they probe.
  const std::string groups[] = {
      // integers in and beyond the 64-bit range; zeros of every shape
      "0 -0 7 -12 9223372036854775807 -9223372036854775808 9223372036854775808 "
      "-9223372036854775809 18446744073709551616 123456789012345678901234567890 "
      "-123456789012345678901234567890 0.0 -0.0 0e0 -0E-0 0.000",
      // short decimals as query vectors carry them, and exponent spellings
      "0.5 -0.6103 0.151188 3.5754032 -0.037347198 10.060831 1E5 1e+5 1.0e+05 2.5e-3 0.1",
      // 15, 16 and 17 significant digits, leading and trailing zeros
      "0.30000000000000004 1.23456789012345 1.234567890123456 1.2345678901234567 "
      "123456789012345.6 9007199254740993.0 9007199254740992.5 "
      "0.000000000000000123456789012345 100000000000000000000000 1.000000000000000 "
      "1.0000000000000000",
      // powers of ten at and past 22, from the exponent, the point or both
      "1e22 1e23 -1e-22 1e-23 123456789012345e22 123456789012345e23 123456789012345e-22 "
      "1.23456789012345e-8 0.0000000000000000000001 0.00000000000000000000001 "
      "0.000000000000000000000000000001e35 9.999999999999999e22 8.5e-23",
      // texts a plain mantissa-times-power-of-ten reading gets wrong in the last bit
      "9902224599373507e-14 -9.902224599373507e1 99.02224599373507 85502427410470409e15 "
      "1.3027925476191541e7 631909530897120e23 6.31909530897120e37 182747518771889e-23 "
      "0.00000000182747518771889 -1.82747518771889e-9",
      // short texts whose exponent letter sits only near the start or only near the end
      "1.00e25 12e4000 1.0000000e400 1e00000000000400 -1.0000000E400",
      // the ends of the double range: overflow, underflow, subnormals
      "1e308 1.7976931348623157e308 1.7976931348623159e308 1e400 -1.5E999 1e-400 4.9e-324 "
      "2.4703282292062328e-324 2.2250738585072011e-308 2.2250738585072014e-308",
  };
  std::vector<std::string> cases = {"1" + std::string(400, '0') + ".5",
                                    "0." + std::string(400, '0') + "1e380"};
  for (const std::string& g : groups) {
    for (std::size_t at = 0; at < g.size();) {
      const std::size_t sp = std::min(g.find(' ', at), g.size());
      cases.push_back(g.substr(at, sp - at));
      at = sp + 1;
    }
  }
  struct Read {
    Kind kind;
    std::uint64_t bits = 0;  // Int: the value; Float: the double's bits
    std::string text;        // NumberText: the kept text
    bool operator==(const Read&) const = default;
  };
  const auto reference = [](const std::string& t) -> Read {
    if (t.find_first_of(".eE") == std::string::npos) {
      if (t == "-0") return {Kind::Float, std::bit_cast<std::uint64_t>(-0.0), ""};
      std::int64_t i = 0;
      const auto r = std::from_chars(t.data(), t.data() + t.size(), i);
      if (r.ec == std::errc() && r.ptr == t.data() + t.size())
        return {Kind::Int, static_cast<std::uint64_t>(i), ""};
      return {Kind::NumberText, 0, t};
    }
    const double d = std::strtod(t.c_str(), nullptr);
    if (!std::isfinite(d)) return {Kind::NumberText, 0, t};
    return {Kind::Float, std::bit_cast<std::uint64_t>(d), ""};
  };
  const auto read = [](const Value& v) -> Read {
    switch (v.kind()) {
      case Kind::Int:
        return {Kind::Int, static_cast<std::uint64_t>(v.intValue()), ""};
      case Kind::Float:
        return {Kind::Float, std::bit_cast<std::uint64_t>(v.floatValue()), ""};
      case Kind::NumberText:
        return {Kind::NumberText, 0, std::string(v.textValue())};
      default:
        return {v.kind(), 0, ""};
    }
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c.substr(0, 40));
    const Read want = reference(c);
    auto alone = parse(c);
    ASSERT_TRUE(alone.has_value());
    EXPECT_EQ(read(*alone), want);
    const std::string inside = "[" + c + ",\"" + std::string(48, 'x') + "\"]";
    auto in_array = parse(inside);
    ASSERT_TRUE(in_array && in_array->isArray());
    EXPECT_EQ(read(in_array->arrayRef()[0]), want);
  }
}

// The tokenizer's own double conversion is not always correctly rounded; every float must
// read back to exactly the value whose shortest text was written.
TEST_F(JsonTest, FloatsParseCorrectlyRounded) {
  std::mt19937_64 rng(20261214);
  for (int i = 0; i < 20000; ++i) {
    double d;
    do {
      const std::uint64_t bits = rng();
      std::memcpy(&d, &bits, sizeof d);
    } while (!std::isfinite(d));
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    const std::string text(buf, r.ptr);
    auto v = parse(text);
    ASSERT_TRUE(v && v->isFloat()) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(v->floatValue()), std::bit_cast<std::uint64_t>(d))
        << text;
    // The positional form written back denotes the same value (integral floats read back
    // as integers or number text, so compare as decimal text).
    const std::string out = write(*v);
    double back = 0;
    ASSERT_EQ(std::from_chars(out.data(), out.data() + out.size(), back).ec, std::errc()) << out;
    ASSERT_EQ(back, d) << text << " -> " << out;
  }
}

// Short decimals (query vectors, scores) take the tokenizer's own reading when it is exact:
// around that boundary (15 and 16 significant digits, powers of ten 22 and 23, leading and
// trailing zeros, both signs, with and without an exponent) every text must still read to
// the correctly rounded double.
TEST_F(JsonTest, ShortDecimalsParseCorrectlyRounded) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 50000; ++i) {
    const int digits = 1 + static_cast<int>(rng() % 18);
    std::string mant;
    for (int k = 0; k < digits; ++k) mant.push_back(static_cast<char>('0' + rng() % 10));
    if (mant[0] == '0') mant[0] = '1';
    const int shift = static_cast<int>(rng() % 60) - 30;  // power of ten of the mantissa's end
    std::string text = rng() % 2 ? "-" : "";
    switch (rng() % 3) {
      case 0:  // scientific: digits before and after the point, then an exponent
        text += mant.substr(0, 1) + "." + mant.substr(1) + "e" + std::to_string(shift + digits - 1);
        if (digits == 1) text.erase(text.find('.'), 1);
        break;
      case 1: {  // positional with a point somewhere (leading zeros below one)
        const int point = static_cast<int>(rng() % 24) - 8;  // digits before the point
        if (point <= 0) {
          text += "0." + std::string(static_cast<size_t>(-point), '0') + mant;
        } else if (point >= digits) {
          text += mant + std::string(static_cast<size_t>(point - digits), '0') + ".0";
        } else {
          text += mant.substr(0, static_cast<size_t>(point)) + "." +
                  mant.substr(static_cast<size_t>(point));
        }
        break;
      }
      default:  // a point and trailing zeros, then a signed exponent
        text += mant.substr(0, 1) + "." + mant.substr(1) + "000E" + (shift < 0 ? "-" : "+") +
                std::to_string(std::abs(shift));
    }
    double want = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), want);
    if (r.ec != std::errc() || !std::isfinite(want)) continue;
    auto v = parse(text);
    ASSERT_TRUE(v && v->isFloat()) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(v->floatValue()), std::bit_cast<std::uint64_t>(want))
        << text;
  }
}

TEST_F(JsonTest, FloatsAreWrittenShortestWithoutExponent) {
  const struct {
    double in;
    std::string out;
  } cases[] = {
      {0.5, "0.5"},
      {2.0, "2"},
      {-2.0, "-2"},
      {-0.0, "-0"},
      {0.0, "0"},
      {1e15, "1000000000000000"},
      {9007199254740992.0, "9007199254740992"},  // 2^53, the last whole number written as one
      {-9007199254740992.0, "-9007199254740992"},
      {9007199254740994.0, "9007199254740994"},
      {1e17, "100000000000000000"},
      {4503599627370495.5, "4503599627370495.5"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {1e21, "1" + std::string(21, '0')},
      {1e-7, "0.0000001"},
      {123456789.125, "123456789.125"},
      {1.7976931348623157e308, "17976931348623157" + std::string(292, '0')},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {std::numeric_limits<double>::quiet_NaN(), "\"nan\""},
      {std::numeric_limits<double>::infinity(), "\"inf\""},
      {-std::numeric_limits<double>::infinity(), "\"-inf\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out.substr(0, 40));
    EXPECT_EQ(write(float_(c.in)), c.out);
  }
}

TEST_F(JsonTest, IntegersCoverTheFullRange) {
  EXPECT_EQ(write(int_(std::numeric_limits<std::int64_t>::max())), "9223372036854775807");
  EXPECT_EQ(write(int_(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(write(int_(9007199254740993)), "9007199254740993");  // beyond 2^53, unquoted
}

// ---- Grammar --------------------------------------------------------------------------

TEST_F(JsonTest, GrammarIsStrict) {
  const struct {
    std::string in;
    bool ok;
  } cases[] = {
      {" \t\r\n[1, 2] \n", true},
      {"[1, 2]x", false},
      {"[1,2,]", false},
      {"{\"a\":1,}", false},
      {"[1 2]", false},
      {"1 2", false},
      {"", false},
      {"   ", false},
      {"/*c*/1", false},
      {"// c\n1", false},
      {"'a'", false},
      {"{a:1}", false},
      {"NaN", false},
      {"Infinity", false},
      {"-Infinity", false},
      {"True", false},
      {"nul", false},
      {"01", false},
      {"1.", false},
      {".5", false},
      {"+1", false},
      {"\"a\tb\"", false},  // raw control byte in a string
      {"\"\\x\"", false},
      {"[\"a\"", false},
      {"\"x\"", true},
      {"true", true},
      {"null", true},
      {"-3", true},
      {"{}", true},
      {"[]", true},
      {"\"a\\u0000b\"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parse(c.in).has_value(), c.ok);
  }
  // Nothing is read past the given length (the input need not be terminated).
  const std::string text = "[1,2]]";
  EXPECT_TRUE(parse(std::string_view(text).substr(0, 5)).has_value());
}

// ---- Strings and UTF-8 ----------------------------------------------------------------

TEST_F(JsonTest, StringsMustBeWellFormedUtf8) {
  const struct {
    std::string in;  // the JSON text
    bool ok;
    std::string bytes;  // the decoded string when ok
  } cases[] = {
      {"\"caf\xC3\xA9\"", true, "caf\xC3\xA9"},
      {"\"\xE2\x82\xAC\"", true, "\xE2\x82\xAC"},
      {"\"\xF0\x9F\x98\x80\"", true, "\xF0\x9F\x98\x80"},
      {"\"\\u00e9\"", true, "\xC3\xA9"},
      {"\"\\u20AC\"", true, "\xE2\x82\xAC"},
      {"\"\\ud83d\\ude00\"", true, "\xF0\x9F\x98\x80"},
      {"\"\\u0000\"", true, std::string(1, '\0')},
      {"\"\xC3\"", false, ""},              // truncated sequence
      {"\"\xC0\xAF\"", false, ""},          // overlong
      {"\"\xE0\x80\xAF\"", false, ""},      // overlong
      {"\"\xED\xA0\x80\"", false, ""},      // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", false, ""},  // above U+10FFFF
      {"\"\xFF\"", false, ""},
      {"\"\x80\"", false, ""},            // lone continuation byte
      {"\"\\ud83d\"", false, ""},         // high surrogate at the end
      {"\"\\ud83dx\"", false, ""},        // high surrogate before a plain character
      {"\"\\ud83d\\u0041\"", false, ""},  // high surrogate before a non-surrogate escape
      {"\"\\ude00\"", false, ""},         // lone low surrogate
      {"{\"\\ude00\":1}", false, ""},     // the same in a key
      {"{\"\xFF\":1}", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = parse(c.in);
    ASSERT_EQ(v.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(asStr(*v), c.bytes);
    }
  }
}

TEST_F(JsonTest, UnescapedTextRefersToTheInputAndEscapedTextIsDecoded) {
  const std::string text = R"({"plain":"abc","esc\"k":"a\nb","n":12345678901234567890})";
  auto v = parse(text);
  ASSERT_TRUE(v.has_value());
  auto inside = [&](std::string_view s) {
    return s.data() >= text.data() && s.data() + s.size() <= text.data() + text.size();
  };
  EXPECT_TRUE(inside(*getStr(*v, "plain")));
  EXPECT_TRUE(inside(v->objectRef().begin()->key));
  EXPECT_TRUE(inside(get(*v, "n")->textValue()));
  EXPECT_EQ(*getStr(*v, "esc\"k"), "a\nb");
  EXPECT_FALSE(inside(*getStr(*v, "esc\"k")));
}

TEST_F(JsonTest, WriterEscapesOnlyWhatItMust) {
  // Quote, backslash, tab, 0x01 and a two-byte letter, as a value and as a key.
  const std::string s = "\"\\\t\x01\xC3\xA9";
  const std::string esc = R"(\"\\\t\u0001)"s + "\xC3\xA9";
  EXPECT_EQ(write(str(s)), "\"" + esc + "\"");
  Value o = obj(arena_);
  ASSERT_TRUE(put(o, arena_, s, int_(1)).has_value());
  EXPECT_EQ(write(o), "{\"" + esc + "\":1}");

  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"a/b", "\"a/b\""},
      {"\x7F", "\"\x7F\""},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x1F\x0B", R"("\u001f\u000b")"},
      {std::string(1, '\0'), R"("\u0000")"},
      // Bytes that are not UTF-8 become U+FFFD; the value stays a string.
      {"hi\xFF", "\"hi\xEF\xBF\xBD\""},
      {"\xFF", "\"\xEF\xBF\xBD\""},
      {"\xC3\n\xC3\xA9", "\"\xEF\xBF\xBD\\n\xC3\xA9\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      // Long enough for the block-wise paths, with specials and letters at the edges.
      {std::string(40, 'x') + "\"" + std::string(15, 'y') + "\xE2\x82\xAC",
       "\"" + std::string(40, 'x') + "\\\"" + std::string(15, 'y') + "\xE2\x82\xAC\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(write(str(c.in)), c.out);
  }
  // Keys too: the output is always valid JSON.
  Value k = obj(arena_);
  ASSERT_TRUE(put(k, arena_, "\xFF\"", null()).has_value());
  EXPECT_EQ(write(k), "{\"\xEF\xBF\xBD\\\"\":null}");
}

// The public UTF-8 check and the writer's inline one agree, on short strings and on long
// ones whose bad byte sits inside or after a 16-byte block.
TEST_F(JsonTest, Utf8CheckAgreesWithTheWriter) {
  const std::string pad(20, 'x');
  const struct {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
      {"\xEF\xBF\xBF", true},      // U+FFFF
      {"\xC3", false},
      {"\xC1\xBF", false},
      {"\xE0\x9F\xBF", false},
      {"\xED\xBF\xBF", false},
      {"\xF0\x8F\xBF\xBF", false},
      {"\xF4\x90\x80\x80", false},
      {"\xF5\x80\x80\x80", false},
      {"\xE2\x82", false},
      {pad + "\xE2\x82\xAC" + pad, true},
      {pad + "\xE2\x82" + pad, false},
      {pad + pad + "\xFF", false},
      {"\xFF" + pad + pad, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(validUtf8(c.bytes), c.valid);
    const std::string text = write(str(c.bytes));
    EXPECT_EQ(text.find("\xEF\xBF\xBD") == std::string::npos, c.valid);
    EXPECT_TRUE(validUtf8(text)) << text;
  }
}

// Long strings mixing every class of byte survive a write and a parse unchanged, and an
// invalid byte anywhere becomes U+FFFD while the rest of the string is kept.
TEST_F(JsonTest, LongStringsRoundTrip) {
  std::mt19937 rng(7);
  const std::string pieces[] = {"a",
                                "Z",
                                " ",
                                "\"",
                                "\\",
                                "\n",
                                "\x01",
                                "/",
                                "\xC3\xA9",
                                "\xE2\x82\xAC",
                                "\xF0\x9F\x98\x80",
                                "\x7F"};
  for (int round = 0; round < 200; ++round) {
    std::string s;
    const int n = static_cast<int>(rng() % 3000);
    for (int i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
    const std::string text = write(str(s));
    auto v = parse(text);
    ASSERT_TRUE(v.has_value());
    ASSERT_EQ(asStr(*v), s);
    if (!s.empty()) {
      std::string bad = s;
      const size_t at = rng() % bad.size();
      // Inserted at a character boundary of s, the byte alone is replaced.
      if ((static_cast<unsigned char>(bad[at]) & 0xC0) == 0x80) continue;
      bad.insert(at, "\xFE");
      auto back = parse(write(str(bad)));
      ASSERT_TRUE(back.has_value());
      std::string want = s;
      want.insert(at, "\xEF\xBF\xBD");
      ASSERT_EQ(asStr(*back), want);
    }
  }
}

// Strings that end right before an unreadable page, at every length up to a few blocks and
// with the special byte at every position: the writer must neither read into the guard
// page nor miss a byte that needs escaping.
TEST_F(JsonTest, WriterReadsNothingPastTheString) {
  const long page = sysconf(_SC_PAGESIZE);
  void* mem = mmap(nullptr, static_cast<std::size_t>(page) * 2, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  char* guard = static_cast<char*>(mem) + page;
  ASSERT_EQ(0, mprotect(guard, static_cast<std::size_t>(page), PROT_NONE));
  for (std::size_t len = 1; len <= 40; ++len) {
    for (std::size_t special = 0; special <= len; ++special) {
      char* s = guard - len;
      std::memset(s, 'a', len);
      std::string expect(len, 'a');
      if (special < len) {
        s[special] = '"';
        expect.replace(special, 1, "\\\"");
      }
      const std::string_view text(s, len);
      ASSERT_EQ(write(str(text)), "\"" + expect + "\"") << len << " " << special;
      Value o = obj(arena_);
      ASSERT_TRUE(put(o, arena_, text, null()).has_value());
      ASSERT_EQ(write(o), "{\"" + expect + "\":null}") << len << " " << special;
    }
  }
  munmap(mem, static_cast<std::size_t>(page) * 2);

  // An empty text may carry no storage at all (a default string_view): the writer must not
  // touch its pointer, as a value or as a key.
  EXPECT_EQ(write(str(std::string_view{})), "\"\"");
  Value o = obj(arena_);
  ASSERT_TRUE(put(o, arena_, std::string_view{}, str(std::string_view{})).has_value());
  EXPECT_EQ(write(o), "{\"\":\"\"}");
}

// ---- Objects and duplicates -----------------------------------------------------------

TEST_F(JsonTest, DuplicateKeysAreRefused) {
  const std::string cases[] = {
      R"({"a":1,"a":2})",
      R"({"a":1,"b":2,"a":1})",
      R"({"a":1,"\u0061":2})",  // equal once decoded
      R"([{"x":{"k":1,"k":1}}])",
  };
  for (const auto& c : cases) EXPECT_FALSE(parse(c).has_value()) << c;
  EXPECT_TRUE(parse(R"({"a":{"a":1},"b":[{"a":2},{"a":3}]})").has_value());
  EXPECT_TRUE(parse(R"({"a":1,"A":2,"a ":3,"":4})").has_value());
}

TEST_F(JsonTest, LargeObjectsRefuseDuplicatesAndFindMembers) {
  auto big = [](int n, const std::string& extra) {
    std::string s = "{";
    for (int i = 0; i < n; ++i) s += "\"key" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    s += extra + "}";
    return s;
  };
  EXPECT_FALSE(parse(big(5000, R"("key17":0)")).has_value());
  EXPECT_FALSE(parse(big(20, R"("key0":0)")).has_value());
  const std::string text = big(5000, R"("last":true)");
  auto v = parse(text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->objectRef().size(), 5001u);
  EXPECT_EQ(asI64(*get(*v, "key4321")), 4321);
  EXPECT_EQ(asBool(*get(*v, "last")), true);
  EXPECT_FALSE(get(*v, "key5000").has_value());
}

TEST_F(JsonTest, PutReplacesInPlaceAndAppendsNewKeys) {
  Value o = obj(arena_);
  ASSERT_TRUE(put(o, arena_, "a", int_(1)).has_value());
  ASSERT_TRUE(put(o, arena_, "b", int_(2)).has_value());
  ASSERT_TRUE(put(o, arena_, "a", int_(3)).has_value());
  EXPECT_EQ(write(o), R"({"a":3,"b":2})");
  EXPECT_EQ(put(int_(1), arena_, "a", int_(1)).error(), Err::NotAnObject);

  // The same behaviour once the object is large enough to keep a hash index, and after
  // removals renumber the members.
  Value big = obj(arena_);
  std::vector<std::string> keys;
  for (int i = 0; i < 100; ++i) keys.push_back("k" + std::to_string(i));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(put(big, arena_, keys[i], int_(i)).has_value());
  ASSERT_TRUE(put(big, arena_, "k0", str("first")).has_value());
  ASSERT_TRUE(put(big, arena_, "k99", str("last")).has_value());
  Object& bo = big.objectRef();
  EXPECT_EQ(bo.size(), 100u);
  EXPECT_EQ(bo.begin()->key, "k0");
  EXPECT_EQ(getStr(big, "k0"), "first");
  EXPECT_EQ((bo.end() - 1)->key, "k99");
  EXPECT_TRUE(bo.erase("k50"));
  EXPECT_FALSE(bo.erase("k50"));
  EXPECT_FALSE(get(big, "k50").has_value());
  EXPECT_EQ(asI64(*get(big, "k51")), 51);
  ASSERT_TRUE(put(big, arena_, "k51", int_(-1)).has_value());
  EXPECT_EQ(bo.size(), 99u);
  EXPECT_EQ(bo.begin()[50].key, "k51");
  EXPECT_EQ(asI64(bo.begin()[50].value), -1);
}

TEST_F(JsonTest, ObjectsTellWhetherAKeyHoldsADot) {
  // Parsed objects, small and hash-indexed, and objects built member by member.
  auto v = parse(R"({"plain":{"a":1},"dotted":{"a":1,"log.level":2},"deep":[{"x.y":1}]})");
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(v->objectRef().hasDottedKey());
  EXPECT_FALSE(get(*v, "plain")->objectRef().hasDottedKey());
  EXPECT_TRUE(get(*v, "dotted")->objectRef().hasDottedKey());
  EXPECT_TRUE(get(*v, "deep")->arrayRef()[0].objectRef().hasDottedKey());
  std::string big = "{";
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  auto plain = parse(big + "\"last\":0}");
  auto dotted = parse(big + "\"la.st\":0}");
  ASSERT_TRUE(plain && dotted);
  EXPECT_FALSE(plain->objectRef().hasDottedKey());
  EXPECT_TRUE(dotted->objectRef().hasDottedKey());

  Value o = obj(arena_);
  o.objectRef().set("a", int_(1));
  o.objectRef().appendUnique("b", int_(2));
  EXPECT_FALSE(o.objectRef().hasDottedKey());
  o.objectRef().set("c.d", int_(3));
  EXPECT_TRUE(o.objectRef().hasDottedKey());
  Value p = obj(arena_);
  p.objectRef().appendUnique(".", int_(1));
  EXPECT_TRUE(p.objectRef().hasDottedKey());
}

// ---- Readers and builders -------------------------------------------------------------

TEST_F(JsonTest, ReadersAreTotalAndStrictAboutKinds) {
  auto v = parse(R"({"i":3,"f":3.0,"s":"true","b":false,"n":null,"t":99999999999999999999})");
  ASSERT_TRUE(v.has_value());
  const Value i = *get(*v, "i"), f = *get(*v, "f"), s = *get(*v, "s"), b = *get(*v, "b"),
              t = *get(*v, "t");
  EXPECT_EQ(asI64(i), 3);
  EXPECT_FALSE(asI64(f).has_value());
  EXPECT_FALSE(asI64(t).has_value());
  EXPECT_EQ(asF64(i), 3.0);
  EXPECT_EQ(asF64(f), 3.0);
  EXPECT_FALSE(asF64(t).has_value());
  EXPECT_FALSE(asF64(s).has_value());
  EXPECT_EQ(asBool(b), false);
  EXPECT_FALSE(asBool(s).has_value());
  EXPECT_FALSE(asBool(i).has_value());
  EXPECT_EQ(asStr(s), "true");
  EXPECT_FALSE(asStr(i).has_value());
  EXPECT_EQ(getStr(*v, "s"), "true");
  EXPECT_FALSE(getStr(*v, "i").has_value());
  EXPECT_FALSE(getStr(*v, "missing").has_value());
  EXPECT_TRUE(get(*v, "n").has_value());
  EXPECT_FALSE(get(i, "i").has_value());
  EXPECT_FALSE(getStr(s, "s").has_value());
}

TEST_F(JsonTest, ValueToStringAndRawJson) {
  const std::string_view abc = "abc";
  auto t = valueToString(arena_, str(abc));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, "abc");
  EXPECT_EQ(t->data(), abc.data());  // not copied, not quoted

  Value a = arr(arena_);
  a.arrayRef().push_back(int_(1));
  a.arrayRef().push_back(str("x"));
  EXPECT_EQ(*valueToString(arena_, a), R"([1,"x"])");

  Value hit = obj(arena_);
  ASSERT_TRUE(put(hit, arena_, "_source", rawJson(R"({"k":[1,2]})")).has_value());
  EXPECT_EQ(write(hit), R"({"_source":{"k":[1,2]}})");
}

TEST_F(JsonTest, DocumentsRoundTripUnchanged) {
  const std::string docs[] = {
      R"({"b":1,"a":[true,false,null],"c":{"z":"x","y":{}},"d":[],"e":-12.5})",
      R"([1,-1,0.5,1000000,"\"quoted\"","tab\there","\u001f",{"nested":[[[]]]}])",
      "{\"name\":\"Z\xC3\xBCrich \xE2\x82\xAC\",\"big\":12345678901234567890123}",
      R"("just a string")",
      R"(-9223372036854775808)",
      R"({"":""})",
  };
  for (const auto& d : docs) EXPECT_EQ(roundTrip(d), d);
  // Whitespace goes and escapes are normalised.
  EXPECT_EQ(roundTrip("{ \"a\" : [ 1 , 2 ] , \"b\" : \"\\/\\u00e9\\u001F\" }"),
            "{\"a\":[1,2],\"b\":\"/\xC3\xA9\\u001f\"}");
}

// ---- Depth and stack use --------------------------------------------------------------

TEST_F(JsonTest, NestingIsBoundedAndSafeOnAConnectionStack) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto nestedObj = [](std::size_t depth) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += "{\"a\":";
    s += "1";
    s += std::string(depth, '}');
    return s;
  };
  bool at_limit = false, arr_over = true, obj_at = false, obj_over = true, huge = true;
  std::string written;
  runOnSmallStack([&] {
    std::pmr::monotonic_buffer_resource mr;
    auto v = jsonutil::parse(mr, nested(kMaxDepth));
    at_limit = v.has_value();
    if (v) written = std::string(*stringify(mr, *v));
    arr_over = jsonutil::parse(mr, nested(kMaxDepth + 1)).has_value();
    obj_at = jsonutil::parse(mr, nestedObj(kMaxDepth)).has_value();
    obj_over = jsonutil::parse(mr, nestedObj(kMaxDepth + 1)).has_value();
    huge = jsonutil::parse(mr, std::string(1 << 20, '[')).has_value();
  });
  EXPECT_TRUE(at_limit);
  EXPECT_EQ(written, nested(kMaxDepth));
  EXPECT_FALSE(arr_over);
  EXPECT_TRUE(obj_at);
  EXPECT_FALSE(obj_over);
  EXPECT_FALSE(huge);
}

// A refusal names the bound exactly when the parser refused for depth: the count of open
// brackets agrees with the parser at the bound, and brackets inside strings do not count.
TEST_F(JsonTest, TooDeepTellsTheNestingBoundApartFromOtherFaults) {
  const auto nested = [](std::size_t depth, std::string_view inner = "") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
  };
  struct Case {
    std::string text;
    bool deep;
  };
  const Case cases[] = {
      {nested(kMaxDepth), false},
      {nested(kMaxDepth + 1), true},
      {"{\"a\":" + nested(kMaxDepth - 1) + "}", false},
      {"{\"a\":" + nested(kMaxDepth) + "}", true},
      {nested(kMaxDepth + 1) + "trailing junk", true},
      {nested(10, "\"" + std::string(2000, '[') + "\""), false},
      {nested(10, "\"\\\"" + std::string(2000, '{') + "\""), false},
      {"[" + std::string(2000, ']'), false},
      {"{\"a\":", false},
  };
  for (const auto& c : cases) {
    std::pmr::monotonic_buffer_resource mr;
    EXPECT_EQ(nestsTooDeep(c.text), c.deep) << c.text.substr(0, 40);
    if (c.deep) {
      EXPECT_FALSE(jsonutil::parse(mr, c.text).has_value());
    }
    EXPECT_EQ(notParsedReason(c.text, "bad json"), c.deep ? kTooDeepReason : "bad json");
  }
}

TEST_F(JsonTest, WriterHandlesBuiltTreesOfAnyDepth) {
  constexpr std::size_t kDepth = 200000;
  std::string out;
  runOnSmallStack([&] {
    std::pmr::monotonic_buffer_resource mr;
    Value root = arr(mr);
    Value cur = root;
    for (std::size_t i = 1; i < kDepth; ++i) {
      Value next = (i % 2) ? obj(mr) : arr(mr);
      if (cur.isArray()) {
        cur.arrayRef().push_back(next);
      } else {
        cur.objectRef().set("k", next);
      }
      cur = next;
    }
    out = std::string(*stringify(mr, root));
  });
  // Arrays "[...]" and objects {"k":...}, the innermost object empty.
  ASSERT_EQ(out.size(), kDepth / 2 * 2 + (kDepth / 2 - 1) * 6 + 2);
  EXPECT_EQ(out.substr(0, 7), "[{\"k\":[");
}

// Text of a size known in advance takes one allocation when reserved, and a part known only
// at the end goes into room left for it: the answer of a large request is never copied.
TEST(JsonWriterTest, ReservedRoomTakesOneAllocationAndOverwriteFillsAGap) {
  mem_budget::LimitAllocator counting(mem_budget::processAllocator(), 0);
  {
    Writer w(counting);
    w.raw("        ");  // room for a head
    w.reserve(800);
    const std::size_t reserved = counting.used();
    EXPECT_GE(reserved, 808u);
    for (int i = 0; i < 100; ++i) w.raw(R"({"a":1},)");  // 800 bytes
    EXPECT_EQ(counting.used(), reserved) << "no growth within the reserved room";
    w.overwrite(5, "[[[");
    EXPECT_EQ(w.view().substr(0, 12), R"(     [[[{"a")");
    EXPECT_EQ(w.view().size(), 808u);
  }
}

// ---- Running out of memory ------------------------------------------------------------

// Requests build their trees in an arena over the request budget; running out of it throws
// std::bad_alloc from the parser (never "bad json") or is OutOfMemory from the writer, never a
// crash or a half-written answer.
TEST(JsonMemoryTest, ExhaustedBudgetThrowsOrGivesOutOfMemory) {
  std::string doc = "[";
  for (int i = 0; i < 2000; ++i) doc += R"({"k":"v\n","n":[1,2,3]},)";
  doc += "null]";
  auto budgeted = [](std::size_t limit) {
    auto budget =
        std::make_unique<mem_budget::LimitAllocator>(mem_budget::processAllocator(), limit);
    auto arena = std::make_unique<std::pmr::monotonic_buffer_resource>(64, budget.get());
    return std::make_pair(std::move(budget), std::move(arena));
  };
  {
    auto [budget, arena] = budgeted(16 << 10);
    EXPECT_THROW(static_cast<void>(parse(*arena, doc)), std::bad_alloc);
    EXPECT_TRUE(budget->tripped());
    // The thread's scratch is left clean: the next parse on it works.
    std::pmr::monotonic_buffer_resource fresh;
    EXPECT_TRUE(parse(fresh, R"({"a":[1,{"b":2}]})").has_value());
  }
  std::pmr::monotonic_buffer_resource big;
  auto v = parse(big, doc);
  ASSERT_TRUE(v.has_value());
  {
    auto [budget, arena] = budgeted(16 << 10);
    EXPECT_EQ(stringify(*arena, *v).error(), Err::OutOfMemory);
    EXPECT_EQ(valueToString(*arena, *v).error(), Err::OutOfMemory);
  }
  {
    auto [budget, arena] = budgeted(2048);
    std::vector<std::string> keys;
    for (int i = 0; i < 200; ++i) keys.push_back("k" + std::to_string(i));
    Value o = obj(*arena);
    std::expected<void, Err> r;
    for (int i = 0; i < 200 && r; ++i) r = put(o, *arena, keys[i], int_(i));
    EXPECT_EQ(r.error(), Err::OutOfMemory);
  }
  {
    // The same document fits a budget of some times its size (this one is dense with tiny
    // values, the worst case for the tree's overhead).
    auto [budget, arena] = budgeted(doc.size() * 16);
    EXPECT_TRUE(parse(*arena, doc).has_value());
    EXPECT_FALSE(budget->tripped());
  }
}

// With no memory at all, input that needs none still parses and bad input is still bad;
// input that needs memory throws instead of passing for bad input.
TEST(JsonMemoryTest, ARefusingArenaTellsOutOfMemoryFromBadInput) {
  enum class Want { value, nothing, out_of_memory };
  struct Case {
    std::string_view text;
    Want want;
  };
  const Case cases[] = {
      {"42", Want::value},
      {R"("plain")", Want::value},
      {"", Want::nothing},
      {"nope", Want::nothing},
      {R"({"a":)", Want::nothing},
      {"[1,]", Want::nothing},
      {R"({"a":1)", Want::nothing},
      {"[1,2,3]", Want::out_of_memory},
      {R"({"cluster_uuid":"x","indices":[]})", Want::out_of_memory},
      {R"("esc\n")", Want::out_of_memory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::pmr::monotonic_buffer_resource refusing(std::pmr::null_memory_resource());
    if (c.want == Want::out_of_memory) {
      EXPECT_THROW(static_cast<void>(parse(refusing, c.text)), std::bad_alloc);
    } else {
      EXPECT_EQ(parse(refusing, c.text).has_value(), c.want == Want::value);
    }
  }
}

}  // namespace
}  // namespace kvl::api::jsonutil
