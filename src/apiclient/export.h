// The export download of the service API: an endpoint's stored requests of a period, streamed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/timetext.h"
#include "net/http.h"

namespace quillmar::apiclient {

// What one export asks for: "jsonl" or "har", the period [From, To) with either end open, and
// the newest Limit requests of it (0: as many as the service's cap allows).
struct ExportQuery {
  std::string Format = "jsonl";
  std::optional<base::Time> From;
  std::optional<base::Time> To;
  int64_t Limit = 0;
};

// An export under way: the body to read and close, and the cap of one export that the service
// announced in X-Export-Limit (0 when it announced none).
struct ExportStream {
  net::Response Body;
  int64_t Cap = 0;
};

// The query text: its parameters form-encoded in alphabetical order of their names, times in
// RFC 3339 in the zone they are held in, limit only when above 0.
std::string exportParams(const ExportQuery& q);

// The cap announced in an X-Export-Limit value: the trimmed decimal integer, 0 when it is
// missing or unreadable.
int64_t exportCap(std::string_view header);

}  // namespace quillmar::apiclient
