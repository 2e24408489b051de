/*
 * Binds the broker's listener and opens client streams by forwarding each call to the platform
 * local-socket layer, moving any listener options through.
 */
#include "daemon/transport.h"

namespace qel::transport {

IoResult<platform::LocalListener> bind(std::string_view name) {
  return platform::LocalListener::bind(name);
}

IoResult<platform::LocalListener> bind(std::string_view name, platform::ListenerOptions options) {
  return platform::LocalListener::bind(name, std::move(options));
}

IoResult<platform::Stream> connect(std::string_view name) { return platform::local_connect(name); }

}  // namespace qel::transport
