/*
 * Builds the daemon's outgoing envelopes and frames. Most functions hand one record to envelope(),
 * base64-encoding any chunk first. The two append_*_frame functions instead write a complete
 * length-prefixed frame straight into a caller's buffer, through append_b64_frame, which lays out
 * a fixed JSON head, the id, the seq and the base64 text in one pass so that a chunk is encoded
 * only once. msg_test requires those bytes to equal codec::encode_frame of the matching envelope.
 */
#include "daemon/msg.h"

#include <algorithm>

#include <fmt/format.h>

#include "daemon/b64.h"
#include "daemon/codec.h"

namespace qel::msg {

Envelope output_envelope(std::uint64_t session_id, std::uint64_t seq,
                         std::span<const std::byte> chunk) {
  return envelope(OutputEvent{session_id, seq, b64::encode(chunk)});
}

namespace {

// A frame whose payload is an id, a seq and a data_b64 string, in the order
// and spelling of the record tables: `head` runs up to the id's value.
void append_b64_frame(std::string& out, std::string_view head, std::uint64_t id, std::uint64_t seq,
                      std::span<const std::byte> chunk) {
  // 64 bytes is enough: two u64 values of at most 20 digits each, plus the 20 fixed characters
  // around them, come to at most 60.
  char ids[64];
  const auto id_end = fmt::format_to(ids, R"({},"seq":{},"data_b64":")", id, seq);
  const std::size_t ids_len = static_cast<std::size_t>(id_end - ids);
  const std::size_t b64_len = b64::encoded_size(chunk.size());
  // The 3 counts the closing quote and the two braces that close the payload and the envelope; an
  // empty chunk has b64_len 0, so its body is the head plus ids_len plus 3.
  const std::size_t body = head.size() + ids_len + b64_len + 3;  // "}}
  // The limit applies to the body alone, without the length prefix, and is checked before out
  // grows.
  if (body > MAX_FRAME_LEN) fatal(fmt::format("a {}-byte chunk does not fit in a frame", chunk.size()));
  // New bytes go after whatever out already holds, so repeated calls batch several frames into one
  // buffer.
  const std::size_t at = out.size();
  const std::size_t total = at + codec::kLengthBytes + body;
  // Every byte is written below: no zero fill first. The size handed to the
  // callback may be the new capacity (libstdc++ 12), so ours is returned.
  out.resize_and_overwrite(total, [&](char* buf, std::size_t) {
    char* p = buf + at;
    // The cast to u32 relies on the MAX_FRAME_LEN check above.
    codec::put_length(p, static_cast<std::uint32_t>(body));
    p += codec::kLengthBytes;
    p = std::copy(head.begin(), head.end(), p);
    p = std::copy(ids, id_end, p);
    b64::encode_to(p, chunk);
    // p advances by the precomputed b64_len, so encode_to must write exactly
    // encoded_size(chunk.size()) characters, or the closing bytes and the frame length disagree.
    p += b64_len;
    *p++ = '"';
    *p++ = '}';
    *p++ = '}';
    return total;
  });
}

}  // namespace

void append_output_frame(std::string& out, std::uint64_t session_id, std::uint64_t seq,
                         std::span<const std::byte> chunk) {
  // Must match, byte for byte, what the record tables and codec produce for OutputEvent from the
  // opening brace up to the session id's value; renaming or reordering those fields means changing
  // this string too.
  static constexpr std::string_view kHead = R"({"protocol_version":1,"kind":"output","payload":{"session_id":)";
  append_b64_frame(out, kHead, session_id, seq, chunk);
}

Envelope subscribed_envelope(std::uint64_t session_id, const SubscribeOutcome& outcome) {
  return envelope(SubscribedReply{session_id, outcome});
}

Envelope size_envelope(std::uint64_t session_id, std::uint16_t rows, std::uint16_t cols) {
  return envelope(SizeEvent{session_id, rows, cols});
}

Envelope viewer_evicted_envelope(std::uint64_t session_id) {
  return envelope(ViewerEvictedEvent{session_id});
}

Envelope displaced_envelope(std::uint64_t session_id, std::string_view by) {
  return envelope(DisplacedEvent{session_id, std::string(by)});
}

Envelope applied_envelope(std::uint64_t session_id, std::uint64_t op_id, bool applied_now) {
  return envelope(AppliedEvent{session_id, op_id, applied_now});
}

Envelope endpoint_injected_envelope(std::string_view endpoint, bool delivered) {
  return envelope(EndpointInjected{std::string(endpoint), delivered});
}

Envelope error_envelope(std::string message) { return envelope(ErrorEvent{std::move(message)}); }

// remote_addr stays a raw Json value, passed through unchanged into the record.
Envelope net_dialed_envelope(std::uint64_t conn_id, std::string remote_id_hex,
                             std::optional<std::uint64_t> op_id, bool applied_now,
                             Json remote_addr) {
  return envelope(
      NetDialed{conn_id, std::move(remote_id_hex), op_id, applied_now, std::move(remote_addr)});
}

Envelope net_stream_data_envelope(std::uint64_t stream_id, std::uint64_t seq,
                                  std::span<const std::byte> chunk) {
  return envelope(NetStreamData{stream_id, seq, b64::encode(chunk)});
}

void append_net_stream_data_frame(std::string& out, std::uint64_t stream_id, std::uint64_t seq,
                                  std::span<const std::byte> chunk) {
  // Same byte-for-byte rule as kHead above, here against the NetStreamData table, whose field
  // order is stream_id, seq, data_b64.
  static constexpr std::string_view kHead =
      R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":)";
  append_b64_frame(out, kHead, stream_id, seq, chunk);
}

Envelope net_stream_eof_envelope(std::uint64_t stream_id, std::uint64_t next_seq) {
  return envelope(NetStreamEof{stream_id, next_seq});
}

Envelope net_presence_envelope(const NetPresenceEvent& event) { return envelope(event); }

}  // namespace qel::msg
