#include "platform/host.h"

#include <climits>
#include <unistd.h>

namespace qel::platform {

std::optional<std::string> host_name() {
  // One byte more than the longest name, so the result always ends in a NUL.
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return std::nullopt;
  return std::string(host);
}

}  // namespace qel::platform
