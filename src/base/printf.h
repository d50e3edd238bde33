// printf-style formatting for the program's fixed message texts, which are written with %s, %v,
// %d, %q, %w, %-7s and %.1f placeholders. Mistakes in a format never throw: a placeholder without
// a value, a value without a placeholder or a verb that does not fit the value shows up as a
// visible marker in the text ("%!s(MISSING)", "%!(EXTRA string=x)", "%!d(string=x)").
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace quillmar::base {

// One value for formatf, kept as its text and, where it has one, its number.
class FormatArg {
 public:
  enum class Kind { Text, Bool, Int, Float, Error, Duration };

  FormatArg(const char* text) : FormatArg(std::string_view(text)) {}
  FormatArg(std::string_view text) : kind_(Kind::Text), text_(text) {}
  FormatArg(const std::string& text) : FormatArg(std::string_view(text)) {}
  FormatArg(bool value) : kind_(Kind::Bool), text_(value ? "true" : "false") {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) FormatArg(T value)
      : kind_(Kind::Int), text_(std::to_string(value)), integer_(value) {}
  FormatArg(double value);
  FormatArg(const Error& error);
  FormatArg(Duration d);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  int64_t integer() const { return integer_; }
  double real() const { return real_; }
  // The kind's name as the markers show it: string, bool, int, float64, error, duration.
  std::string_view typeName() const;
  const Error* error() const { return kind_ == Kind::Error ? &error_ : nullptr; }

 private:
  Kind kind_;
  std::string text_;
  int64_t integer_ = 0;
  double real_ = 0;
  Error error_;
};

// Fills `format` with `args` in order. %s, %v and %w insert a value's text (an error's message,
// a duration's compact text); %d an integer; %q a text quoted by quote(); %f a number with the
// given precision (default 6); %% a percent sign. A width pads with spaces on the left, or on
// the right after '-', counting characters.
std::string formatf(std::string_view format, std::span<const FormatArg> args);

template <class... A>
requires(std::constructible_from<FormatArg, const A&>&&...) std::string
    formatf(std::string_view format, const A&... args) {
  const std::array<FormatArg, sizeof...(A)> list{FormatArg(args)...};
  return formatf(format, std::span<const FormatArg>(list));
}

}  // namespace quillmar::base
