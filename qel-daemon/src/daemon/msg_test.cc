#include "daemon/msg.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/b64.h"
#include "daemon/codec.h"
#include "daemon/nethost.h"

namespace qel::msg {
namespace {

// The output path's own frame writer must give the codec's bytes exactly.
TEST(OutputFrame, SameBytesAsTheCodec) {
  struct Row {
    const char* name;
    std::uint64_t session_id;
    std::uint64_t seq;
    std::size_t len;
  };
  const Row rows[] = {
      {"one byte", 1, 0, 1},
      {"two bytes", 7, 1, 2},
      {"three bytes", 12, 99, 3},
      {"a full read", 3, 123456, 8192},
      {"odd length", 42, 5, 4097},
      {"largest ids", std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max(), 10},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::byte> chunk(row.len);
    for (std::size_t i = 0; i < row.len; ++i) chunk[i] = static_cast<std::byte>((i * 131 + 7) & 0xff);
    auto want = codec::encode_frame(output_envelope(row.session_id, row.seq, chunk));
    ASSERT_TRUE(want);
    std::string got = "kept";
    append_output_frame(got, row.session_id, row.seq, chunk);
    EXPECT_EQ(got, "kept" + *want);
    // Again into the same, now growing, buffer (a replay batch).
    append_output_frame(got, row.session_id, row.seq, chunk);
    EXPECT_EQ(got, "kept" + *want + *want);
    got.clear();
    append_output_frame(got, row.session_id, row.seq, chunk);
    EXPECT_EQ(got, *want);
  }
}

// A stream chunk's frame, written without the JSON writer, must be the bytes
// the generic envelope encodes to, from an empty chunk to the largest read.
TEST(NetStreamDataFrame, SameBytesAsTheCodec) {
  struct Row {
    const char* name;
    std::uint64_t stream_id;
    std::uint64_t seq;
    std::size_t len;
  };
  const Row rows[] = {
      {"empty", 1, 0, 0},
      {"one byte", 2, 1, 1},
      {"two bytes", 3, 2, 2},
      {"odd length", 42, 5, 4097},
      {"largest read", 9, 77, STREAM_READ_CHUNK},
      {"largest ids", std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max(), 5},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::byte> chunk(row.len);
    for (std::size_t i = 0; i < row.len; ++i) chunk[i] = static_cast<std::byte>((i * 197 + 3) & 0xff);
    auto want = codec::encode_frame(net_stream_data_envelope(row.stream_id, row.seq, chunk));
    ASSERT_TRUE(want);
    std::string got;
    append_net_stream_data_frame(got, row.stream_id, row.seq, chunk);
    EXPECT_EQ(got, *want);
    // And it reads back as the chunk.
    auto env = codec::decode_body(std::string_view(got).substr(codec::kLengthBytes));
    ASSERT_TRUE(env);
    auto rec = record::from_json<NetStreamData>(env->payload);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->stream_id, row.stream_id);
    EXPECT_EQ(rec->seq, row.seq);
    auto bytes = b64::decode(rec->data_b64);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, chunk);
  }
}

}  // namespace
}  // namespace qel::msg
