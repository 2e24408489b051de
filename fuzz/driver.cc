// A small stand-in for a fuzzing engine, so every target runs under g++ and
// CTest: each seed file runs once, then a bounded number of mutants of the
// seeds run (fixed PRNG seed, so a run is repeatable). No coverage feedback:
// mutants the decoder accepted are kept in the pool, so mutations stack on
// inputs that still get past the syntax. Under clang the
// targets link with -fsanitize=fuzzer instead and this file is left out.
//
//   <target> [-runs=N] [-seed=N] [-max_len=N] [file-or-folder...]
//
// A file given alone with -runs=0 replays one input. When a check aborts or
// the process faults, the input that did it is written to ./crash-<target>.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "fuzz.h"

namespace {

namespace fs = std::filesystem;
using Input = std::string;

// The input being run, for the crash handler. Set before each run.
const char* g_current = nullptr;
std::size_t g_current_size = 0;
char g_crash_path[512] = "crash-input";

extern "C" void on_fatal_signal(int sig) {
  // Only async-signal-safe calls here.
  const int fd = ::open(g_crash_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    std::size_t done = 0;
    while (g_current != nullptr && done < g_current_size) {
      const ssize_t n = ::write(fd, g_current + done, g_current_size - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    static const char msg[] = "fuzz: the failing input was written to ";
    (void)!::write(2, msg, sizeof msg - 1);
    (void)!::write(2, g_crash_path, std::strlen(g_crash_path));
    (void)!::write(2, "\n", 1);
  }
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void install_handlers() {
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
    struct sigaction sa {};
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    sigaction(sig, &sa, nullptr);
  }
}

void run_one(const Input& in) {
  g_current = in.data();
  g_current_size = in.size();
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(in.data()), in.size());
}

// splitmix64: the same sequence on every platform and standard library.
struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
  bool one_in(std::size_t n) { return below(n) == 0; }
};

// Tokens worth inserting whole: JSON structure, edge numbers, escapes and
// awkward UTF-8. Quoted strings found in the seeds are added per target.
std::vector<std::string> base_dictionary() {
  return {"null", "true", "false", "{}", "[]", "\"\"", "{", "}", "[", "]", ":", ",", "\"", "\\",
          "0", "-0", "-1", "1", "1.5", "-0.0", "1e308", "1e999", "-1e999", "0.1e-400",
          "255", "256", "65535", "65536", "2147483648", "4294967295", "4294967296",
          "9223372036854775807", "9223372036854775808", "18446744073709551615",
          "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
          "\\u0000", "\\u001f", "\\ud800", "\\udc00", "\\ud83d\\ude00", "\\\"", "\\\\", "\\/",
          "\xef\xbb\xbf", "\xc3\xa9", "\xc2\x85", "\xc2\xa0", "\xe2\x80\xa8", "\xe3\x80\x80",
          "\xed\xa0\x80", "\xc0\x80", "\xf4\x90\x80\x80", "\xff", "\x7f", "\t", "\r\n", " ",
          "=", "==", "+", "/", "A", "AA", "AAA", "AAAA", "+/+/"};
}

void add_seed_strings(const Input& seed, std::set<std::string>& dict) {
  for (std::size_t i = 0; i < seed.size(); ++i) {
    if (seed[i] != '"') continue;
    const auto end = seed.find('"', i + 1);
    if (end == Input::npos) break;
    if (end - i + 1 <= 40) dict.insert(seed.substr(i, end - i + 1));
    i = end;
  }
}

constexpr unsigned char kInteresting[] = {0,   1,   0x1f, ' ', '"', '\\', '{', '}', '[', ']', ':', ',',
                                          '0', '9', '-',  '+', '.', 'e',  '=', '/', 'A', 0x7f, 0x80,
                                          0xbf, 0xc3, 0xe2, 0xed, 0xf0, 0xf4, 0xff, '\n'};

void mutate(Input& m, Rng& rng, const std::vector<Input>& pool, const std::vector<std::string>& dict,
            std::size_t max_len) {
  const auto pos = [&](bool end_ok) { return rng.below(m.size() + (end_ok ? 1 : 0)); };
  const auto interesting = [&] { return static_cast<char>(kInteresting[rng.below(sizeof kInteresting)]); };
  switch (rng.below(11)) {
    case 0:
      if (!m.empty()) m[pos(false)] ^= static_cast<char>(1u << rng.below(8));
      break;
    case 1:
      if (!m.empty()) m[pos(false)] = static_cast<char>(rng.next());
      break;
    case 2:
      if (!m.empty()) m[pos(false)] = interesting();
      break;
    case 3:
      m.insert(pos(true), 1, rng.one_in(2) ? static_cast<char>(rng.next()) : interesting());
      break;
    case 4:
    case 5:
      m.insert(pos(true), dict[rng.below(dict.size())]);
      break;
    case 6:
      if (!m.empty()) {
        const auto at = pos(false);
        m.erase(at, 1 + rng.below(std::min<std::size_t>(16, m.size() - at)));
      }
      break;
    case 7:
      if (!m.empty()) {  // a copy of one part somewhere else
        const auto from = pos(false);
        const auto part = m.substr(from, 1 + rng.below(std::min<std::size_t>(32, m.size() - from)));
        m.insert(pos(true), part);
      }
      break;
    case 8: {  // splice with another pool entry
      const Input& other = pool[rng.below(pool.size())];
      const auto keep = pos(true);
      const auto from = rng.below(other.size() + 1);
      m = m.substr(0, keep) + other.substr(from);
      break;
    }
    case 9:  // a run of one byte: deep nesting, long numbers, long strings
      m.insert(pos(true), 1 + rng.below(rng.one_in(8) ? 400 : 40), interesting());
      break;
    default: {  // a number replaced by an edge number
      const auto at = m.find_first_of("0123456789", pos(true));
      if (at == Input::npos) break;
      const auto end = m.find_first_not_of("0123456789", at);
      const std::size_t n = (end == Input::npos ? m.size() : end) - at;
      static const char* const numbers[] = {"0",          "1",          "255",        "65535",
                                            "65536",      "4294967295", "4294967296", "18446744073709551615",
                                            "18446744073709551616", "99999999999999999999999", "1e2"};
      m.replace(at, n, numbers[rng.below(std::size(numbers))]);
      break;
    }
  }
  if (m.size() > max_len) m.resize(max_len);
}

bool read_file(const fs::path& p, Input& out) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

bool parse_flag(std::string_view arg, std::string_view name, std::uint64_t& out) {
  if (!arg.starts_with(name)) return false;
  out = std::strtoull(std::string(arg.substr(name.size())).c_str(), nullptr, 10);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t runs = 20000, seed = 1, max_len = 4096;
  std::vector<fs::path> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (parse_flag(a, "-runs=", runs) || parse_flag(a, "-seed=", seed) || parse_flag(a, "-max_len=", max_len)) {
      continue;
    }
    if (a.starts_with('-')) {
      std::fprintf(stderr, "usage: %s [-runs=N] [-seed=N] [-max_len=N] [file-or-folder...]\n", argv[0]);
      return 2;
    }
    paths.emplace_back(a);
  }
  const std::string target = fs::path(argv[0]).filename().string();
  std::snprintf(g_crash_path, sizeof g_crash_path, "crash-%s", target.c_str());
  install_handlers();

  std::vector<Input> pool;
  for (const auto& p : paths) {
    std::error_code ec;
    std::vector<fs::path> files;
    if (fs::is_directory(p, ec)) {
      for (const auto& e : fs::directory_iterator(p, ec)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
      std::sort(files.begin(), files.end());  // a fixed order keeps runs repeatable
    } else {
      files.push_back(p);
    }
    for (const auto& f : files) {
      Input in;
      if (!read_file(f, in)) {
        std::fprintf(stderr, "%s: cannot read %s\n", target.c_str(), f.c_str());
        return 2;
      }
      pool.push_back(std::move(in));
    }
  }
  if (pool.empty()) pool.emplace_back();

  const auto start = std::chrono::steady_clock::now();
  for (const auto& in : pool) run_one(in);
  const std::size_t seeds = pool.size();

  std::set<std::string> dict_set;
  for (const auto& in : pool) add_seed_strings(in, dict_set);
  std::vector<std::string> dict = base_dictionary();
  dict.insert(dict.end(), dict_set.begin(), dict_set.end());

  constexpr std::size_t kPoolCap = 512;  // seeds plus kept mutants
  Rng rng{seed};
  for (std::uint64_t r = 0; r < runs; ++r) {
    Input m = pool[rng.below(pool.size())];
    const std::size_t steps = 1 + rng.below(rng.one_in(8) ? 8 : 2);
    for (std::size_t s = 0; s < steps; ++s) mutate(m, rng, pool, dict, max_len);
    const std::size_t before = qel::fuzz::accepted();
    run_one(m);
    // The only feedback: a mutant the decoder accepted is kept to mutate
    // further (JSON breaks under most byte changes); a refused one rarely.
    const bool kept = qel::fuzz::accepted() != before ? !rng.one_in(4) : rng.one_in(64);
    if (seeds < kPoolCap && kept) {
      if (pool.size() < kPoolCap) {
        pool.push_back(std::move(m));
      } else {
        pool[seeds + rng.below(kPoolCap - seeds)] = std::move(m);
      }
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s: %zu seeds, %llu mutants (seed %llu), %zu inputs accepted, %.2f s, no contract broken\n",
              target.c_str(), seeds, static_cast<unsigned long long>(runs), static_cast<unsigned long long>(seed),
              qel::fuzz::accepted(), secs);
  return 0;
}
