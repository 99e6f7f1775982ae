/*
 * Turns HTTP/1.x request heads into a Head of string views and decodes chunked bodies one byte at
 * a time. parseHead first looks for the empty line with findHeadEnd, then checks the request line
 * and each header line, refusing ambiguous framing or Host forms and storing a fixed set of known
 * headers. headTooLarge runs the same end search over only the first kMaxHeadBytes, so a caller
 * can tell waiting from over-size. ChunkedDecoder::step is the state machine for every byte but
 * payload; the header's feed hands payload runs to the sink and calls step for the rest.
 */
#include "server/httpparse.h"

#include <array>
#include <charconv>

#include "server/self_probe.h"

namespace kvl::server::httpparse {
namespace {

// Order matches the Method enumerators, so an index here and a Method convert into each other by a
// plain cast in parseMethod and methodName.
constexpr std::array<std::string_view, 9> kMethodNames = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};

// Extension and trailer text is skipped, never stored; the bound only keeps a
// client from streaming it forever.
constexpr uint32_t kMaxSideBytes = 16 * 1024;

// ASCII-only folding that ignores locale: 'a' - 'A' is 32, and every byte outside A to Z,
// non-ASCII included, comes back unchanged.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// RFC 9110 token characters, the only ones allowed in a header name.
bool isTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Finds the end of the head: the position just past the first empty line.
std::optional<size_t> findHeadEnd(std::string_view buf) {
  // Each LF is tested for a following LF or CR LF, so mixed line ends like "\r\n\n" also end the
  // head; the result sits just past the second LF.
  for (size_t i = buf.find('\n'); i != std::string_view::npos; i = buf.find('\n', i + 1)) {
    if (i + 1 < buf.size() && buf[i + 1] == '\n') return i + 2;
    if (i + 2 < buf.size() && buf[i + 1] == '\r' && buf[i + 2] == '\n') return i + 3;
  }
  return std::nullopt;
}

}  // namespace

// Exact, case-sensitive match: "get" gives nothing, which parseHead reports as BadMethod.
std::optional<Method> parseMethod(std::string_view name) {
  for (size_t i = 0; i < kMethodNames.size(); ++i)
    if (kMethodNames[i] == name) return static_cast<Method>(i);
  return std::nullopt;
}

std::string_view methodName(Method m) {
  return kMethodNames[static_cast<size_t>(m)];
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool headTooLarge(std::string_view buf) {
  // Example: 16384 bytes arrived and the empty line ends at byte 16390, so the first kMaxHeadBytes
  // hold no end and this is true; with fewer bytes it stays false.
  return buf.size() >= kMaxHeadBytes && !findHeadEnd(buf.substr(0, kMaxHeadBytes));
}

Expectation expectationOf(const Head& h) {
  if (!h.expect) return Expectation::none;
  return equalsIgnoreCase(*h.expect, "100-continue") ? Expectation::continue_
                                                     : Expectation::unknown;
}

bool Head::keepAlive() const {
  // A Connection value is compared whole: HTTP/1.0 with "keep-alive" keeps the connection, and any
  // version with "close" drops it.
  if (connection) return !equalsIgnoreCase(*connection, "close");
  return http11;
}

std::expected<Head, HeadError> parseHead(std::string_view buf) {
  const auto end = findHeadEnd(buf);
  // Incomplete asks the caller to call again with a longer buffer.
  if (!end) return std::unexpected(HeadError::Incomplete);
  Head h;
  h.head_len = *end;
  // Restricting rest to the head guarantees every nextLine finds an LF, so nl is never npos.
  std::string_view rest = buf.substr(0, *end);

  auto nextLine = [&rest]() {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };

  // Request line: METHOD SP target SP HTTP/1.x, single blanks only.
  const std::string_view line = nextLine();
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces are allowed: "GET  / HTTP/1.1" finds a third and is refused, and a line
  // with fewer leaves sp2 at npos.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return std::unexpected(HeadError::BadRequestLine);
  const auto method = parseMethod(line.substr(0, sp1));
  if (!method) return std::unexpected(HeadError::BadMethod);
  h.method = *method;
  h.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (h.target.empty()) return std::unexpected(HeadError::BadRequestLine);
  for (char c : h.target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
      return std::unexpected(HeadError::BadRequestLine);
  const std::string_view version = line.substr(sp2 + 1);
  if (version == "HTTP/1.1") {
    h.http11 = true;
  } else if (version == "HTTP/1.0") {
    h.http11 = false;
  } else {
    return std::unexpected(HeadError::BadVersion);
  }

  bool seen_length = false;
  bool after_host = false;  // the line before was a Host header
  for (;;) {
    const std::string_view hl = nextLine();
    if (hl.empty()) break;
    // A line starting with a blank would be an obsolete continuation line.
    if (hl.front() == ' ' || hl.front() == '\t')
      return std::unexpected(after_host ? HeadError::BadHost : HeadError::BadHeader);
    const size_t colon = hl.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::unexpected(HeadError::BadHeader);
    const std::string_view name = hl.substr(0, colon);
    for (char c : name) {
      if (!isTokenChar(c)) {
        // Trimming lets "Host :" be recognised as Host with a blank before its colon, reported as
        // BadHost.
        return std::unexpected(equalsIgnoreCase(trimBlanks(name), "host") ? HeadError::BadHost
                                                                          : HeadError::BadHeader);
      }
    }
    after_host = equalsIgnoreCase(name, "host");
    const std::string_view value = trimBlanks(hl.substr(colon + 1));
    for (char c : value)
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f)
        return std::unexpected(HeadError::BadHeader);

    // Dispatch on the first letter keeps each line to a few comparisons; other names are checked
    // above but not stored.
    switch (lower(name[0])) {
      case 'a':
        if (equalsIgnoreCase(name, "authorization"))
          h.authorization = value;
        else if (equalsIgnoreCase(name, "api-key"))
          h.api_key = value;
        break;
      case 'c':
        if (equalsIgnoreCase(name, "content-type")) {
          h.content_type = value;
        } else if (equalsIgnoreCase(name, "connection")) {
          h.connection = value;
        } else if (equalsIgnoreCase(name, "content-length")) {
          uint64_t n = 0;
          // from_chars takes no sign, so "+5" fails, "12abc" leaves ptr short of the end, and a
          // value past 64 bits sets ec; all are refused below.
          const auto r = std::from_chars(value.data(), value.data() + value.size(), n);
          // A repeated length is refused even when equal: it is how framing
          // disagreements between intermediaries start.
          if (seen_length || value.empty() || r.ec != std::errc() ||
              r.ptr != value.data() + value.size())
            return std::unexpected(HeadError::BadContentLength);
          seen_length = true;
          h.content_length = n;
        }
        break;
      case 'e':
        if (equalsIgnoreCase(name, "expect")) h.expect = value;
        break;
      case 'h':
        if (equalsIgnoreCase(name, "host")) {
          if (h.host) return std::unexpected(HeadError::RepeatedHost);
          h.host = value;
        }
        break;
      case 'o':
        if (equalsIgnoreCase(name, "origin")) h.origin = value;
        break;
      case 's':
        if (equalsIgnoreCase(name, "sec-fetch-dest"))
          h.page_script = equalsIgnoreCase(value, "empty");
        break;
      case 't':
        if (equalsIgnoreCase(name, "transfer-encoding")) {
          // Only the single coding chunked passes, compared without case; a list such as "gzip,
          // chunked" is refused.
          if (!equalsIgnoreCase(value, "chunked"))
            return std::unexpected(HeadError::BadTransferEncoding);
          h.chunked = true;
        }
        break;
      case 'x':
        if (equalsIgnoreCase(name, "x-algolia-api-key"))
          h.algolia_api_key = value;
        else if (equalsIgnoreCase(name, "x-kvl-cluster"))
          h.cluster_token = value;
        else if (equalsIgnoreCase(name, "x-kvl-routed"))
          h.routed = true;
        else if (equalsIgnoreCase(name, "x-kvl-key"))
          h.relay_key = value;
        else if (equalsIgnoreCase(name, self_probe::kHeader))
          self_probe::note(value);
        break;
      default:
        break;
    }
  }
  // Content-Length: 0 with chunked is refused too, since any valid length engages content_length.
  if (h.chunked && h.content_length) return std::unexpected(HeadError::BadTransferEncoding);
  return h;
}

// Returns false on a framing error. Trace of "5\r\nhello\r\n0\r\n\r\n": Size, SizeLf, Data (five
// bytes in feed), DataCr, DataLf, Size, SizeLf, TrailerStart, FinalLf, Done.
bool ChunkedDecoder::step(char c) {
  switch (state_) {
    case State::Size: {
      const int v = hexValue(c);
      if (v >= 0) {
        // Past UINT64_MAX >> 4 another shift would lose top bits, so 17 significant hex digits
        // fail; leading zeros never trip it.
        if (remaining_ > (UINT64_MAX >> 4)) return false;
        remaining_ = (remaining_ << 4) | static_cast<uint64_t>(v);
        ++digits_;
        return true;
      }
      // A size line must start with a digit; an empty line or ";ext" here is an error.
      if (digits_ == 0) return false;
      if (c == ';' || c == ' ' || c == '\t') {
        state_ = State::Extension;
        side_bytes_ = 0;
        return true;
      }
      if (c == '\r') {
        state_ = State::SizeLf;
        return true;
      }
      return false;
    }
    case State::Extension:
      if (c == '\r') {
        state_ = State::SizeLf;
        return true;
      }
      // Bytes up to the CR are skipped; an LF without CR, or more than kMaxSideBytes bytes, is an
      // error.
      return c != '\n' && ++side_bytes_ <= kMaxSideBytes;
    case State::SizeLf:
      if (c != '\n') return false;
      digits_ = 0;
      // remaining_ now counts down the payload in feed; a zero size starts the trailer section
      // instead.
      state_ = remaining_ == 0 ? State::TrailerStart : State::Data;
      side_bytes_ = 0;
      return true;
    case State::DataCr:
      if (c != '\r') return false;
      state_ = State::DataLf;
      return true;
    case State::DataLf:
      if (c != '\n') return false;
      // remaining_ is 0 here, as feed left it, so the next size accumulates from zero.
      state_ = State::Size;
      return true;
    case State::TrailerStart:
      if (c == '\r') {
        state_ = State::FinalLf;
        return true;
      }
      if (c == '\n') return false;
      state_ = State::Trailer;
      // side_bytes_ is not reset per trailer line, so the bound covers all trailer lines together.
      return ++side_bytes_ <= kMaxSideBytes;
    case State::Trailer:
      if (c == '\r') {
        state_ = State::TrailerLf;
        return true;
      }
      return c != '\n' && ++side_bytes_ <= kMaxSideBytes;
    case State::TrailerLf:
      if (c != '\n') return false;
      state_ = State::TrailerStart;
      return true;
    case State::FinalLf:
      if (c != '\n') return false;
      state_ = State::Done;
      return true;
    case State::Data:
    case State::Done:
      break;
  }
  return false;
}

}  // namespace kvl::server::httpparse
