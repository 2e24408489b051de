// The connection-level protocol around frames: the broker's local-socket
// listener and the client connect under a caller's name, and the one-way
// hello a client sends first and the broker checks. Frames themselves are
// daemon/codec.h; the records are daemon/records.h; the socket folder rules
// are platform/local_socket.h.
#pragma once

#include <chrono>
#include <string_view>

#include "daemon/frame.h"
#include "platform/local_socket.h"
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
// The same, with the whole hello frame due by `deadline` (ErrorKind::TimedOut).
[[nodiscard]] IoResult<Hello> recv_hello(const platform::Stream& stream, Role expected,
                                         std::chrono::steady_clock::time_point deadline);
// The checks of recv_hello on a first frame already read (or its read error,
// passed through).
[[nodiscard]] IoResult<Hello> check_hello_frame(IoResult<Envelope> env, Role expected);

// ---- Listener and connect ----

// The broker's listener for `name` with default options.
[[nodiscard]] IoResult<platform::LocalListener> bind(std::string_view name);
// The same with listener options (tests replace the peer uid check).
[[nodiscard]] IoResult<platform::LocalListener> bind(std::string_view name,
                                                     platform::ListenerOptions options);

// A client stream to the listener bound under `name`; fails while there is
// none (the brain retries).
[[nodiscard]] IoResult<platform::Stream> connect(std::string_view name);

}  // namespace qel::transport
