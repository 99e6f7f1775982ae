// What the HTTP benchmark drivers share: environment sizes, the text corpus rows and their
// words, JSON string quoting and a free loopback port.
//
// Thread-safety: plain functions without shared state.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace kvl::bench {

// The number in environment variable `name`, or `dflt` when it is not set.
inline size_t envSize(const char* name, size_t dflt) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : dflt;
}

// One line of the corpus file: id, source, length and text, tab-separated.
struct Row {
  std::string id, source, text;
  long length = 0;
};

// At most `cap` rows of the corpus file; lines that are not rows (the header) are skipped.
inline std::vector<Row> loadRows(const std::string& path, size_t cap) {
  std::ifstream in(path);
  std::vector<Row> rows;
  std::string line;
  while (rows.size() < cap && std::getline(in, line)) {
    const size_t a = line.find('\t'), b = line.find('\t', a + 1), c = line.find('\t', b + 1);
    if (c == std::string::npos || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
    Row r;
    r.id = line.substr(0, a);
    r.source = line.substr(a + 1, b - a - 1);
    r.length = std::strtol(line.c_str() + b + 1, nullptr, 10);
    r.text = line.substr(c + 1);
    rows.push_back(std::move(r));
  }
  return rows;
}

// The lower-cased alphanumeric words of `t`, in order.
inline std::vector<std::string> words(const std::string& t) {
  std::vector<std::string> out;
  std::string w;
  for (size_t i = 0; i <= t.size(); ++i) {
    const unsigned char ch = i < t.size() ? t[i] : ' ';
    if (std::isalnum(ch)) {
      w.push_back(static_cast<char>(std::tolower(ch)));
    } else if (!w.empty()) {
      out.push_back(std::move(w));
      w.clear();
    }
  }
  return out;
}

// Appends `s` as a JSON string.
inline void jsonText(std::string& out, std::string_view s) {
  out.push_back('"');
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

// A loopback port the kernel reports free at this moment.
inline int freePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

}  // namespace kvl::bench
