// At-most-once side effects keyed by (scope, op_id). Durable kinds are
// written ahead to an append-only line file and replayed at open, so a
// completed key survives a broker restart; the in-memory kind (pty input)
// lives only as long as the process.
// Owns: the done/pending sets and the journal file. Does not own: the
// effects themselves (the request handlers supply them).
//
// File format ("daemon-effects.log"), one record per line, "\n"-terminated,
// decimal numbers:
//   PENDING <scope> <op_id> <kind-name>   written before a durable effect runs
//   DONE <scope> <op_id>                  written after it completed
// Lines are only appended. On replay, lines apply in file order; unknown tags,
// blank lines and lines whose key does not parse are skipped; a line that is
// not valid UTF-8 makes the open fail, naming the file and the line. Each
// record is one write, so a last line without its "\n" is a torn record (disk
// full, a file-size limit, a crash): it is never read, and open cuts it off.
// A failed append cuts the file back to its length before it, so a torn
// record never becomes a shorter, different one.
#pragma once

#include <compare>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "platform/fs.h"
#include "proto/error.h"

namespace qel {

struct EffectKey {
  std::uint64_t scope = 0;  // session id for input, 0 for network operations
  std::uint64_t op_id = 0;
  auto operator<=>(const EffectKey&) const = default;
};

// A one-byte kind; every kind but Pty is written to the journal file.
class EffectKind {
 public:
  enum Value : std::uint8_t { Pty = 0, Spool = 1, Registry = 2, NetDial = 3, NetSend = 4 };

  constexpr EffectKind(Value v) : v_(v) {}  // NOLINT: implicit, so EffectKind::Pty reads naturally

  constexpr std::uint8_t value() const { return v_; }
  constexpr bool is_durable() const { return v_ != Pty; }
  constexpr std::string_view name() const {
    constexpr std::string_view kNames[] = {"pty", "spool", "registry", "net-dial", "net-send"};
    return kNames[v_];
  }
  constexpr bool operator==(const EffectKind&) const = default;

 private:
  Value v_;
};

enum class EffectOutcome {
  Ran,             // the effect ran in this call (applied_now true)
  AlreadyApplied,  // its key had completed before (applied_now false)
};

class EffectJournal {
 public:
  // Consumed in every case: run at most once, or dropped unrun.
  using Effect = std::move_only_function<IoResult<void>()>;
  using KeySet = std::set<EffectKey>;

  // Creates the parent folder (0700, with any missing ancestors), replays the
  // file, opens it for appending (creating it when missing).
  [[nodiscard]] static IoResult<std::shared_ptr<EffectJournal>> open(const std::filesystem::path& path);

  // Runs `effect` unless `key` has completed before. The journal lock is not
  // held while the effect runs. A call whose key is running in another call
  // waits for that run and answers from its outcome (AlreadyApplied after a
  // success, the same error after a failure) without running its own effect.
  [[nodiscard]] IoResult<EffectOutcome> run_once(EffectKey key, EffectKind kind, Effect effect);

  // The (done, pending) sets the file's whole lines describe; a missing file
  // gives two empty sets.
  [[nodiscard]] static IoResult<std::pair<KeySet, KeySet>> replay(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }
  bool is_done(EffectKey key) const;
  bool is_pending(EffectKey key) const;
  // Calls now waiting for another call's run of their key.
  std::size_t waiting() const;

  EffectJournal(std::filesystem::path path, platform::fs::AppendFile file, KeySet done, KeySet pending,
                std::uint64_t end);

 private:
  // One line and its "\n" in a single write, then forced to disk, under
  // mu_; on failure cuts the file back to end_.
  IoResult<void> append_locked(std::string_view line);

  // One run in progress; finished and error are set under mu_.
  struct Run {
    bool finished = false;
    std::optional<IoError> error;
  };

  const std::filesystem::path path_;
  // mu_ guards done_, pending_, running_, waiting_, file_, end_ and torn_.
  // Held while checking done_ and writing a line, never while an effect runs.
  // Lock order: no other lock is taken under it.
  mutable std::mutex mu_;
  std::condition_variable run_ended_;  // a Run finished
  std::map<EffectKey, std::shared_ptr<Run>> running_;
  std::size_t waiting_ = 0;
  KeySet done_;
  KeySet pending_;
  platform::fs::AppendFile file_;
  std::uint64_t end_ = 0;  // the file's length up to its last whole record
  bool torn_ = false;   // a failed append could not be cut off yet
};

namespace effect {
// Both tokens present and unsigned 64-bit decimal (optional leading '+').
[[nodiscard]] std::optional<EffectKey> parse_key(std::optional<std::string_view> scope,
                                                 std::optional<std::string_view> op_id);
}  // namespace effect

namespace broker {
// The data folder joined with "daemon-effects.log".
[[nodiscard]] std::filesystem::path effects_log_path();
}  // namespace broker

}  // namespace qel
