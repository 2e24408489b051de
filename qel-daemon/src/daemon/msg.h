// Envelope builders: each turns its record into JSON by the record tables and
// wraps it with Envelope::make under the record's kind. Converting a record
// cannot fail. Records: daemon/records.h, daemon/net_records.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "daemon/frame.h"
#include "daemon/net_records.h"
#include "daemon/record.h"
#include "daemon/records.h"
#include "net/attach.h"

namespace qel::msg {

// The intent of a subscribe that names none.
[[nodiscard]] constexpr AttachIntent default_intent() { return attach::DEFAULT_INTENT; }

// Any record with a KIND (moved from when given an rvalue).
template <class R>
[[nodiscard]] Envelope envelope(R&& rec) {
  return Envelope::make(std::string(std::remove_cvref_t<R>::KIND),
                        record::to_json(std::forward<R>(rec)));
}

// ---- Session replies and events ----

// One chunk of output, base64-encoded straight into the payload's string.
[[nodiscard]] Envelope output_envelope(std::uint64_t session_id, std::uint64_t seq,
                                       std::span<const std::byte> chunk);
// The whole frame of output_envelope (length prefix and body, the bytes
// codec::encode_frame writes for it), appended to `out` without building the
// envelope: the output path's one encoding per chunk.
void append_output_frame(std::string& out, std::uint64_t session_id, std::uint64_t seq,
                         std::span<const std::byte> chunk);
[[nodiscard]] Envelope subscribed_envelope(std::uint64_t session_id,
                                           const SubscribeOutcome& outcome);
[[nodiscard]] Envelope size_envelope(std::uint64_t session_id, std::uint16_t rows,
                                     std::uint16_t cols);
[[nodiscard]] Envelope viewer_evicted_envelope(std::uint64_t session_id);
[[nodiscard]] Envelope displaced_envelope(std::uint64_t session_id, std::string_view by);
[[nodiscard]] Envelope applied_envelope(std::uint64_t session_id, std::uint64_t op_id,
                                        bool applied_now);
[[nodiscard]] Envelope endpoint_injected_envelope(std::string_view endpoint, bool delivered);
// An "error" event with the failure's text.
[[nodiscard]] Envelope error_envelope(std::string message);

// ---- Network replies and events ----

[[nodiscard]] Envelope net_dialed_envelope(std::uint64_t conn_id, std::string remote_id_hex,
                                           std::optional<std::uint64_t> op_id, bool applied_now,
                                           Json remote_addr);
[[nodiscard]] Envelope net_stream_data_envelope(std::uint64_t stream_id, std::uint64_t seq,
                                                std::span<const std::byte> chunk);
// The whole frame of net_stream_data_envelope, appended to `out` the same
// way append_output_frame writes its own: a stream chunk is encoded once.
void append_net_stream_data_frame(std::string& out, std::uint64_t stream_id, std::uint64_t seq,
                                  std::span<const std::byte> chunk);
[[nodiscard]] Envelope net_stream_eof_envelope(std::uint64_t stream_id, std::uint64_t next_seq);
[[nodiscard]] Envelope net_presence_envelope(const NetPresenceEvent& event);

}  // namespace qel::msg
