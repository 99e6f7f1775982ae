# Writes a C++ source that holds the console's page and logo as byte arrays.
# cmake -DPAGE=... -DLOGO=... -DOUT=... -P embed.cmake
function(bytes_of file var)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" n)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," arr "${hex}")
  # Line breaks every 32 bytes keep the generated file readable to compilers and people.
  string(REGEX REPLACE "((0x..,){32})" "\\1\n" arr "${arr}")
  set(${var} "${arr}" PARENT_SCOPE)
endfunction()
bytes_of(${PAGE} page_bytes)
bytes_of(${LOGO} logo_bytes)
file(WRITE ${OUT}.tmp "// Generated from src/server/console/ at build time.
#include \"server/routes/console_assets.h\"

namespace kvl::server::routes::consoleassets {
namespace {
const unsigned char kPage[] = {
${page_bytes}};
const unsigned char kLogo[] = {
${logo_bytes}};
}  // namespace
std::string_view page() { return {reinterpret_cast<const char*>(kPage), sizeof kPage}; }
std::string_view logo() { return {reinterpret_cast<const char*>(kLogo), sizeof kLogo}; }
}  // namespace kvl::server::routes::consoleassets
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
