#include "server/config.h"

namespace kvl::server::config {

std::string_view errName(ConfigErr e) {
  switch (e) {
    case ConfigErr::InvalidPort:
      return "InvalidPort";
    case ConfigErr::OutOfMemory:
      return "OutOfMemory";
  }
  return "Unknown";
}

}  // namespace kvl::server::config
