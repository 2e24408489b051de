/*
 * Sends and checks the one-way hello. send_hello writes Hello::make(role) as the payload of a
 * "hello" envelope in one frame. Both recv_hello forms read a single frame and pass it, or its
 * read error, to check_hello_frame, which checks the kind, then the payload, then the version and
 * role.
 */
#include "daemon/transport.h"

#include <fmt/format.h>

#include "daemon/codec.h"
#include "daemon/records.h"

namespace qel::transport {

IoResult<void> send_hello(const platform::Stream& stream, Role role) {
  return codec::write_frame(
      stream, Envelope::make(std::string(kind::HELLO), record::to_json(Hello::make(role))));
}

IoResult<Hello> check_hello_frame(IoResult<Envelope> env, Role expected) {
  // A read error such as end of stream keeps its own kind rather than becoming InvalidData.
  if (!env) return std::unexpected(env.error());
  // The match is case-sensitive, so "Hello" is refused; the envelope's own protocol_version is
  // never compared.
  if (env->kind != kind::HELLO) {
    return io_error(ErrorKind::InvalidData,
                    fmt::format("expected hello frame, got kind {}", env->kind));
  }
  auto hello = record::from_json<Hello>(env->payload);
  if (!hello) return io_error(ErrorKind::InvalidData, hello.error());
  // The tests show the version is checked before the role, so version 0 with the wrong role
  // reports the version.
  if (auto ok = frame::check_hello(*hello, expected); !ok) {
    return io_error(ErrorKind::InvalidData, ok.error().text());
  }
  return *hello;
}

IoResult<Hello> recv_hello(const platform::Stream& stream, Role expected) {
  return check_hello_frame(codec::read_frame(stream), expected);
}

IoResult<Hello> recv_hello(const platform::Stream& stream, Role expected,
                           std::chrono::steady_clock::time_point deadline) {
  return check_hello_frame(codec::read_frame(stream, deadline), expected);
}

}  // namespace qel::transport
