// The contract shared by the data-folder stores (roster.json, subnet.json,
// peer-addrs.json): reading a file's text never throws; an accepted store
// writes pretty text that reads back equal and writes the same bytes again;
// and the file path agrees with the text path (load_from gives the same
// store, or the empty one on refusal; save_to writes the same bytes).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz.h"
#include "platform/fs.h"
#include "store/json_record.h"
#include "store/store_file.h"

namespace qel::fuzz {

// A private temporary folder for the whole run, removed at exit.
inline const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qel-fuzz-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(tmpl.data()) != nullptr);
    static const std::string keep = tmpl;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(keep, ec);
    });
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

inline std::string slurp(const std::filesystem::path& p) {
  auto text = platform::fs::read_regular_file(p);
  FUZZ_CHECK(text.has_value());
  return std::move(*text);
}

inline void spill(const std::filesystem::path& p, std::string_view text) {
  std::FILE* f = std::fopen(p.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  FUZZ_CHECK(std::fwrite(text.data(), 1, text.size(), f) == text.size());
  FUZZ_CHECK(std::fclose(f) == 0);
}

// `load` and `save` are the store's own file functions.
template <json_record::Record T, class Load, class Save>
void check_store(std::string_view text, const char* file_name, Load load, Save save) {
  try {
    const auto rec = json_record::from_text<T>(text);
    if (rec) {
      ++accepted();
      const auto pretty = json_record::to_text(*rec, store_file::PRETTY_INDENT);
      FUZZ_CHECK(pretty.has_value());  // read text is valid UTF-8, so it writes
      FUZZ_CHECK(!pretty->ends_with('\n'));
      const auto back = json_record::from_text<T>(*pretty);
      FUZZ_CHECK(back.has_value());
      FUZZ_CHECK(*back == *rec);
      const auto pretty2 = json_record::to_text(*back, store_file::PRETTY_INDENT);
      FUZZ_CHECK(pretty2.has_value() && *pretty2 == *pretty);
    }

    // Files cost a few system calls: every 64th input takes the file road.
    static unsigned calls = 0;
    if (calls++ % 64 != 0) return;
    const auto dir = scratch_dir();
    const auto path = dir / file_name;
    spill(path, text);
    const T loaded = load(path);
    FUZZ_CHECK(loaded == (rec ? *rec : T{}));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
    spill(path, text);
    FUZZ_CHECK(save(loaded, path));
    const std::string saved = slurp(path);
    FUZZ_CHECK(load(path) == loaded);
    if (rec) FUZZ_CHECK(saved == *json_record::to_text(*rec, store_file::PRETTY_INDENT));
    // An unreadable file is moved aside by the save, never lost.
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      (void)e;
      ++files;
    }
    FUZZ_CHECK(files == (rec ? 1u : 2u));
  } catch (...) {
    ::qel::fuzz::escaped();
  }
}

}  // namespace qel::fuzz
