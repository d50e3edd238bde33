/*
 * Turns request text into values, and values into text fit for pages, keeping no state between
 * calls. parseQuery cuts a query apart before it decodes each side with percentDecode, so an
 * escaped & or = cannot split a pair, and lookup searches the resulting list. Bad input comes back
 * as nullopt, except in parseQuery, which keeps the raw text.
 */
#include "sandbox/text.h"

#include <charconv>
#include <ctime>

namespace quillmar::sandbox {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must be there: "%4" has size 2, so 0 + 2 >= 2 refuses it, while "%41" passes
      // and gives 4 * 16 + 1 = 65, an 'A'.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hexDigit(text[i + 1]);
      int lo = hexDigit(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<Pair> parseQuery(std::string_view query) {
  std::vector<Pair> out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    // Only the first '=' separates, so "a=b=c" is a with the value "b=c". Without one, the whole
    // part is the name and the value is empty.
    size_t eq = part.find('=');
    std::string_view name = part.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    out.push_back(Pair{percentDecode(name, true).value_or(std::string(name)),
                       percentDecode(value, true).value_or(std::string(value))});
  }
  return out;
}

std::optional<std::string> lookup(const std::vector<Pair>& pairs, std::string_view name) {
  for (const Pair& p : pairs) {
    if (p.name == name) return p.value;
  }
  return std::nullopt;
}

std::string escapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

base::Time localTime(SystemTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  int32_t offset = localtime_r(&secs, &tm) ? static_cast<int32_t>(tm.tm_gmtoff) : 0;
  return base::Time::FromSystem(t, offset);
}

std::optional<int64_t> parseCount(std::string_view text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars accepts a leading '-' and stops at the first non-digit, so "12x" gives 12 and is
  // caught by the end check. Overflow is reported in ec.
  if (text.empty() || text[0] == '-' || text[0] == '+' || ec != std::errc() ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  return n;
}

}  // namespace quillmar::sandbox
