// server::routes::consoleassets — the console page and its logo, compiled into the binary from
// src/server/console/ at build time.
//
// Thread-safety: constant data. Ownership: static storage for the life of the process.
#pragma once

#include <string_view>

namespace kvl::server::routes::consoleassets {

// The page: one HTML file with an inline style sheet and one inline script.
[[nodiscard]] std::string_view page();
// The logo, a PNG image.
[[nodiscard]] std::string_view logo();

}  // namespace kvl::server::routes::consoleassets
