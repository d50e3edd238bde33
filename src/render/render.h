// Stored requests as terminal text for people: a summary line, the headers, a body preview and
// short sizes. Pure functions: they never print and never fail; outside text comes out
// terminal-safe.
#pragma once

#include <cstdint>
#include <string>

#include "apiclient/records.h"

namespace quillmar::render {

// "%d Б" below 1 KiB, else one decimal of КБ, from 1 MiB on one decimal of МБ (printf's
// rounding, ties to even: 1280 is "1.2 КБ").
std::string sizeText(int64_t n);

// "#%-6d %s  %-7s %-40s %3d  %8s  %s": number, local clock time, method, path, response status,
// body size, remote address. Widths count characters of the sanitised texts.
std::string requestLine(const apiclient::Summary& s);

// The body as text for a preview: "" when there is none or it does not decode; one line naming
// the size for a binary body; otherwise the text (JSON re-indented) cut to `limit` bytes at a
// character boundary, with notes for what was cut here and what the service cut.
std::string bodyPreview(const apiclient::Request& r, int64_t limit);
// The same with QUILLMAR_BODY_PREVIEW_BYTES.
std::string bodyPreview(const apiclient::Request& r);

// The whole block for one request, ending with a line feed: the summary line (path with its
// query), then optionally the headers and the indented body preview, and a blank line when
// either was asked for.
std::string requestBlock(bool showBody, bool showHeaders, const apiclient::Request& r);

}  // namespace quillmar::render
