// Parsing JSON fixtures into an arena that lives as long as the test.
#pragma once

#include <gtest/gtest.h>

#include <memory_resource>
#include <string_view>

#include "api/jsonutil.h"

namespace kvl::test {

class JsonArena {
 public:
  // Parses a copy of `text` (so temporaries are fine); a fixture that does not parse fails
  // the test and gives null.
  api::jsonutil::Value parse(std::string_view text) {
    auto v = api::jsonutil::parse(mr, api::jsonutil::copyText(mr, text));
    EXPECT_TRUE(v.has_value()) << "fixture is not JSON: " << text;
    return v.value_or(api::jsonutil::Value::null());
  }

  std::pmr::monotonic_buffer_resource mr;
};

}  // namespace kvl::test
