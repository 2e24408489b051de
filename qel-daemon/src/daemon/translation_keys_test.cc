#include "daemon/translation_keys.h"

#include <gtest/gtest.h>

namespace qel::translation {
namespace {

std::optional<Bytes> b(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(KeyBytes, Table) {
  const std::optional<Bytes> none;
  struct Row {
    std::string_view name;
    std::optional<Bytes> want;
  } rows[] = {
      {"enter", b("\r")}, {"return", b("\r")}, {"cr", b("\r")}, {"  Enter \t", b("\r")},
      {"newline", b("\n")}, {"LF", b("\n")}, {"tab", b("\t")}, {"esc", b("\x1b")},
      {"Escape", b("\x1b")}, {"backspace", b("\x7f")}, {"bs", b("\x7f")}, {"space", b(" ")},
      {"up", b("\x1b[A")}, {"down", b("\x1b[B")}, {"right", b("\x1b[C")}, {"left", b("\x1b[D")},
      {"home", b("\x1b[H")}, {"end", b("\x1b[F")}, {"pageup", b("\x1b[5~")}, {"PgUp", b("\x1b[5~")},
      {"pagedown", b("\x1b[6~")}, {"pgdn", b("\x1b[6~")}, {"delete", b("\x1b[3~")}, {"del", b("\x1b[3~")},
      {"insert", b("\x1b[2~")}, {"ins", b("\x1b[2~")},
      // Control keys: "ctrl+" or "c-", any case.
      {"CTRL+c", b("\x03")}, {"c-c", b("\x03")}, {"C-A", b("\x01")}, {"ctrl+z", b("\x1a")},
      {"ctrl+[", b("\x1b")}, {"ctrl+space", Bytes{0x00}}, {"ctrl+@", Bytes{0x00}}, {"c-?", b("\x7f")},
      {"ctrl+\\", b("\x1c")}, {"ctrl+]", b("\x1d")}, {"ctrl+^", b("\x1e")}, {"ctrl+_", b("\x1f")},
      {"ctrl+", none}, {"c-", none}, {"ctrl+ab", none}, {"ctrl+1", none}, {"ctrl+ ", none},
      // One character, as given (not lower-cased).
      {"A", b("A")}, {"a", b("a")}, {" x ", b("x")}, {"\xc3\xa9", b("\xc3\xa9")}, {"-", b("-")},
      {"\xe2\x82\xac", b("\xe2\x82\xac")},
      // Everything else: nothing.
      {"f1", none}, {"", none}, {"   ", none}, {"ab", none}, {"enterx", none},
      // Unicode white space is trimmed too (no-break space around "tab").
      {"\xc2\xa0tab\xc2\xa0", b("\t")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::Message() << "name [" << r.name << "]");
    EXPECT_EQ(key_bytes(r.name), r.want);
  }
}

TEST(CtrlByte, Table) {
  struct Row {
    std::string_view rest;
    std::optional<std::uint8_t> want;
  } rows[] = {
      {"a", 0x01}, {"c", 0x03}, {"z", 0x1A}, {"space", 0x00}, {"@", 0x00}, {"?", 0x7F},
      {"[", 0x1B}, {"\\", 0x1C}, {"]", 0x1D}, {"^", 0x1E}, {"_", 0x1F},
      {"", std::nullopt}, {"A", std::nullopt}, {"1", std::nullopt}, {"ab", std::nullopt},
      {"Space", std::nullopt}, {"{", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::Message() << "rest [" << r.rest << "]");
    EXPECT_EQ(ctrl_byte(r.rest), r.want);
  }
}

}  // namespace
}  // namespace qel::translation
