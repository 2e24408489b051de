// The connection-level protocol around frames: the one-way hello a client
// sends first and the broker checks. Frames themselves are daemon/codec.h;
// the records are daemon/records.h.
#pragma once

#include "daemon/frame.h"
#include "platform/stream.h"
#include "proto/error.h"

namespace qel::transport {

// ---- Hello ----

// One "hello" frame carrying Hello::make(role).
[[nodiscard]] IoResult<void> send_hello(const platform::Stream& stream, Role role);

// Reads the first frame and checks it: kind exactly "hello", a convertible
// Hello, a supported version and the expected role. Every refusal is invalid
// data; stream failures pass through unchanged.
[[nodiscard]] IoResult<Hello> recv_hello(const platform::Stream& stream, Role expected);

}  // namespace qel::transport
