/*
 * Turns a request's date format text into a Format held in the caller's arena, and uses it to
 * write and read instants counted in epoch milliseconds. parse splits the text on "||". formOf
 * maps each alternative to an epoch form or to pattern Pieces, looking built-in names up in
 * kNamed. compile splits a pattern into literal, field and optional-section pieces and fixes how
 * many digits each numeric field reads. print writes through printPieces, which turns the instant
 * into a civil date and time at the zone's offset and walks the pieces; read tries the forms in
 * order, with readPieces filling a Fields record and resolve checking it and turning it into
 * milliseconds.
 */
#include "search/datefmt.h"

#include <algorithm>
#include <array>
#include <new>
#include <string>

#include <fmt/format.h>

#include "api/decimal.h"
#include "index/docvalues.h"

namespace kvl::search::datefmt {

namespace {

using Mr = std::pmr::memory_resource;
using index::docvalues::CivilDate;
using index::docvalues::daysFromCivil;
template <class T>
using List = std::pmr::vector<T>;

constexpr std::int64_t kDayMs = 86'400'000;

// Rounds toward negative infinity, where C++ division truncates toward zero: floorDiv(-1, 1000)
// has q = 0 and a nonzero remainder whose signs differ, so it returns -1; floorDiv(1999, 1000)
// returns 1.
constexpr std::int64_t floorDiv(std::int64_t a, std::int64_t b) noexcept {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Copies the bytes into the arena so the view outlives the temporary string it came from; an empty
// text returns an empty view and allocates nothing.
std::string_view copy(Mr& mr, std::string_view s) {
  if (s.empty()) return {};
  std::pmr::polymorphic_allocator<char> alloc(&mr);
  char* p = alloc.allocate(s.size());
  std::ranges::copy(s, p);
  return {p, s.size()};
}

// Copy-constructs the vector's elements into arena storage; the arena owns it and nothing here
// deallocates it, so Form and Format spans can point into it after the pmr vector is gone.
template <class T>
std::span<const T> copySpan(Mr& mr, const List<T>& v) {
  if (v.empty()) return {};
  std::pmr::polymorphic_allocator<T> alloc(&mr);
  T* p = alloc.allocate(v.size());
  std::ranges::uninitialized_copy(v, std::span<T>(p, v.size()));
  return {p, v.size()};
}

// ---- the built-in formats -------------------------------------------------------------------

// What a built-in name writes, and what it reads when that is more (empty: what it writes).
struct Named {
  // name is what a request sends, without any "strict_" prefix; print is the pattern that writes,
  // and read, when not empty, is the wider pattern that reads.
  std::string_view name, print, read;
};

// The optional-time family reads a year alone, a month, a day, and then a time cut after any
// unit, with any fraction and any offset; it writes a whole instant.
constexpr std::string_view kOptionalTimePrint = "yyyy-MM-dd'T'HH:mm:ss.SSSXXX";
// Each bracket nests the next unit, so "2024", "2024-01", "2024-01-07T03" and
// "2024-01-07T03:00:00.5+02:00" all read whole; the single S takes its digit range from the
// built-in widths.
constexpr std::string_view kOptionalTimeRead = "yyyy[-MM[-dd['T'HH[:mm[:ss[.S]]][XXX]]]]";

constexpr Named kNamed[] = {
    {"date_optional_time", kOptionalTimePrint, kOptionalTimeRead},
    {"date_optional_time_nanos", kOptionalTimePrint, kOptionalTimeRead},
    {"iso8601", kOptionalTimePrint, kOptionalTimeRead},
    {"basic_date", "yyyyMMdd", {}},
    {"basic_date_time", "yyyyMMdd'T'HHmmss.SSSXX", {}},
    {"basic_date_time_no_millis", "yyyyMMdd'T'HHmmssXX", {}},
    {"basic_ordinal_date", "yyyyDDD", {}},
    {"basic_ordinal_date_time", "yyyyDDD'T'HHmmss.SSSXX", {}},
    {"basic_ordinal_date_time_no_millis", "yyyyDDD'T'HHmmssXX", {}},
    {"basic_time", "HHmmss.SSSXX", {}},
    {"basic_time_no_millis", "HHmmssXX", {}},
    {"basic_t_time", "'T'HHmmss.SSSXX", {}},
    {"basic_t_time_no_millis", "'T'HHmmssXX", {}},
    {"basic_week_date", "YYYY'W'wwe", {}},
    {"basic_week_date_time", "YYYY'W'wwe'T'HHmmss.SSSXX", {}},
    {"basic_week_date_time_no_millis", "YYYY'W'wwe'T'HHmmssXX", {}},
    {"date", "yyyy-MM-dd", {}},
    {"date_hour", "yyyy-MM-dd'T'HH", {}},
    {"date_hour_minute", "yyyy-MM-dd'T'HH:mm", {}},
    {"date_hour_minute_second", "yyyy-MM-dd'T'HH:mm:ss", {}},
    {"date_hour_minute_second_fraction", "yyyy-MM-dd'T'HH:mm:ss.SSS", {}},
    {"date_hour_minute_second_millis", "yyyy-MM-dd'T'HH:mm:ss.SSS", {}},
    {"date_time", "yyyy-MM-dd'T'HH:mm:ss.SSSXXX", {}},
    {"date_time_no_millis", "yyyy-MM-dd'T'HH:mm:ssXXX", {}},
    {"hour", "HH", {}},
    {"hour_minute", "HH:mm", {}},
    {"hour_minute_second", "HH:mm:ss", {}},
    {"hour_minute_second_fraction", "HH:mm:ss.SSS", {}},
    {"hour_minute_second_millis", "HH:mm:ss.SSS", {}},
    {"ordinal_date", "yyyy-DDD", {}},
    {"ordinal_date_time", "yyyy-DDD'T'HH:mm:ss.SSSXXX", {}},
    {"ordinal_date_time_no_millis", "yyyy-DDD'T'HH:mm:ssXXX", {}},
    {"time", "HH:mm:ss.SSSXXX", {}},
    {"time_no_millis", "HH:mm:ssXXX", {}},
    {"t_time", "'T'HH:mm:ss.SSSXXX", {}},
    {"t_time_no_millis", "'T'HH:mm:ssXXX", {}},
    {"week_date", "YYYY-'W'ww-e", {}},
    {"week_date_time", "YYYY-'W'ww-e'T'HH:mm:ss.SSSXXX", {}},
    {"week_date_time_no_millis", "YYYY-'W'ww-e'T'HH:mm:ssXXX", {}},
    {"weekyear", "YYYY", {}},
    {"weekyear_week", "YYYY-'W'ww", {}},
    {"weekyear_week_day", "YYYY-'W'ww-e", {}},
    {"year", "yyyy", {}},
    {"year_month", "yyyy-MM", {}},
    {"year_month_day", "yyyy-MM-dd", {}},
};

// Linear scan with an exact, case-sensitive comparison; nullptr sends formOf on to compile the
// text as a pattern.
const Named* namedFormat(std::string_view name) noexcept {
  for (const Named& n : kNamed)
    if (n.name == name) return &n;
  return nullptr;
}

// ---- patterns -------------------------------------------------------------------------------

// Pattern letters: years (y, u; Y the ISO week-based year), months (M, L), days of the month
// and of the year (d, D), ISO weeks and week days (w, e; E by name), hours (H, k, h, K), a,
// minutes, seconds and fractions (m, s, S), offsets (Z, X, x) and zone names (z, V).
constexpr std::string_view kLetters = "yuYMLdDwHkhKmsSaEeZXxzV";

// Only ASCII letters can be pattern letters; every other byte outside quotes and brackets becomes
// literal text.
bool isAlpha(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The year letters: runs other than two letters take a sign and up to nine digits when read.
bool isYear(char c) noexcept {
  return c == 'y' || c == 'u' || c == 'Y';
}

// Whether a run of this letter is written and read as digits.
bool numeric(const Piece& p) noexcept {
  // Literal and bracket pieces are never numbers; month and week-day letters are numbers at one or
  // two letters and names at three or more.
  if (p.kind != Piece::Kind::field) return false;
  switch (p.letter) {
    case 'M':
    case 'L':
    case 'e':
      return p.count <= 2;
    case 'a':
    case 'E':
    case 'Z':
    case 'X':
    case 'x':
    case 'z':
    case 'V':
      return false;
    default:
      return true;
  }
}

// error keeps a null data pointer when the pattern is accepted, which is what formOf tests; on
// refusal pieces holds only what was compiled before the fault.
struct Compiled {
  List<Piece> pieces;
  std::string_view error{};  // set when the pattern is refused
};

// How a pattern is read: a built-in format's own widths are lenient (a month of one digit),
// their strict forms exact; a written pattern's widths are those of its letters.
enum class Widths : std::uint8_t { pattern, named, strict };

// Works left to right: quotes become literal pieces, brackets become optional markers with depth
// counted so that every ] closes an open [, a run of one pattern letter becomes one field carrying
// its count, and any other bytes up to the next special character become one literal.
Compiled compile(Mr& mr, std::string_view p, Widths widths) {
  Compiled out{List<Piece>(&mr)};
  int depth = 0;
  for (std::size_t i = 0; i < p.size();) {
    const char c = p[i];
    if (c == '\'') {
      // Quoted text; '' is a quote, also inside quotes.
      std::string lit;
      std::size_t j = i + 1;
      // A quote right after the opening quote is an escaped quote, so "''" writes a single '.
      if (j < p.size() && p[j] == '\'') {
        out.pieces.push_back({.text = "'"});
        i = j + 1;
        continue;
      }
      // Inside quotes a doubled quote adds one quote and the scan goes on: "'o''clock'" gives the
      // literal o'clock.
      for (;; ++j) {
        if (j >= p.size()) return {std::move(out.pieces), "an unclosed quote"};
        if (p[j] == '\'') {
          if (j + 1 < p.size() && p[j + 1] == '\'') {
            lit.push_back('\'');
            ++j;
            continue;
          }
          break;
        }
        lit.push_back(p[j]);
      }
      out.pieces.push_back({.text = copy(mr, lit)});
      i = j + 1;
    } else if (c == '[') {
      ++depth;
      out.pieces.push_back({.kind = Piece::Kind::optional_start});
      ++i;
    } else if (c == ']') {
      if (depth == 0) return {std::move(out.pieces), "a [ ] section closed but not opened"};
      --depth;
      out.pieces.push_back({.kind = Piece::Kind::optional_end});
      ++i;
    } else if (isAlpha(c)) {
      if (kLetters.find(c) == std::string_view::npos) {
        return {std::move(out.pieces), copy(mr, fmt::format("unknown pattern letter [{}]", c))};
      }
      std::size_t j = i;
      while (j < p.size() && p[j] == c) ++j;
      const std::size_t n = j - i;
      // X and x allow one to three letters, VV is the only zone id form, and no run may pass nine
      // letters, so count always fits its byte.
      if ((c == 'X' || c == 'x') && n > 3)
        return {std::move(out.pieces), "too many offset letters"};
      if (c == 'V' && n != 2) return {std::move(out.pieces), "a zone id is written VV"};
      if (n > 9) return {std::move(out.pieces), copy(mr, fmt::format("too many [{}] letters", c))};
      out.pieces.push_back(
          {.kind = Piece::Kind::field, .letter = c, .count = static_cast<std::uint8_t>(n)});
      i = j;
    } else {
      std::size_t j = i;
      while (j < p.size() && p[j] != '\'' && p[j] != '[' && p[j] != ']' && !isAlpha(p[j])) ++j;
      out.pieces.push_back({.text = copy(mr, p.substr(i, j - i))});
      i = j;
    }
  }
  if (depth != 0) return {std::move(out.pieces), "an unclosed [ ] section"};

  // Widths read: numbers written next to each other ("yyyyMMdd") take exactly their letters'
  // digits, so that each one keeps its own.
  for (std::size_t k = 0; k < out.pieces.size(); ++k) {
    Piece& f = out.pieces[k];
    if (!numeric(f)) continue;
    // A neighbour counts only if it is itself numeric: a literal, a bracket marker or a name field
    // between two numbers lets each keep its range.
    const bool adjacent = (k + 1 < out.pieces.size() && numeric(out.pieces[k + 1])) ||
                          (k > 0 && numeric(out.pieces[k - 1]));
    std::uint8_t lo = f.count, hi = f.count;
    if (isYear(f.letter)) {
      // Two-letter years stay exactly two digits; other years read from their own count (from one
      // when lenient or written as a single letter) up to nine.
      if (f.count != 2) {
        lo = widths == Widths::named || f.count == 1 ? 1 : f.count;
        hi = std::max<std::uint8_t>(f.count, 9);
      }
    } else if (f.letter == 'S') {
      // A fraction in a written pattern reads exactly its letters; built-in formats read 1 to 9
      // digits, their strict forms at least min(count, 3).
      if (widths != Widths::pattern) {
        lo = widths == Widths::named ? 1 : std::min<std::uint8_t>(f.count, 3);
        hi = 9;
      }
    } else if (f.count == 1 || widths == Widths::named) {
      lo = 1;
      hi = std::max<std::uint8_t>(f.count, f.letter == 'D' ? 3 : 2);
    }
    if (adjacent)
      lo = hi = std::max<std::uint8_t>(f.count, isYear(f.letter) && f.count != 2 ? 4 : 1);
    f.min_digits = lo;
    f.max_digits = hi;
  }
  return out;
}

// ---- writing --------------------------------------------------------------------------------

constexpr std::string_view kMonths[] = {"January",   "February", "March",    "April",
                                        "May",       "June",     "July",     "August",
                                        "September", "October",  "November", "December"};
constexpr std::string_view kDays[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                      "Friday", "Saturday", "Sunday"};

// Monday 0 .. Sunday 6 of the day `days` since 1970-01-01 (a Thursday).
int weekday(std::int64_t days) noexcept {
  // C++ keeps the dividend's sign in %, so days % 7 lies in -6..6 and adding 7 makes it
  // non-negative; the +3 maps day 0, a Thursday, to 3. Day -1 gives (-1 + 10) % 7 = 2, a
  // Wednesday.
  return static_cast<int>(((days % 7) + 7 + 3) % 7);
}

// The ISO week-based year and week of a day.
std::pair<std::int64_t, int> isoWeek(std::int64_t days) noexcept {
  // An ISO week belongs to the year that holds its Thursday, so moving to that Thursday and
  // counting whole weeks from that year's January 1 gives the week: Friday 2021-01-01 has Thursday
  // 2020-12-31 and is week 53 of 2020.
  const std::int64_t thursday = days - weekday(days) + 3;
  const std::int64_t year = civilFromDays(thursday).year;
  const std::int64_t first = daysFromCivil({.year = year, .month = 1, .day = 1});
  return {year, static_cast<int>((thursday - first) / 7 + 1)};
}

// A negative value gets its sign before the zero padding, so -5 at width 4 writes "-0005"; the
// width is a minimum and longer numbers are written whole.
void pad(std::pmr::string& s, std::int64_t v, int width) {
  if (v < 0) {
    s.push_back('-');
    v = -v;
  }
  fmt::format_to(std::back_inserter(s), "{:0{}}", v, width);
}

// For +5:30 (19800 s) X writes "+0530", xx "+0530", XXX "+05:30", Z to ZZZ "+0530" and ZZZZ
// "+05:30"; at zero any X and ZZZZZ write "Z" while x writes "+00". Seconds of the offset are
// dropped.
void offsetText(std::pmr::string& s, int secs, char letter, int count) {
  if (secs == 0 && (letter == 'X' || (letter == 'Z' && count == 5))) {
    s.push_back('Z');
    return;
  }
  s.push_back(secs < 0 ? '-' : '+');
  const int a = std::abs(secs);
  const int h = a / 3600, m = a / 60 % 60;
  fmt::format_to(std::back_inserter(s), "{:02}", h);
  if ((letter == 'X' || letter == 'x') && count == 1) {
    if (m != 0) fmt::format_to(std::back_inserter(s), "{:02}", m);
    return;
  }
  const bool colon =
      ((letter == 'X' || letter == 'x') && count == 3) || (letter == 'Z' && count >= 4);
  if (colon) s.push_back(':');
  fmt::format_to(std::back_inserter(s), "{:02}", m);
}

// The default: ISO 8601 with milliseconds and an offset ("Z" at UTC).
std::span<const Piece> isoPieces() {
  // Built by hand rather than compiled, so it needs no arena; its digit ranges stay zero because
  // only printPieces uses these pieces.
  static const std::array<Piece, 14> pieces = {{
      {.kind = Piece::Kind::field, .letter = 'y', .count = 4},
      {.text = "-"},
      {.kind = Piece::Kind::field, .letter = 'M', .count = 2},
      {.text = "-"},
      {.kind = Piece::Kind::field, .letter = 'd', .count = 2},
      {.text = "T"},
      {.kind = Piece::Kind::field, .letter = 'H', .count = 2},
      {.text = ":"},
      {.kind = Piece::Kind::field, .letter = 'm', .count = 2},
      {.text = ":"},
      {.kind = Piece::Kind::field, .letter = 's', .count = 2},
      {.text = "."},
      {.kind = Piece::Kind::field, .letter = 'S', .count = 3},
      {.kind = Piece::Kind::field, .letter = 'X', .count = 3},
  }};
  return pieces;
}

std::string_view printPieces(Mr& mr, std::int64_t utc_ms, std::span<const Piece> pieces,
                             const ZoneView* z) {
  // A null zone means UTC. The offset is added to reach wall time, and if that sum would overflow
  // 64 bits the instant is written at UTC instead.
  const int off_secs = z != nullptr ? z->offset_secs : 0;
  std::int64_t local = utc_ms;
  if (__builtin_add_overflow(utc_ms, static_cast<std::int64_t>(off_secs) * 1000, &local))
    local = utc_ms;
  // floorDiv keeps ms_of_day in 0..86399999 before 1970 too: utc_ms = -1 gives days = -1 and
  // ms_of_day 86399999, written 1969-12-31T23:59:59.999.
  const std::int64_t days = floorDiv(local, kDayMs);
  const std::int64_t ms_of_day = local - days * kDayMs;
  const CivilDate date = civilFromDays(days);
  const std::int64_t hour = ms_of_day / 3600000, minute = ms_of_day / 60000 % 60,
                     second = ms_of_day / 1000 % 60, millis = ms_of_day % 1000;
  std::pmr::string s(&mr);
  for (const Piece& p : pieces) {
    if (p.kind == Piece::Kind::literal) {
      s.append(p.text);
      continue;
    }
    // Bracket markers write nothing, so every piece inside an optional section is written.
    if (p.kind != Piece::Kind::field) continue;  // an optional section writes what it holds
    switch (p.letter) {
      case 'y':
      case 'u':
        if (p.count == 2) {
          // Keeps the last two digits non-negative: 1999 writes 99, and so does year -1, since -1
          // % 100 is -1.
          pad(s, ((date.year % 100) + 100) % 100, 2);
        } else {
          pad(s, date.year, p.count);
        }
        break;
      case 'Y': {
        const std::int64_t wy = isoWeek(days).first;
        pad(s, p.count == 2 ? ((wy % 100) + 100) % 100 : wy, p.count);
        break;
      }
      case 'w':
        pad(s, isoWeek(days).second, p.count);
        break;
      case 'e':
        if (p.count <= 2) {
          pad(s, weekday(days) + 1, p.count);
        } else {
          // Three letters give a name's first three letters, four or more the whole name.
          s.append(p.count >= 4 ? kDays[weekday(days)] : kDays[weekday(days)].substr(0, 3));
        }
        break;
      case 'M':
      case 'L':
        if (p.count >= 4) {
          s.append(kMonths[date.month - 1]);
        } else if (p.count == 3) {
          s.append(kMonths[date.month - 1].substr(0, 3));
        } else {
          pad(s, date.month, p.count);
        }
        break;
      case 'd':
        pad(s, date.day, p.count);
        break;
      case 'D':
        pad(s, days - daysFromCivil({.year = date.year, .month = 1, .day = 1}) + 1, p.count);
        break;
      case 'H':
        pad(s, hour, p.count);
        break;
      case 'k':
        // k counts 1..24 with midnight as 24, h counts 1..12, and K counts 0..11.
        pad(s, hour == 0 ? 24 : hour, p.count);
        break;
      case 'h':
        pad(s, hour % 12 == 0 ? 12 : hour % 12, p.count);
        break;
      case 'K':
        pad(s, hour % 12, p.count);
        break;
      case 'm':
        pad(s, minute, p.count);
        break;
      case 's':
        pad(s, second, p.count);
        break;
      // Milliseconds as three digits, cut or padded with zeros to the number of letters: 5 ms
      // writes "005" for SSS, "0" for S and "005000" for SSSSSS.
      case 'S': {
        const std::string digits = fmt::format("{:03}", millis);
        for (int i = 0; i < p.count; ++i)
          s.push_back(i < 3 ? digits[static_cast<std::size_t>(i)] : '0');
        break;
      }
      case 'a':
        s.append(hour < 12 ? "AM" : "PM");
        break;
      case 'E':
        s.append(p.count >= 4 ? kDays[weekday(days)] : kDays[weekday(days)].substr(0, 3));
        break;
      case 'Z':
      case 'X':
      case 'x':
        offsetText(s, off_secs, p.letter, p.count);
        break;
      case 'z':
        // The zone letters fall back to "UTC" when there is no zone or the name is empty.
        s.append(z != nullptr && !z->abbr.empty() ? z->abbr : std::string_view("UTC"));
        break;
      case 'V':
        s.append(z != nullptr && !z->id.empty() ? z->id : std::string_view("UTC"));
        break;
      default:
        break;
    }
  }
  return copy(mr, s);
}

// ---- reading --------------------------------------------------------------------------------

// What the pieces of one form read from a text.
struct Fields {
  // Each optional stays empty until its letter reads, so resolve can tell a missing field from
  // zero; millis starts at 0 because a missing fraction means zero, and an offset that has a value
  // makes the result zoned.
  std::optional<std::int64_t> year, weekyear;
  std::optional<int> month, day, day_of_year, week, week_day, hour, hour12, minute, second;
  std::optional<bool> pm;
  int millis = 0;
  std::optional<int> offset_secs;
};

// An ASCII-only case fold; unequal lengths fail, so a text that substr cut short never matches.
bool equalsFolded(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
           auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return low(x) == low(y);
         });
}

// The index of the first of `names` (whole, or cut to three letters) that starts `text` at
// `pos`, which then moves past it.
std::optional<int> readName(std::string_view text, std::size_t& pos,
                            std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The whole name is tried before its three-letter cut, so "March" moves pos past five
    // characters, not three; the first match in list order wins.
    for (const std::string_view n : {names[i], names[i].substr(0, 3)}) {
      if (equalsFolded(text.substr(pos, n.size()), n)) {
        pos += n.size();
        return static_cast<int>(i);
      }
    }
  }
  return std::nullopt;
}

// "Z", or a sign and hours, then minutes with or without a colon.
std::optional<int> readOffset(std::string_view text, std::size_t& pos) {
  // Worked: "+05:30" gives 19800, "-0800" -28800, "+05" 18000 and "Z" 0. Hours above 18 or minutes
  // above 59 refuse, a colon must be followed by two digits, and pos moves only on success.
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
    return 0;
  }
  if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return std::nullopt;
  const int sign = text[pos] == '-' ? -1 : 1;
  std::size_t i = pos + 1;
  auto two = [&](std::size_t at) -> std::optional<int> {
    if (at + 2 > text.size() || text[at] < '0' || text[at] > '9' || text[at + 1] < '0' ||
        text[at + 1] > '9')
      return std::nullopt;
    return (text[at] - '0') * 10 + (text[at + 1] - '0');
  };
  const auto h = two(i);
  if (!h || *h > 18) return std::nullopt;
  i += 2;
  int m = 0;
  if (i < text.size() && text[i] == ':') {
    const auto mm = two(i + 1);
    if (!mm) return std::nullopt;
    m = *mm;
    i += 3;
  } else if (const auto mm = two(i)) {
    m = *mm;
    i += 2;
  }
  if (m > 59) return std::nullopt;
  pos = i;
  return sign * (*h * 3600 + m * 60);
}

bool readField(const Piece& p, std::string_view text, std::size_t& pos, Fields& f) {
  if (!numeric(p)) {
    switch (p.letter) {
      case 'M':
      case 'L': {
        auto m = readName(text, pos, kMonths);
        if (!m) return false;
        f.month = *m + 1;
        return true;
      }
      case 'E':
      case 'e': {
        auto d = readName(text, pos, kDays);
        if (!d) return false;
        // A day name and a day number in one text must agree; 1 is Monday.
        if (f.week_day && *f.week_day != *d + 1) return false;
        f.week_day = *d + 1;
        return true;
      }
      case 'a':
        if (equalsFolded(text.substr(pos, 2), "AM") || equalsFolded(text.substr(pos, 2), "PM")) {
          // Two characters were just matched as AM or PM in any case, so text[pos] is within the
          // text.
          f.pm = text[pos] == 'P' || text[pos] == 'p';
          pos += 2;
          return true;
        }
        return false;
      case 'Z':
      case 'X':
      case 'x': {
        auto o = readOffset(text, pos);
        if (!o) return false;
        f.offset_secs = *o;
        return true;
      }
      default:
        // Zone names: only UTC's own.
        for (std::string_view n : {"UTC", "GMT", "Z"}) {
          if (text.substr(pos, n.size()) == n) {
            pos += n.size();
            f.offset_secs = 0;
            return true;
          }
        }
        return false;
    }
  }
  bool neg = false;
  // Only years not written with two letters take a sign, so "-0044" read with yyyy gives year -44.
  if (isYear(p.letter) && p.count != 2 && pos < text.size() &&
      (text[pos] == '-' || text[pos] == '+')) {
    neg = text[pos] == '-';
    ++pos;
  }
  std::size_t n = 0;
  std::int64_t v = 0;
  // Reads at most max_digits, stopping at the first non-digit; fewer than min_digits, or no digit
  // at all, refuses.
  while (n < p.max_digits && pos + n < text.size() && text[pos + n] >= '0' &&
         text[pos + n] <= '9') {
    v = v * 10 + (text[pos + n] - '0');
    ++n;
  }
  if (n < std::max<std::uint8_t>(p.min_digits, 1)) return false;
  if (p.letter == 'S') {
    // A fraction of a second: its first three digits are milliseconds.
    int ms = 0;
    // The first three digits, padded with zeros, become milliseconds: "5" gives 500 and "123456"
    // gives 123, yet every digit read is consumed.
    for (std::size_t i = 0; i < 3; ++i) ms = ms * 10 + (i < n ? text[pos + i] - '0' : 0);
    f.millis = ms;
    pos += n;
    return true;
  }
  pos += n;
  if (neg) v = -v;
  // Clamping keeps the cast to int defined for long digit runs; a clamped value is still out of
  // range, so the checks below or in resolve refuse it.
  const int small = static_cast<int>(std::clamp<std::int64_t>(v, -1, 1'000'000));
  switch (p.letter) {
    case 'y':
    case 'u':
      // Two-letter years read 00..99 as 2000..2099.
      f.year = p.count == 2 ? 2000 + v : v;
      return true;
    case 'Y':
      f.weekyear = p.count == 2 ? 2000 + v : v;
      return true;
    case 'M':
    case 'L':
      f.month = small;
      return true;
    case 'd':
      f.day = small;
      return true;
    case 'D':
      f.day_of_year = small;
      return true;
    case 'w':
      f.week = small;
      return true;
    case 'e':
      if (f.week_day && *f.week_day != small) return false;
      f.week_day = small;
      return true;
    case 'H':
      // A field is stored before its range check, but a false return drops the whole read, or the
      // optional section's copy of the Fields.
      f.hour = small;
      return small <= 23;
    case 'k':
      // k reads 24 as midnight; h reads 12 as 0, so that PM adds 12 in resolve.
      f.hour = small == 24 ? 0 : small;
      return small >= 1 && small <= 24;
    case 'h':
      f.hour12 = small % 12;
      return small >= 1 && small <= 12;
    case 'K':
      f.hour12 = small;
      return small <= 11;
    case 'm':
      f.minute = small;
      return small <= 59;
    case 's':
      f.second = small;
      return small <= 59;
    default:
      return false;
  }
}

// Reads `pieces` from `pos` on; an optional section that does not read is skipped whole.
bool readPieces(std::span<const Piece> pieces, std::string_view text, std::size_t& pos, Fields& f) {
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const Piece& p = pieces[k];
    switch (p.kind) {
      case Piece::Kind::literal:
        if (text.substr(pos, p.text.size()) != p.text) return false;
        pos += p.text.size();
        break;
      case Piece::Kind::field:
        if (!readField(p, text, pos, f)) return false;
        break;
      case Piece::Kind::optional_start: {
        // Finds the bracket that closes this one, counting nested brackets; compile's depth check
        // makes every section close.
        std::size_t end = k + 1;
        for (int depth = 1; end < pieces.size(); ++end) {
          if (pieces[end].kind == Piece::Kind::optional_start) ++depth;
          if (pieces[end].kind == Piece::Kind::optional_end && --depth == 0) break;
        }
        // The section reads into copies of pos and the fields and commits only when all of it
        // reads: "2024-01" read by "yyyy[-MM[-dd]]" takes the month, fails the inner section at
        // the end of the text, and still succeeds.
        std::size_t at = pos;
        Fields tried = f;
        if (readPieces(pieces.subspan(k + 1, end - k - 1), text, at, tried)) {
          pos = at;
          f = tried;
        }
        // k jumps to the matching end marker, and the loop's ++k moves past it.
        k = end;
        break;
      }
      case Piece::Kind::optional_end:
        break;
    }
  }
  // Running out of pieces is success even with text left over; readPattern checks that the text
  // was consumed.
  return true;
}

// 365 or 366, as the distance between two January firsts.
std::int64_t daysInYear(std::int64_t y) noexcept {
  return daysFromCivil({.year = y + 1, .month = 1, .day = 1}) -
         daysFromCivil({.year = y, .month = 1, .day = 1});
}

// The instant the fields name: days first (a week date, an ordinal date or a calendar date,
// each checked), then the time, less the offset.
std::optional<Instant> resolve(const Fields& f) {
  // Years within which every date's milliseconds fit in 64 bits.
  constexpr std::int64_t kMaxYear = 292'000'000;
  std::int64_t days = 0;
  // A week date takes the week year, else the calendar year, else 1970; a missing week or week day
  // counts as 1.
  if (f.weekyear || f.week) {
    const std::int64_t y = f.weekyear.value_or(f.year.value_or(1970));
    if (y > kMaxYear || y < -kMaxYear) return std::nullopt;
    const int w = f.week.value_or(1), d = f.week_day.value_or(1);
    if (w < 1 || w > 53 || d < 1 || d > 7) return std::nullopt;
    // January 4 always lies in ISO week 1, so the Monday of its week starts week 1: in 2024
    // January 4 is a Thursday (weekday 3), week 1 starts on January 1, and 2024-W02-3 is January
    // 10.
    const std::int64_t jan4 = daysFromCivil({.year = y, .month = 1, .day = 4});
    days = jan4 - weekday(jan4) + (w - 1) * 7 + (d - 1);
    if (isoWeek(days).first != y) return std::nullopt;  // week 53 of a year of 52
  } else {
    const std::int64_t y = f.year.value_or(1970);
    if (y > kMaxYear || y < -kMaxYear) return std::nullopt;
    // An ordinal date wins over any month and day that also read.
    if (f.day_of_year) {
      if (*f.day_of_year < 1 || *f.day_of_year > daysInYear(y)) return std::nullopt;
      days = daysFromCivil({.year = y, .month = 1, .day = 1}) + *f.day_of_year - 1;
    } else {
      const int m = f.month.value_or(1), d = f.day.value_or(1);
      if (m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
      days = daysFromCivil(
          {.year = y, .month = static_cast<unsigned>(m), .day = static_cast<unsigned>(d)});
      // A day past the end of its month runs on into the next: not a date.
      if (civilFromDays(days).month != static_cast<unsigned>(m)) return std::nullopt;
    }
    // A day name read with a calendar or ordinal date must be that date's own weekday.
    if (f.week_day && *f.week_day != weekday(days) + 1) return std::nullopt;
  }
  int hour = f.hour.value_or(0);
  // The 12-hour clock counts only when no 24-hour field read, and without an AM/PM field it is
  // taken as AM.
  if (!f.hour && f.hour12) hour = *f.hour12 + (f.pm.value_or(false) ? 12 : 0);
  // The offset is subtracted to turn wall time into UTC: "2024-01-07T03:00:00+02:00" gives 3 h
  // less 7200 s, 01:00 UTC.
  const std::int64_t time = hour * 3'600'000LL + f.minute.value_or(0) * 60'000LL +
                            f.second.value_or(0) * 1'000LL + f.millis -
                            f.offset_secs.value_or(0) * 1'000LL;
  std::int64_t ms = 0;
  // Both the day count and the added time are checked for overflow, so an instant past 64 bits of
  // milliseconds reads as nothing.
  if (__builtin_mul_overflow(days, kDayMs, &ms) || __builtin_add_overflow(ms, time, &ms))
    return std::nullopt;
  return Instant{.ms = ms, .zoned = f.offset_secs.has_value()};
}

std::optional<Instant> readPattern(std::span<const Piece> pieces, std::string_view text) {
  Fields f;
  std::size_t pos = 0;
  // Success needs every piece read and the whole text consumed; trailing characters refuse.
  if (!readPieces(pieces, text, pos, f) || pos != text.size()) return std::nullopt;
  return resolve(f);
}

std::optional<Instant> readEpoch(std::string_view text, bool seconds) noexcept {
  const std::size_t dot = text.find('.');
  // epoch_millis accepts no fraction; for both kinds the part before any dot goes to parseI64.
  if (!seconds && dot != std::string_view::npos) return std::nullopt;
  const auto whole = api::decimal::parseI64(text.substr(0, dot));
  if (!whole) return std::nullopt;
  if (!seconds) return Instant{.ms = *whole, .zoned = true};
  std::int64_t ms = 0;
  if (dot != std::string_view::npos) {
    const std::string_view frac = text.substr(dot + 1);
    // One to three digits, scaled to milliseconds: "1.25" gives 1250 ms; a leading minus applies
    // to the fraction too, so "-1.5" gives -1000 - 500 = -1500.
    if (frac.empty() || frac.size() > 3 ||
        !std::ranges::all_of(frac, [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    for (std::size_t i = 0; i < 3; ++i) ms = ms * 10 + (i < frac.size() ? frac[i] - '0' : 0);
    if (text.starts_with('-')) ms = -ms;
  }
  std::int64_t out = 0;
  if (__builtin_mul_overflow(*whole, std::int64_t{1000}, &out) ||
      __builtin_add_overflow(out, ms, &out))
    return std::nullopt;
  return Instant{.ms = out, .zoned = true};
}

// Whether an ISO 8601 text names its offset: anything after the date that is "Z" or a sign.
bool isoZoned(std::string_view text) noexcept {
  // Index 10 is just past "yyyy-MM-dd", so the date's own dashes do not count:
  // "2024-01-07T03:00:00-05:00" is zoned, "2024-01-07" and "2024-01-07T03:00:00" are not.
  return text.size() > 10 && text.substr(10).find_first_of("Zz+-") != std::string_view::npos;
}

// One alternative of a format text.
std::expected<Form, std::string_view> formOf(Mr& mr, std::string_view text) {
  // Epoch names match exactly; "strict_" is stripped only to look up a built-in name, and a text
  // that is not one is compiled whole as a pattern.
  if (text == "epoch_millis") return Form{.kind = Form::Kind::epoch_millis};
  if (text == "epoch_second") return Form{.kind = Form::Kind::epoch_second};
  std::string_view name = text;
  const bool strict = name.starts_with("strict_");
  if (strict) name.remove_prefix(7);
  if (const Named* n = namedFormat(name)) {
    const Widths w = strict ? Widths::strict : Widths::named;
    Compiled print = compile(mr, n->print, w);
    // When the built-in has no separate read pattern, the print pieces are copied once and serve
    // both directions.
    Compiled read = n->read.empty() ? print : compile(mr, n->read, w);
    const auto p = copySpan(mr, print.pieces);
    return Form{.kind = Form::Kind::pattern,
                .print = p,
                .read = n->read.empty() ? p : copySpan(mr, read.pieces)};
  }
  Compiled c = compile(mr, text, Widths::pattern);
  // Only the reason travels up; parse adds the whole format text to it.
  if (c.error.data() != nullptr) return std::unexpected(c.error);
  const auto p = copySpan(mr, c.pieces);
  return Form{.kind = Form::Kind::pattern, .print = p, .read = p};
}

}  // namespace

CivilDate civilFromDays(std::int64_t days) noexcept {
  // Years counted from March, so that the leap day ends the year; 400-year eras.
  const std::int64_t z = days + 719468;
  const std::int64_t era = floorDiv(z, 146097);
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);                    // 0..146096
  // Removing one day per four years, adding one back per century and removing one at the era's
  // last day takes out the leap days, so dividing by 365 gives the year of the era.
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // 0..399
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // 0..365
  const std::uint64_t mp = (5 * doy + 2) / 153;                          // 0..11, from March
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);   // 1..12
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);  // 1..31
  return {.year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0),
          .month = month,
          .day = day};
}

std::expected<const Format*, std::string_view> parse(Mr& mr, std::string_view text) {
  List<Form> forms(&mr);
  for (std::size_t start = 0;;) {
    // Alternatives split at every "||"; an empty one, as in "" or "date||", refuses the whole
    // text.
    const std::size_t bar = text.find("||", start);
    const std::string_view one =
        text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    if (one.empty()) {
      return std::unexpected(copy(mr, fmt::format("Invalid format [{}]: an empty format", text)));
    }
    auto form = formOf(mr, one);
    if (!form) {
      return std::unexpected(copy(mr, fmt::format("Invalid format [{}]: {}", text, form.error())));
    }
    forms.push_back(*form);
    if (bar == std::string_view::npos) break;
    start = bar + 2;
  }
  std::pmr::polymorphic_allocator<Format> alloc(&mr);
  // The Format and every span it holds live in the arena, so the returned pointer lasts as long as
  // the arena.
  return alloc.new_object<Format>(Format{.forms = copySpan(mr, forms), .text = copy(mr, text)});
}

std::string_view print(Mr& mr, std::int64_t utc_ms, const Format* f, const ZoneView* zone) {
  if (f == nullptr) return printPieces(mr, utc_ms, isoPieces(), zone);
  // Only the first form writes; parse never makes a Format without a form.
  const Form& form = f->forms.front();
  switch (form.kind) {
    case Form::Kind::epoch_millis:
      return copy(mr, fmt::format("{}", utc_ms));
    case Form::Kind::epoch_second: {
      // floorDiv keeps ms in 0..999: 1500 writes "1.500" and 2000 writes "2".
      const std::int64_t s = floorDiv(utc_ms, 1000);
      const std::int64_t ms = utc_ms - s * 1000;
      return copy(mr, ms == 0 ? fmt::format("{}", s) : fmt::format("{}.{:03}", s, ms));
    }
    case Form::Kind::pattern:
      break;
  }
  return printPieces(mr, utc_ms, form.print, zone);
}

std::optional<Instant> read(std::string_view text, const Format* f) noexcept {
  if (f == nullptr) {
    // Without a format the docvalues ISO 8601 reader decides, and isoZoned says whether the text
    // named an offset.
    auto ms = index::docvalues::parseIso8601Millis(text);
    if (!ms) return std::nullopt;
    return Instant{.ms = *ms, .zoned = isoZoned(text)};
  }
  // Forms are tried in order and the first that reads the whole text wins: "date||epoch_millis"
  // reads "2024-01-07" as a date, while "1704585600000" fails the date at the missing dash and
  // reads as milliseconds.
  for (const Form& form : f->forms) {
    std::optional<Instant> got;
    switch (form.kind) {
      case Form::Kind::epoch_millis:
      case Form::Kind::epoch_second:
        got = readEpoch(text, form.kind == Form::Kind::epoch_second);
        break;
      case Form::Kind::pattern:
        got = readPattern(form.read, text);
        break;
    }
    if (got) return got;
  }
  return std::nullopt;
}

}  // namespace kvl::search::datefmt
