// What a brain's event reader yields: one variant per reply or event kind the
// brain knows, in the order the reader tests the kinds, plus Other for kinds
// it passes on undecoded. Decoding and the feed checks live in daemon/brain.h.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "daemon/frame.h"
#include "daemon/net_records.h"
#include "daemon/records.h"

namespace qel {

namespace brain {
using Bytes = std::vector<std::uint8_t>;
}  // namespace brain

struct BrainEvent {
  // Output and stream data carry their bytes decoded, not the base64 text.
  struct Output {
    std::uint64_t session_id = 0;
    std::uint64_t seq = 0;
    brain::Bytes data;
    bool operator==(const Output&) const = default;
  };
  struct NetStreamData {
    std::uint64_t stream_id = 0;
    std::uint64_t seq = 0;
    brain::Bytes data;
    bool operator==(const NetStreamData&) const = default;
  };
  using Spawned = qel::Spawned;
  using Exit = qel::ExitEvent;
  using Subscribed = qel::SubscribedReply;
  using Size = qel::SizeEvent;
  using Displaced = qel::DisplacedEvent;
  using ViewerEvicted = qel::ViewerEvictedEvent;
  using Applied = qel::AppliedEvent;
  using NetStatus = qel::NetStatusReply;
  using NetDialed = qel::NetDialed;
  using NetStreamOpened = qel::NetStreamOpened;
  using NetSent = qel::NetSent;
  using NetStreams = qel::NetStreamsReply;
  using Sessions = qel::SessionsReply;
  using PairJoined = qel::PairJoinReply;
  using NetStreamEof = qel::NetStreamEof;
  using NetPresence = qel::NetPresenceEvent;
  using Error = qel::ErrorEvent;
  using Other = qel::Envelope;  // any other kind, the whole envelope undecoded

  // Alternatives in the reader's kind order; Other last.
  using Value = std::variant<Output, Spawned, Exit, Subscribed, Size, Displaced, ViewerEvicted,
                             Applied, NetStatus, NetDialed, NetStreamOpened, NetSent, NetStreams,
                             Sessions, PairJoined, NetStreamData, NetStreamEof, NetPresence, Error,
                             Other>;

  Value value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&value);
  }

  // The wire kind this event came from ("output", ...; Other gives the
  // envelope's own kind).
  std::string_view kind() const;
};

}  // namespace qel
