/*
 * Builds terminal text from stored requests. requestBlock puts the summary from requestLine first,
 * then the headers, then the preview from bodyPreview, which it indents line by line. Text from
 * the request goes through termsafe: fields that must stay on one line have their line feeds
 * escaped too, while the body keeps them. The summary and the notes under a body both word their
 * sizes with sizeText.
 */
#include "render/render.h"

#include <cstdio>
#include <ctime>
#include <string_view>

#include "base/base64.h"
#include "base/printf.h"
#include "base/utf8.h"
#include "json/json.h"
#include "settings/settings.h"
#include "termsafe/termsafe.h"

namespace quillmar::render {

namespace {

std::string oneLine(std::string_view text) { return termsafe::String(text, false); }

// "15:04:05" in the machine's zone.
std::string clockTime(const base::Time& t) {
  time_t seconds = static_cast<time_t>(t.unixSeconds());
  tm local{};
  localtime_r(&seconds, &local);
  char text[16];
  strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

// A zero byte is valid UTF-8, so it needs its own test.
bool binary(std::string_view body) {
  return !base::utf8::valid(body) || body.find('\0') != std::string_view::npos;
}

// The last position at or before `at` that does not split a UTF-8 sequence.
size_t characterBoundary(std::string_view text, size_t at) {
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

}  // namespace

std::string sizeText(int64_t n) {
  if (n < 1024) return std::to_string(n) + " Б";
  char text[64];
  // snprintf rounds the exact binary value, ties to even, which is the rounding wanted here.
  if (n >= 1048576) {
    std::snprintf(text, sizeof text, "%.1f МБ", static_cast<double>(n) / 1048576);
  } else {
    std::snprintf(text, sizeof text, "%.1f КБ", static_cast<double>(n) / 1024);
  }
  return text;
}

std::string requestLine(const apiclient::Summary& s) {
  return base::formatf("#%-6d %s  %-7s %-40s %3d  %8s  %s", s.ID, clockTime(s.ReceivedAt),
                       oneLine(s.Method), oneLine(s.Path), s.ResponseStatus, sizeText(s.BodySize),
                       oneLine(s.RemoteIP));
}

std::string bodyPreview(const apiclient::Request& r, int64_t limit) {
  if (r.BodyBase64.empty()) return "";
  auto body = base::base64::decode(r.BodyBase64);
  if (!body || body->empty()) return "";
  if (binary(*body)) return "[двоичное тело, " + sizeText(static_cast<int64_t>(body->size())) + "]";

  std::string text = std::move(*body);
  // Re-indenting fails on anything that is not valid JSON, which is then shown as it is.
  if (auto pretty = json::reindent(text, "  ")) text = std::move(*pretty);
  std::string notes;
  // A negative limit must become 0 before the cast; as a size_t it would be huge and nothing would
  // be cut.
  size_t keep = static_cast<size_t>(limit < 0 ? 0 : limit);
  if (text.size() > keep) {
    // The text is longer than keep here, so characterBoundary may read text[keep]. What is left is
    // counted in bytes from the actual cut: 5000 bytes with a limit of 4096 leave 904.
    size_t cut = characterBoundary(text, keep);
    notes = "\n… ещё " + sizeText(static_cast<int64_t>(text.size() - cut)) +
            " — целиком: quillmar export или кабинет";
    text.resize(cut);
  }
  if (r.BodyTruncated) notes += "\n[тело обрезано лимитом тарифа]";
  // Escaping comes after the cut, so the cut cannot split an escape, and the result may be longer
  // than the limit.
  return termsafe::String(text, true) + notes;
}

std::string bodyPreview(const apiclient::Request& r) {
  return bodyPreview(r, settings::get().BodyPreviewBytes);
}

std::string requestBlock(bool showBody, bool showHeaders, const apiclient::Request& r) {
  // A copy of the Summary part, so that the path can take its query without changing the request.
  apiclient::Summary line = r;
  if (!r.QueryRaw.empty()) line.Path = r.Path + "?" + r.QueryRaw;
  std::string out = requestLine(line) + "\n";
  if (showHeaders) {
    for (const apiclient::Pair& h : json::elements(r.Headers)) {
      out += "    " + oneLine(h.Name) + ": " + oneLine(h.Value) + "\n";
    }
  }
  if (showBody) {
    std::string preview = bodyPreview(r);
    while (preview.ends_with('\n')) preview.pop_back();
    if (!preview.empty()) {
      size_t start = 0;
      while (true) {
        size_t end = preview.find('\n', start);
        // On the last line end is npos; end - start then still covers the rest, and substr stops
        // at the end of the preview.
        out += "    " + preview.substr(start, end - start) + "\n";
        if (end == std::string::npos) break;
        start = end + 1;
      }
    }
  }
  if (showBody || showHeaders) out += "\n";
  return out;
}

}  // namespace quillmar::render
