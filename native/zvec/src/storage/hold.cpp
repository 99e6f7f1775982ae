#include "storage/hold.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

namespace zvec::storage {

namespace {
std::mutex g_hook_mu;  // guards g_hook
std::function<void(std::string_view)> g_hook;

// Whether the hold file exists and names the point.
bool heldByFile(const char* path, std::string_view name) {
  std::ifstream f(path);
  if (!f) return false;
  const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return text.find(name) != std::string::npos;
}
}  // namespace

void setHoldHookForTesting(std::function<void(std::string_view)> hook) {
  std::lock_guard g(g_hook_mu);
  g_hook = std::move(hook);
}

void holdPoint(std::string_view name) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard g(g_hook_mu);
    hook = g_hook;
  }
  if (hook) {
    hook(name);
    return;
  }
  static const char* const path = std::getenv("ZVEC_TEST_HOLD_FILE");
  if (path == nullptr || *path == '\0' || !heldByFile(path, name)) return;
  // Tells the test that the work is held here; removed once it goes on.
  const std::string marker = std::string(path) + ".held";
  std::ofstream(marker) << name;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (heldByFile(path, name) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::error_code ec;
  std::filesystem::remove(marker, ec);
}

}  // namespace zvec::storage
