/*
 * Opens an export download and hands its response to the caller with the announced cap: the query
 * text is built first, goes into the request path, and the cap is parsed from a header of the
 * answer.
 */
#include "apiclient/export.h"

#include <cctype>
#include <charconv>

#include "apiclient/client.h"
#include "net/url.h"

namespace quillmar::apiclient {

namespace {

// Form encoding of a value: unreserved characters stay, a space is "+", the rest %XX.
std::string formEscape(std::string_view text) {
  return net::percentEncode(text, {.spaceAsPlus = true});
}

}  // namespace

std::string exportParams(const ExportQuery& q) {
  // Format goes in without a condition, so each optional parameter after it can begin with "&".
  std::string out = "format=" + formEscape(q.Format);
  if (q.From) out += "&from=" + formEscape(base::formatRFC3339(*q.From));
  if (q.Limit > 0) out += "&limit=" + std::to_string(q.Limit);
  if (q.To) out += "&to=" + formEscape(base::formatRFC3339(*q.To));
  return out;
}

int64_t exportCap(std::string_view header) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t begin = header.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return 0;
  header = header.substr(begin, header.find_last_not_of(kSpace) - begin + 1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(header.data(), header.data() + header.size(), n);
  // A partly numeric value is refused: "12abc" parses as 12 but stops at "a", and an overflow sets
  // ec, so both give 0.
  if (ec != std::errc() || end != header.data() + header.size()) return 0;
  return n;
}

base::Result<ExportStream> Client::Export(const base::Context& ctx, std::string_view endpointToken,
                                          const ExportQuery& query) const {
  auto r = open(ctx, stream_, "GET", paths::exportData(endpointToken, exportParams(query)),
                std::nullopt);
  if (!r) return base::fail(r.error());
  // Read before std::move(*r) hands the response over.
  int64_t cap = exportCap(r->header("X-Export-Limit"));
  return ExportStream{std::move(*r), cap};
}

}  // namespace quillmar::apiclient
