// server::self_probe — recognising this process from the outside.
//
// A feature that sends requests to a server named by a user (a migration source) must not
// mistake this very process for another one: copying an index into itself would rewrite it
// while reading it. Comparing host texts cannot tell (localhost, 127.0.0.1, a host name, a
// proxy in front), so the caller asks: it takes a fresh random nonce, sends it in the request
// header "X-KVL-Probe" to the address, and afterwards asks whether a listener of this process
// saw that nonce. The header parser of every listener reports the header through note(); the
// answer to the probe itself is unchanged, so nothing is revealed to anyone who sends the
// header, and only nonces taken here (unguessable, 128 random bits) are ever recorded.
//
// Thread-safety: every function may run on any thread; one mutex guards the open nonces.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kvl::server::self_probe {

inline constexpr std::string_view kHeader = "X-KVL-Probe";

// A probe in flight: its nonce is known to note() until the object goes away.
class Probe {
 public:
  // Nothing when no random bytes could be had.
  [[nodiscard]] static std::optional<Probe> open();
  Probe(Probe&& o) noexcept;
  Probe& operator=(Probe&&) = delete;
  Probe(const Probe&) = delete;
  ~Probe();

  // The header line to send: "X-KVL-Probe: <nonce>\r\n".
  [[nodiscard]] std::string headerLine() const;
  // Whether a listener of this process received the nonce.
  [[nodiscard]] bool seen() const;

 private:
  explicit Probe(std::string nonce) : nonce_(std::move(nonce)) {}
  std::string nonce_;
};

// Called by request-head parsing with the value of an "X-KVL-Probe" header.
void note(std::string_view value) noexcept;

}  // namespace kvl::server::self_probe
