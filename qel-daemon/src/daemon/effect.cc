#include "daemon/effect.h"

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "store/perch.h"
#include "store/text.h"

namespace qel {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string_view> split_whitespace(std::string_view line) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) tokens.push_back(line.substr(start, i - start));
  }
  return tokens;
}

}  // namespace

namespace effect {

std::optional<EffectKey> parse_key(std::optional<std::string_view> scope,
                                   std::optional<std::string_view> op_id) {
  if (!scope || !op_id) return std::nullopt;
  auto s = text::parse_unsigned(*scope);
  auto o = text::parse_unsigned(*op_id);
  if (!s || !o) return std::nullopt;
  return EffectKey{*s, *o};
}

}  // namespace effect

namespace broker {

std::filesystem::path effects_log_path() { return perch::home_dir() / "daemon-effects.log"; }

}  // namespace broker

EffectJournal::EffectJournal(std::filesystem::path path, platform::fs::AppendFile file, KeySet done,
                             KeySet pending, std::uint64_t end)
    : path_(std::move(path)),
      done_(std::move(done)),
      pending_(std::move(pending)),
      file_(std::move(file)),
      end_(end) {}

namespace {

struct Scanned {
  EffectJournal::KeySet done;
  EffectJournal::KeySet pending;
  std::uint64_t whole = 0;  // bytes up to and including the last "\n"
};

IoResult<Scanned> scan(const std::filesystem::path& path) {
  Scanned out;
  // Anything but a regular file (a FIFO would block the read) is refused.
  auto read = platform::fs::read_regular_file(path);
  if (!read) {
    if (read.error().os_code == ENOENT) return out;
    return std::unexpected(read.error());
  }
  const std::string& contents = *read;

  // Whole lines only: an unterminated tail is a torn record.
  const auto last_nl = contents.rfind('\n');
  std::string_view rest(contents.data(), last_nl == std::string::npos ? 0 : last_nl + 1);
  out.whole = rest.size();
  for (std::size_t number = 1; !rest.empty(); ++number) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!text::valid_utf8(line)) {
      // Refused, but say where, so the file can be mended by hand.
      return io_error(ErrorKind::InvalidData,
                      fmt::format("{}: line {}: stream did not contain valid UTF-8", path.string(), number));
    }
    auto tokens = split_whitespace(line);
    if (tokens.empty()) continue;
    auto tok = [&](std::size_t i) -> std::optional<std::string_view> {
      if (i < tokens.size()) return tokens[i];
      return std::nullopt;
    };
    auto key = effect::parse_key(tok(1), tok(2));
    if (!key) continue;
    if (tokens[0] == "PENDING") {
      if (!out.done.contains(*key)) out.pending.insert(*key);
    } else if (tokens[0] == "DONE") {
      out.pending.erase(*key);
      out.done.insert(*key);
    }
  }
  return out;
}

}  // namespace

IoResult<std::pair<EffectJournal::KeySet, EffectJournal::KeySet>> EffectJournal::replay(
    const std::filesystem::path& path) {
  auto scanned = scan(path);
  if (!scanned) return std::unexpected(scanned.error());
  return std::pair{std::move(scanned->done), std::move(scanned->pending)};
}

IoResult<std::shared_ptr<EffectJournal>> EffectJournal::open(const std::filesystem::path& path) {
  // The data folder is private like the identity folder in it.
  if (auto made = platform::fs::create_private_dirs(path.parent_path()); !made) return std::unexpected(made.error());
  auto scanned = scan(path);
  if (!scanned) return std::unexpected(scanned.error());

  // Opened without blocking: a FIFO put there since the scan would wait
  // for a reader and hold up the broker's start. Only a regular file will do.
  auto file = platform::fs::AppendFile::open(path);
  if (!file) return std::unexpected(file.error());

  // Cut off a torn last record so that the next one starts a line.
  if (file->size_at_open() > scanned->whole) {
    if (auto cut = file->truncate(scanned->whole); !cut) return std::unexpected(cut.error());
  }
  return std::make_shared<EffectJournal>(path, std::move(*file), std::move(scanned->done),
                                         std::move(scanned->pending), scanned->whole);
}

IoResult<void> EffectJournal::append_locked(std::string_view line) {
  if (torn_) {
    if (auto cut = file_.truncate(end_); !cut) return cut;
    torn_ = false;
  }
  std::string record;
  record.reserve(line.size() + 1);
  record.append(line);
  record.push_back('\n');
  auto r = file_.append_synced(std::as_bytes(std::span(record.data(), record.size())));
  if (!r) {
    // Part of the line may be in the file: cut it off, or before the next append.
    torn_ = !file_.truncate(end_);
    return r;
  }
  end_ += record.size();
  return r;
}

IoResult<EffectOutcome> EffectJournal::run_once(EffectKey key, EffectKind kind, Effect effect) {
  std::unique_lock lock(mu_);
  if (auto it = running_.find(key); it != running_.end()) {
    // The same key on another connection: never run it twice at once.
    const std::shared_ptr<Run> other = it->second;
    ++waiting_;
    run_ended_.wait(lock, [&] { return other->finished; });
    --waiting_;
    if (other->error) return std::unexpected(*other->error);
  }
  if (done_.contains(key)) return EffectOutcome::AlreadyApplied;
  if (kind.is_durable()) {
    auto line = fmt::format("PENDING {} {} {}", key.scope, key.op_id, kind.name());
    if (auto r = append_locked(line); !r) return std::unexpected(r.error());
  }
  pending_.insert(key);
  auto run = std::make_shared<Run>();
  running_.emplace(key, run);

  // Ends the run for its waiters however the effect leaves (an exception
  // included); the key stays pending unless it completed.
  struct EndRun {
    EffectJournal& j;
    std::unique_lock<std::mutex>& lock;
    EffectKey key;
    Run& run;
    void finish(const IoResult<EffectOutcome>& outcome) {
      if (!lock.owns_lock()) lock.lock();
      run.finished = true;
      if (!outcome) run.error = outcome.error();
      j.running_.erase(key);
      j.run_ended_.notify_all();
    }
    ~EndRun() {
      if (!run.finished) finish(io_error(ErrorKind::Other, "effect did not complete"));
    }
  } end_run{*this, lock, key, *run};

  lock.unlock();
  auto result = effect();
  effect = nullptr;  // release whatever it captured before reporting
  lock.lock();

  IoResult<EffectOutcome> outcome = EffectOutcome::Ran;
  if (!result) {
    outcome = std::unexpected(result.error());
  } else if (auto r = kind.is_durable() ? append_locked(fmt::format("DONE {} {}", key.scope, key.op_id))
                                        : IoResult<void>{};
             !r) {
    outcome = std::unexpected(r.error());
  } else {
    pending_.erase(key);
    done_.insert(key);
  }
  end_run.finish(outcome);
  return outcome;
}

bool EffectJournal::is_done(EffectKey key) const {
  std::lock_guard lock(mu_);
  return done_.contains(key);
}

bool EffectJournal::is_pending(EffectKey key) const {
  std::lock_guard lock(mu_);
  return pending_.contains(key);
}

std::size_t EffectJournal::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

}  // namespace qel
