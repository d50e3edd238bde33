// The counting copy of an export: bytes go from the response to the destination through one
// fixed buffer, and the requests are counted on the way without keeping any of them.
#include <fmt/format.h>

#include <cstring>
#include <vector>

#include "quillmar/export.h"

namespace quillmar::app {

namespace {

constexpr size_t kCopyBuffer = 256 * 1024;

// Hands every byte it reads on to the destination, so that counting HAR entries and writing
// the file are one pass over the stream.
class Tee final : public json::ByteSource {
 public:
  Tee(json::ByteSource& in, ExportSink& out, ExportTally& tally,
      const std::function<void()>& onChunk)
      : in_(in), out_(out), tally_(tally), onChunk_(onChunk) {}

  base::Result<size_t> read(char* buf, size_t size) override {
    auto n = in_.read(buf, size);
    if (!n || *n == 0) return n;
    if (base::Status s = out_.write(std::string_view(buf, *n))) return base::fail(s);
    tally_.bytes += static_cast<int64_t>(*n);
    if (onChunk_) onChunk_();
    return n;
  }

 private:
  json::ByteSource& in_;
  ExportSink& out_;
  ExportTally& tally_;
  const std::function<void()>& onChunk_;
};

// Reads `in` to its end through one buffer.
base::Status drain(json::ByteSource& in) {
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    auto n = in.read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) return {};
  }
}

// A token as the HAR messages show it: delimiters as their character, strings without quotes.
std::string shown(const json::Token& t) {
  switch (t.kind) {
    case json::TokenKind::BeginObject:
      return "{";
    case json::TokenKind::EndObject:
      return "}";
    case json::TokenKind::BeginArray:
      return "[";
    case json::TokenKind::EndArray:
      return "]";
    case json::TokenKind::Bool:
      return t.boolean ? "true" : "false";
    case json::TokenKind::Null:
      return "<nil>";
    default:
      return t.text;
  }
}

// Reads the members of an object whose "{" was just read, up to and with its "}": the value of
// each member called `name` is read by `read`, every other value is skipped whole.
base::Status eachMember(json::Tokenizer& t, std::string_view name,
                        const std::function<base::Status()>& read) {
  while (t.more()) {
    auto key = t.next();
    if (!key) return key.error();
    if (base::Status s = key->text == name ? read() : t.skipValue()) return s;
  }
  return expectDelim(t, '}');
}

}  // namespace

const base::Error errEndedMidLine = base::Error::New("export stream ended mid-line");

base::Status lineCounter::write(std::string_view data) {
  if (!data.empty()) {
    for (const char *p = data.data(), *end = p + data.size();
         (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))); ++p) {
      ++lines_;
    }
    last_ = data.back();
  }
  return w_.write(data);
}

base::Status expectDelim(json::Tokenizer& t, char delim) {
  auto tok = t.next();
  if (!tok) return tok.error();
  if (tok->kind == json::TokenKind::End) return base::Error::New("json: unexpected end of input");
  std::string got = shown(*tok);
  bool isDelim = tok->kind != json::TokenKind::String && tok->kind != json::TokenKind::Number;
  if (!isDelim || got.size() != 1 || got[0] != delim) {
    return base::Errorf("unexpected HAR token {}, want {}", got, delim);
  }
  return {};
}

base::Status countHAREntries(json::ByteSource& in, int64_t& count) {
  json::Tokenizer t(in);
  auto entries = [&]() -> base::Status {
    if (base::Status s = expectDelim(t, '[')) return s;
    while (t.more()) {
      if (base::Status s = t.skipValue()) return s;
      ++count;
    }
    return expectDelim(t, ']');
  };
  auto log = [&]() -> base::Status {
    if (base::Status s = expectDelim(t, '{')) return s;
    return eachMember(t, "entries", entries);
  };
  if (base::Status s = expectDelim(t, '{')) return s;
  return eachMember(t, "log", log);
}

base::Status copyExport(json::ByteSource& body, ExportSink& dest, std::string_view format,
                        ExportTally& tally, const std::function<void()>& onChunk) {
  if (format == "har") {
    Tee tee(body, dest, tally, onChunk);
    if (base::Status s = countHAREntries(tee, tally.requests)) return s;
    // Whatever follows the document is written too, unexamined.
    return drain(tee);
  }
  lineCounter lines(dest);
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    auto n = body.read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) break;
    if (base::Status s = lines.write(std::string_view(buf.data(), *n))) return s;
    tally.bytes += static_cast<int64_t>(*n);
    tally.requests = lines.lines();
    if (onChunk) onChunk();
  }
  if (lines.last().value_or('\n') != '\n') return errEndedMidLine;
  return {};
}

}  // namespace quillmar::app
