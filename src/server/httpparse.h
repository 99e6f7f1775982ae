// HTTP/1.x request-head parsing and chunked body decoding for the transports.
//
// The parser is strict on purpose: anything that two HTTP implementations could
// read differently (a folded header line, two Content-Length values, a
// transfer coding other than chunked, both framings at once) is refused, so a
// proxy in front of the server can never be made to see other request
// boundaries than we do.
//
// Thread-safety: parseHead is pure; a ChunkedDecoder belongs to one request.
// Ownership: every view in a Head points into the buffer given to parseHead.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace kvl::server::httpparse {

// The longest request head either transport takes, its final empty line included. A longer
// one is answered 431.
inline constexpr size_t kMaxHeadBytes = 16 * 1024;

enum class Method : uint8_t { GET, HEAD, POST, PUT, DELETE, CONNECT, OPTIONS, TRACE, PATCH };

[[nodiscard]] std::optional<Method> parseMethod(std::string_view name);
[[nodiscard]] std::string_view methodName(Method m);

// The parts of a request head the server acts on. Values are trimmed of blanks
// and tabs; where a header repeats, the last occurrence wins, except Host and
// Content-Length, which must not repeat.
struct Head {
  Method method = Method::GET;
  std::string_view target;
  bool http11 = true;  // false for HTTP/1.0
  std::optional<std::string_view> host;
  std::optional<std::string_view> authorization;
  std::optional<std::string_view> api_key;          // "api-key"
  std::optional<std::string_view> algolia_api_key;  // "x-algolia-api-key"
  std::optional<std::string_view> content_type;
  std::optional<std::string_view> connection;
  std::optional<std::string_view> expect;
  std::optional<std::string_view> cluster_token;  // "X-KVL-Cluster"
  std::optional<std::string_view> origin;         // set by browsers on cross-site requests
  bool page_script = false;  // "Sec-Fetch-Dest: empty": a page's script, not a navigation
  bool routed = false;       // "X-KVL-Routed" present
  std::optional<std::string_view> relay_key;  // "X-KVL-Key": a relayed client's key name
  std::optional<uint64_t> content_length;
  bool chunked = false;
  size_t head_len = 0;  // bytes of the head, final empty line included

  // HTTP/1.1 keeps the connection unless told "close"; HTTP/1.0 closes it
  // unless a Connection header says anything else.
  [[nodiscard]] bool keepAlive() const;
};

enum class HeadError : uint8_t {
  Incomplete,  // no end of head in the bytes yet
  BadRequestLine,
  BadMethod,
  BadVersion,
  BadHeader,
  BadContentLength,
  BadTransferEncoding,
  // More than one Host header: which one names the site is a matter of reading, and the key
  // gate judges by it. Answered 400 rather than dropped.
  RepeatedHost,
  // A Host header folded over two lines, or with a blank before its colon: two readers could
  // take different hosts from it. Answered 400 like a repeated one.
  BadHost,
};

// Parses the head at the start of `buf`. The head ends at the first empty line
// (CR LF or bare LF line ends).
[[nodiscard]] std::expected<Head, HeadError> parseHead(std::string_view buf);

// Whether the head at the start of `buf` is over kMaxHeadBytes: no end of head lies within
// the first kMaxHeadBytes bytes, and that many have arrived (so it cannot end in time).
[[nodiscard]] bool headTooLarge(std::string_view buf);

// What an Expect header asks for: nothing, the interim "100 Continue" (the value compared
// without regard to case, as header values of this kind are), or something we cannot meet.
enum class Expectation : uint8_t { none, continue_, unknown };
[[nodiscard]] Expectation expectationOf(const Head& h);

// Case-insensitive ASCII comparison.
[[nodiscard]] bool equalsIgnoreCase(std::string_view a, std::string_view b);

// Incremental decoder of a chunked body. Feed it the raw bytes as they arrive;
// it hands the payload bytes to a sink and stops exactly after the final empty
// line, so bytes of a pipelined next request stay with the caller.
class ChunkedDecoder {
 public:
  enum class Status : uint8_t { NeedMore, Done, Error };

  struct Step {
    Status status;
    size_t consumed;  // raw bytes of `in` taken
  };

  // Decodes from `in`, calling sink(std::string_view) for payload pieces.
  template <typename Sink>
  Step feed(std::string_view in, Sink&& sink) {
    size_t i = 0;
    while (i < in.size() && state_ != State::Done) {
      if (state_ == State::Data) {
        const size_t take = static_cast<size_t>(
            std::min<uint64_t>(remaining_, static_cast<uint64_t>(in.size() - i)));
        sink(in.substr(i, take));
        i += take;
        remaining_ -= take;
        if (remaining_ == 0) state_ = State::DataCr;
        continue;
      }
      if (!step(in[i++])) return {Status::Error, i};
    }
    return {state_ == State::Done ? Status::Done : Status::NeedMore, i};
  }

  [[nodiscard]] bool done() const { return state_ == State::Done; }

 private:
  enum class State : uint8_t {
    Size,       // hex digits of the chunk size
    Extension,  // ";..." after the size, ignored up to the line end
    SizeLf,     // LF after the size line's CR
    Data,
    DataCr,  // CR LF after the payload
    DataLf,
    TrailerStart,  // start of a trailer line or of the final empty line
    Trailer,       // inside a trailer line
    TrailerLf,     // LF after a trailer line's CR
    FinalLf,       // LF of the final empty line
    Done,
  };
  bool step(char c);

  State state_ = State::Size;
  uint64_t remaining_ = 0;
  uint32_t digits_ = 0;
  uint32_t side_bytes_ = 0;  // extension or trailer bytes seen, bounded
};

}  // namespace kvl::server::httpparse
