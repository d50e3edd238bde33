#include <fmt/format.h>

#include "json/json.h"
#include "json/scan.h"

namespace quillmar::json {

// Recursive descent over the whole text, with the nesting depth bounded so that hostile input
// ends in an error instead of a stack overflow.
class Parser {
 public:
  Parser(std::string_view text, ParseOptions options)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), options_(options) {}

  base::Result<Value> document() {
    Value v;
    if (end_ - p_ >= 3 && std::string_view(p_, 3) == "\xEF\xBB\xBF") {
      return base::fail(syntaxError(p_, "byte order mark before value"));
    }
    skipSpace();
    if (!value(v, 0)) return base::fail(syntaxError(fault_.at, fault_.problem));
    skipSpace();
    if (p_ != end_) return base::fail(syntaxError(p_, "extra data after value"));
    return v;
  }

 private:
  base::Error syntaxError(const char* at, std::string_view problem) const {
    size_t offset = static_cast<size_t>(at - begin_);
    return base::Error::With(SyntaxError{offset},
                             fmt::format("json: {} at offset {}", problem, offset));
  }

  bool fail(const char* at, std::string_view problem) {
    fault_ = {at, problem};
    return false;
  }

  void skipSpace() {
    while (p_ < end_ && scan::isSpace(*p_)) ++p_;
  }

  bool unexpected() {
    if (p_ == end_) return fail(p_, "unexpected end of input");
    problem_ = "unexpected character " + scan::describe(*p_);
    return fail(p_, problem_);
  }

  bool value(Value& out, size_t depth) {
    const char* start = p_;
    if (p_ == end_) return unexpected();
    bool ok = false;
    switch (*p_) {
      case '{': ok = object(out, depth + 1); break;
      case '[': ok = array(out, depth + 1); break;
      case '"': ok = string(out.data_.emplace<std::string>()); break;
      case 't':
      case 'f':
      case 'n': ok = literal(out); break;
      default: ok = number(out); break;
    }
    if (ok) out.raw_ = std::string_view(start, static_cast<size_t>(p_ - start));
    return ok;
  }

  bool enter(size_t depth) {
    if (depth <= options_.maxDepth) return true;
    problem_ = fmt::format("nesting deeper than {}", options_.maxDepth);
    return fail(p_, problem_);
  }

  bool object(Value& out, size_t depth) {
    if (!enter(depth)) return false;
    Object& members = out.data_.emplace<Object>();
    ++p_;
    skipSpace();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      if (p_ == end_ || *p_ != '"') return unexpected();
      Member& m = members.emplace_back();
      if (!string(m.name)) return false;
      skipSpace();
      if (p_ == end_ || *p_ != ':') return unexpected();
      ++p_;
      skipSpace();
      if (!value(m.value, depth)) return false;
      skipSpace();
      if (p_ == end_) return unexpected();
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return unexpected();
      ++p_;
      skipSpace();
    }
  }

  bool array(Value& out, size_t depth) {
    if (!enter(depth)) return false;
    Array& elements = out.data_.emplace<Array>();
    ++p_;
    skipSpace();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      if (!value(elements.emplace_back(), depth)) return false;
      skipSpace();
      if (p_ == end_) return unexpected();
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return unexpected();
      ++p_;
      skipSpace();
    }
  }

  bool string(std::string& out) {
    const char* next = scan::string(p_ + 1, end_, &out, fault_);
    if (!next) return false;
    p_ = next;
    return true;
  }

  bool number(Value& out) {
    const char* next = scan::number(p_, end_, fault_);
    if (!next) {
      // A character that cannot start any value reads better as such than as a bad number.
      if (fault_.at == p_ && *p_ != '-') return unexpected();
      return false;
    }
    out.data_.emplace<Value::NumberText>(std::string(p_, next));
    p_ = next;
    return true;
  }

  bool literal(Value& out) {
    switch (scan::literal(std::string_view(p_, static_cast<size_t>(end_ - p_)))) {
      case scan::Literal::True: out.data_ = true; p_ += 4; return true;
      case scan::Literal::False: out.data_ = false; p_ += 5; return true;
      case scan::Literal::Null: out.data_ = std::monostate{}; p_ += 4; return true;
      case scan::Literal::None: break;
    }
    return unexpected();
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  ParseOptions options_;
  scan::Fault fault_;
  std::string problem_;  // owns a problem text that is built on the fly
};

base::Result<Value> parse(std::string_view text, ParseOptions options) {
  return Parser(text, options).document();
}

bool valid(std::string_view text) { return parse(text).has_value(); }

}  // namespace quillmar::json
