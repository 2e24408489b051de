// STAND-IN until the transport module lands.
#pragma once
#include "daemon/codec.h"
namespace qel::transport {
inline IoResult<void> send_hello(const platform::Stream& s, Role role) {
  return codec::write_frame(s, Envelope::make("hello", Json{{"protocol_version", PROTOCOL_VERSION}, {"role", role_wire(role)}}));
}
}  // namespace qel::transport
namespace qel::transport {
inline IoResult<platform::Stream> connect(std::string_view) { return io_error(ErrorKind::NotFound, "stub"); }
}  // namespace qel::transport
