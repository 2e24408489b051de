#include "store/json_strict.h"

#include <algorithm>
#include <utility>

#include "store/text.h"

namespace qel::json_strict {

namespace {

constexpr std::string_view kBom = "\xef\xbb\xbf";

// An object's keys are searched one by one up to this many, then indexed.
constexpr std::size_t kIndexFrom = 8;  // keys

using Members = Json::object_t::Container;

Members& members_of(Json& object) { return object.get_ref<Json::object_t&>(); }

// A new member with a null value. The members' keys are const, so the vector
// copies members, values and all, when it grows on its own: a base64 payload
// was copied whole once the key after it came. Grown here by moving each
// value (only the keys are copied).
void add_member(Members& members, Builder::string_t&& key) {
  if (members.size() == members.capacity()) {
    Members grown;
    grown.reserve(std::max<std::size_t>(4, members.size() * 2));
    for (auto& m : members) grown.emplace_back(m.first, std::move(m.second));
    members.swap(grown);
  }
  members.emplace_back(std::move(key), Json());
}

// Notes repeated keys, one pointer per object holding any.
class DuplicateNotes final : public Builder::Watch {
 public:
  decltype(Document::duplicates) duplicates;

  bool duplicate(const Builder& at, const std::string& key) override {
    const std::string& ptr = at.pointer();
    auto it = duplicates.find(ptr);
    if (it == duplicates.end()) it = duplicates.emplace(ptr, std::set<std::string, std::less<>>{}).first;
    if (!it->second.contains(key)) it->second.insert(key);
    return true;
  }
};

}  // namespace

bool Builder::KeyLess::operator()(std::size_t a, std::size_t b) const {
  ++*comparisons;
  return (*members)[a].first < (*members)[b].first;
}

bool Builder::open(Json::value_t type) {
  if (!watch_.open(frames_.size())) {
    fail(Failure::Kind::Stopped, "");
    return false;
  }
  // The container's address holds while it is open: its parent grows only
  // after it has closed.
  Json& value = slot(type);
  frames_.push_back(Frame{&value, 0, nullptr, std::nullopt});
  return true;
}

bool Builder::string(string_t& v) {
  watch_.string(v);
  watch_.stored(slot(std::move(v)).get_ref<string_t&>());
  return true;
}

bool Builder::key(string_t& k) {
  Frame& top = frames_.back();
  Members& members = members_of(*top.value);
  std::optional<std::size_t> found;
  if (!top.index) {
    for (std::size_t i = 0; i < members.size(); ++i) {
      ++comparisons_;
      if (members[i].first == k) {
        found = i;
        break;
      }
    }
    if (!found) {
      add_member(members, std::move(k));
      top.member = members.size() - 1;
      if (members.size() >= kIndexFrom) {
        top.index = std::make_unique<KeyIndex>(KeyLess{&members, &comparisons_});
        for (std::size_t i = 0; i < members.size(); ++i) top.index->insert(i);
      }
    }
  } else {
    // Placed first so that the index compares it like any member.
    add_member(members, std::move(k));
    const auto [it, fresh] = top.index->insert(members.size() - 1);
    if (fresh) {
      top.member = members.size() - 1;
    } else {
      members.pop_back();
      found = *it;
    }
  }
  if (found) {
    top.member = *found;
    if (!watch_.duplicate(*this, members[*found].first)) {
      fail(Failure::Kind::Stopped, "");
      return false;
    }
  }
  return true;
}

const std::string& Builder::pointer() const {
  static const std::string root;
  if (frames_.empty()) return root;
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    if (frames_[i].pointer) continue;
    if (i == 0) {
      frames_[i].pointer.emplace();
      continue;
    }
    const Frame& parent = frames_[i - 1];
    const std::string token = parent.value->is_array()
                                  ? std::to_string(parent.value->size() - 1)
                                  : pointer_token(members_of(*parent.value)[parent.member].first);
    frames_[i].pointer = *parent.pointer + "/" + token;
  }
  return *frames_.back().pointer;
}

void Builder::fail(Failure::Kind kind, std::string what) {
  if (!failure_) failure_ = Failure{kind, std::move(what)};
}

std::expected<Json, Builder::Failure> Builder::parse(std::string_view text) {
  if (!Json::sax_parse(text, this, nlohmann::detail::input_format_t::json, true)) {
    if (!failure_) failure_ = Failure{Failure::Kind::Syntax, "unreadable JSON"};
    return std::unexpected(std::move(*failure_));
  }
  return std::move(root_);
}

bool Document::duplicated(std::string_view object_pointer, std::string_view key) const {
  auto it = duplicates.find(object_pointer);
  return it != duplicates.end() && it->second.contains(key);
}

bool Document::any_duplicate_in(std::string_view object_pointer) const {
  return duplicates.contains(object_pointer);
}

std::optional<Document> parse(std::string_view text) {
  // The library skips a byte-order mark on its own; a file that has one is not ours.
  if (text.starts_with(kBom) || !text::valid_utf8(text)) return std::nullopt;
  DuplicateNotes notes;
  Builder builder(notes);
  auto value = builder.parse(text);
  if (!value) return std::nullopt;
  return Document{std::move(*value), std::move(notes.duplicates)};
}

std::string pointer_token(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

std::expected<std::string, std::string> dump(const Json& value, int indent) {
  try {
    return value.dump(indent, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace qel::json_strict
