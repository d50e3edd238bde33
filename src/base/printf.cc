/*
 * Expands printf-style formats in a single pass. Each argument is turned into text when its
 * FormatArg is built, with the number kept beside it for the verbs that need one. formatf copies
 * literal text, has readDirective parse each placeholder, lets render choose the text for the
 * verb, and pads the result. Mistakes become markers in the output, so no step reports an error.
 */
#include "base/printf.h"

#include <fmt/format.h>

#include "base/duration.h"
#include "base/quote.h"
#include "base/utf8.h"

namespace quillmar::base {

FormatArg::FormatArg(double value)
    : kind_(Kind::Float), text_(fmt::format("{}", value)), real_(value) {}

FormatArg::FormatArg(const Error& error)
    : kind_(Kind::Error), text_(error ? error.message() : "<nil>"), error_(error) {}

// Keeps the raw count as well, so %d prints 2 microseconds as 2000 while %s uses the compact text.
FormatArg::FormatArg(Duration d)
    : kind_(Kind::Duration), text_(formatDuration(d)), integer_(d.count()) {}

std::string_view FormatArg::typeName() const {
  switch (kind_) {
    case Kind::Text:
      return "string";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int";
    case Kind::Float:
      return "float64";
    case Kind::Error:
      return "error";
    case Kind::Duration:
      return "duration";
  }
  return "?";
}

namespace {

// A precision of -1 means none was given, and a verb of 0 means the format ended before one was
// found.
struct Directive {
  bool leftAlign = false;
  size_t width = 0;
  int precision = -1;
  char verb = 0;
};

// Returns 0 and leaves i in place when there is no digit, so a missing width means no padding and
// "%.f" means precision 0.
size_t readNumber(std::string_view format, size_t& i) {
  size_t n = 0;
  while (i < format.size() && format[i] >= '0' && format[i] <= '9')
    n = n * 10 + (format[i++] - '0');
  return n;
}

// Reads flags, width, precision and verb after a '%' at format[i-1]; leaves i after the verb.
Directive readDirective(std::string_view format, size_t& i) {
  Directive directive;
  while (i < format.size() && format[i] == '-') {
    directive.leftAlign = true;
    ++i;
  }
  directive.width = readNumber(format, i);
  if (i < format.size() && format[i] == '.') {
    ++i;
    directive.precision = static_cast<int>(readNumber(format, i));
  }
  if (i < format.size()) directive.verb = format[i++];
  return directive;
}

std::string badVerb(char verb, const FormatArg& arg) {
  return fmt::format("%!{}({}={})", verb, arg.typeName(), arg.text());
}

// %w gives plain text just as %s and %v do; nothing is wrapped here. Precision matters to %f
// alone.
std::string render(const Directive& directive, const FormatArg& arg) {
  using Kind = FormatArg::Kind;
  switch (directive.verb) {
    case 's':
    case 'v':
    case 'w':
      return arg.text();
    case 'd':
      if (arg.kind() == Kind::Int || arg.kind() == Kind::Duration)
        return std::to_string(arg.integer());
      return badVerb(directive.verb, arg);
    case 'q':
      if (arg.kind() == Kind::Text || arg.kind() == Kind::Error) return quote(arg.text());
      return badVerb(directive.verb, arg);
    case 'f': {
      const int precision = directive.precision < 0 ? 6 : directive.precision;
      if (arg.kind() == Kind::Float) return fmt::format("{:.{}f}", arg.real(), precision);
      if (arg.kind() == Kind::Int)
        return fmt::format("{:.{}f}", static_cast<double>(arg.integer()), precision);
      return badVerb(directive.verb, arg);
    }
    default:
      return badVerb(directive.verb, arg);
  }
}

// Counts decoded characters, not bytes: "ПОСТ" is 4 although it takes 8 bytes.
size_t countCharacters(std::string_view text) {
  size_t n = 0;
  while (!text.empty()) {
    text.remove_prefix(utf8::decode(text).size);
    ++n;
  }
  return n;
}

void appendPadded(std::string& out, const Directive& directive, const std::string& text) {
  const size_t length = countCharacters(text);
  // Both sizes are unsigned, so the comparison keeps a text longer than the width from wrapping
  // the subtraction. With "%-7s", "GET" gets 4 spaces and "DELETE" gets 1.
  const std::string padding(directive.width > length ? directive.width - length : 0, ' ');
  if (!directive.leftAlign) out += padding;
  out += text;
  if (directive.leftAlign) out += padding;
}

}  // namespace

std::string formatf(std::string_view format, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  size_t i = 0;
  while (i < format.size()) {
    const size_t percent = format.find('%', i);
    out.append(
        format.substr(i, percent == std::string_view::npos ? std::string_view::npos : percent - i));
    if (percent == std::string_view::npos) break;
    i = percent + 1;
    const Directive directive = readDirective(format, i);
    // Tested before the argument count, so "%%" uses up no argument.
    if (directive.verb == '%') {
      out += '%';
    } else if (directive.verb == 0) {
      out += "%!(NOVERB)";
    } else if (next >= args.size()) {
      // next stays as it is here, and later placeholders are marked as missing too.
      out += fmt::format("%!{}(MISSING)", directive.verb);
    } else {
      appendPadded(out, directive, render(directive, args[next++]));
    }
  }
  // Reached also when the format has no placeholder: "fixed" with "x" gives "fixed%!(EXTRA
  // string=x)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += fmt::format("{}={}", args[k].typeName(), args[k].text());
    }
    out += ')';
  }
  return out;
}

}  // namespace quillmar::base
