// Feeds arbitrary bytes to the export's counting copy as the service's body, in JSON Lines or
// HAR (the first byte picks the format and the size of the pieces the body arrives in).
//   - Every byte read reaches the file: all of them on success, a prefix on failure.
//   - JSON Lines: the count is the number of line feeds, and a body that does not end with one
//     is reported as ended mid-line.
//   - HAR: how the body is cut does not change the count or the outcome; where a reference
//     parser reads a document, the count is the number of elements of the "entries" arrays of
//     the top-level object's "log" objects, and any other shape is refused.
#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/export.h"
#include "support/fuzzing.h"

namespace {

using namespace quillmar;
using fuzzing::check;

class Collect final : public app::ExportSink {
 public:
  base::Status write(std::string_view data) override {
    text += data;
    return {};
  }
  std::string text;
};

struct Outcome {
  int64_t requests = 0;
  std::string error;
  std::string written;
};

Outcome copy(std::string_view body, std::string_view format, size_t chunk) {
  fuzzing::Chunks in(body, chunk);
  Collect out;
  app::ExportTally tally;
  base::Status err = app::copyExport(in, out, format, tally, {});
  check(tally.bytes == static_cast<int64_t>(out.text.size()), "the tally counts the bytes written");
  return {tally.requests, err.message(), std::move(out.text)};
}

// The reference count of HAR entries, read from a reference parser's events; nothing when the
// document has another shape, the reference refuses it or it nests deeper than we read.
class ReferenceEntries final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<int64_t> count(std::string_view body) {
    bool read = nlohmann::json::sax_parse(body.begin(), body.end(), this,
                                          nlohmann::json::input_format_t::json, false);
    if (!read || !shapeOK_ || deepest_ >= json::TokenizerOptions{}.maxDepth) return std::nullopt;
    return count_;
  }
  // Whether the document was read but has another shape than a HAR export's.
  bool wrongShape() const { return !shapeOK_ && deepest_ < json::TokenizerOptions{}.maxDepth; }

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    key_ = name;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Role { Top, Log, Entries, Other };
  // A value starts; `object` and `array` say whether it is one. Gives its role. In an object the
  // member's name came just before.
  Role place(bool object, bool array) {
    if (frames_.empty()) {
      if (!object) shapeOK_ = false;
      return Role::Top;
    }
    switch (frames_.back()) {
      case Role::Top:
        if (key_ != "log") return Role::Other;
        if (!object) shapeOK_ = false;
        return Role::Log;
      case Role::Log:
        if (key_ != "entries") return Role::Other;
        if (!array) shapeOK_ = false;
        return Role::Entries;
      case Role::Entries:
        ++count_;
        return Role::Other;
      default:
        return Role::Other;
    }
  }
  bool scalar() {
    place(false, false);
    return true;
  }
  bool open(bool object) {
    frames_.push_back(place(object, !object));
    deepest_ = std::max(deepest_, frames_.size());
    return true;
  }
  bool close() {
    frames_.pop_back();
    return true;
  }

  std::vector<Role> frames_;  // the open containers
  std::string key_;           // the name of the member being read
  int64_t count_ = 0;
  bool shapeOK_ = true;
  size_t deepest_ = 0;
};

void checkLines(std::string_view body, size_t chunk) {
  Outcome got = copy(body, "jsonl", chunk);
  check(got.written == body, "every byte of a JSON Lines body is written");
  int64_t lines = 0;
  for (char c : body) lines += c == '\n';
  check(got.requests == lines, "JSON Lines count their line feeds");
  bool midLine = !body.empty() && body.back() != '\n';
  check(got.error == (midLine ? app::errEndedMidLine.message() : ""),
        "a cut last line is reported");
}

void checkHAR(std::string_view body, size_t chunk) {
  Outcome whole = copy(body, "har", body.size());
  Outcome cut = copy(body, "har", chunk);
  check(cut.requests == whole.requests && cut.error == whole.error,
        "the cutting of a HAR body does not change its count");
  for (const Outcome& o : {whole, cut}) {
    if (o.error.empty()) {
      check(o.written == body, "every byte of a HAR body is written");
    } else {
      check(body.starts_with(o.written), "a failed HAR copy writes what it read");
    }
  }
  ReferenceEntries reference;
  std::optional<int64_t> entries = reference.count(body);
  if (entries) {
    check(whole.error.empty(), "a HAR document the reference reads is accepted");
    check(whole.requests == *entries, "the HAR count is the reference's");
  } else if (reference.wrongShape()) {
    check(!whole.error.empty(), "a document of another shape than HAR is refused");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body = fuzzing::text(data + 1, size - 1);
  size_t chunk = 1 + (data[0] >> 1) % 16;
  if (data[0] & 1) {
    checkHAR(body, chunk);
  } else {
    checkLines(body, chunk);
  }
  return 0;
}
