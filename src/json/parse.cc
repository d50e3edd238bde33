/*
 * Parses, validates and re-indents JSON with a single recursive parser. The three functions at the
 * end differ only in whether they hand it a Value to fill, a Writer to feed, or neither. The
 * parsing methods move one shared cursor, p_, and return false after recording a fault; document()
 * alone turns that fault into an error with a byte offset.
 */
#include <fmt/format.h>

#include "json/json.h"
#include "json/scan.h"

namespace quillmar::json {

// Recursive descent over the whole text, with the nesting depth bounded so that hostile input
// ends in an error instead of a stack overflow. It checks the grammar and, as it goes, builds a
// Value tree where `out` is given and writes the document again through `indent` when given:
// re-indenting and validating need no tree, and building one is most of a parse's cost.
class Parser {
 public:
  // Keeps pointers into the text, so the text must outlive the parser. The cursor is not rewound,
  // so one parser serves one document.
  Parser(std::string_view text, ParseOptions options, Writer* indent = nullptr)
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        options_(options),
        indent_(indent) {}

  base::Status document(Value* out) {
    // Tested before any space is skipped, so that a leading mark gets its own message. The length
    // check comes first to keep the comparison inside the text.
    if (end_ - p_ >= 3 && std::string_view(p_, 3) == "\xEF\xBB\xBF") {
      return syntaxError(p_, "byte order mark before value");
    }
    skipSpace();
    if (!value(out, 0)) return syntaxError(fault_.at, fault_.problem);
    skipSpace();
    // A second value is refused: "1 2" fails at offset 2.
    if (p_ != end_) return syntaxError(p_, "extra data after value");
    return {};
  }

 private:
  base::Error syntaxError(const char* at, std::string_view problem) const {
    size_t offset = static_cast<size_t>(at - begin_);
    return base::Error::With(SyntaxError{offset},
                             fmt::format("json: {} at offset {}", problem, offset));
  }

  // Returns false so that callers can record a fault and leave in one statement.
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

  // Expects p_ at the value's first byte, with spaces already skipped. That byte alone selects the
  // branch, and depth is the number of containers already open.
  bool value(Value* out, size_t depth) {
    const char* start = p_;
    if (p_ == end_) return unexpected();
    bool ok = false;
    bool scalar = true;
    switch (*p_) {
      case '{':
        ok = object(out, depth + 1), scalar = false;
        break;
      case '[':
        ok = array(out, depth + 1), scalar = false;
        break;
      case '"':
        ok = string(out ? &out->data_.emplace<std::string>() : nullptr);
        break;
      case 't':
      case 'f':
      case 'n':
        ok = literal(out);
        break;
      default:
        ok = number(out);
        break;
    }
    if (!ok) return false;
    std::string_view raw(start, static_cast<size_t>(p_ - start));
    if (out) out->raw_ = raw;
    // Only scalars are copied here; a container has already sent its brackets and contents to the
    // writer piece by piece.
    if (indent_ && scalar) indent_->raw(raw);
    return true;
  }

  // Called before the bracket is passed, so the fault points at it. The limit is inclusive: with
  // 512, level 512 passes and 513 fails.
  bool enter(size_t depth) {
    if (depth <= options_.maxDepth) return true;
    problem_ = fmt::format("nesting deeper than {}", options_.maxDepth);
    return fail(p_, problem_);
  }

  bool object(Value* out, size_t depth) {
    if (!enter(depth)) return false;
    Object* members = out ? &out->data_.emplace<Object>() : nullptr;
    if (indent_) indent_->beginObject();
    ++p_;
    skipSpace();
    // An empty object is accepted only here. Inside the loop a name must follow, which is how
    // {"a":1,} fails at its closing brace.
    if (p_ < end_ && *p_ == '}') return close();
    for (;;) {
      if (p_ == end_ || *p_ != '"') return unexpected();
      // Members are appended as they come, so source order and duplicate names are both kept.
      Member* m = members ? &members->emplace_back() : nullptr;
      const char* key = p_;
      if (!string(m ? &m->name : nullptr)) return false;
      // Takes the name from the source with its quotes and escapes, because re-indenting must not
      // respell it.
      if (indent_) indent_->rawKey(std::string_view(key, static_cast<size_t>(p_ - key)));
      skipSpace();
      if (p_ == end_ || *p_ != ':') return unexpected();
      ++p_;
      skipSpace();
      if (!value(m ? &m->value : nullptr, depth)) return false;
      skipSpace();
      if (p_ == end_) return unexpected();
      if (*p_ == '}') return close();
      if (*p_ != ',') return unexpected();
      ++p_;
      skipSpace();
    }
  }

  bool array(Value* out, size_t depth) {
    if (!enter(depth)) return false;
    Array* elements = out ? &out->data_.emplace<Array>() : nullptr;
    if (indent_) indent_->beginArray();
    ++p_;
    skipSpace();
    if (p_ < end_ && *p_ == ']') return close();
    for (;;) {
      // After a comma a "]" lands here and is rejected as a value, so "[1,]" fails at offset 3.
      if (!value(elements ? &elements->emplace_back() : nullptr, depth)) return false;
      skipSpace();
      if (p_ == end_) return unexpected();
      if (*p_ == ']') return close();
      if (*p_ != ',') return unexpected();
      ++p_;
      skipSpace();
    }
  }

  // Passes the "}" or "]" at p_ that ends the innermost container.
  bool close() {
    if (indent_) *p_ == '}' ? indent_->endObject() : indent_->endArray();
    ++p_;
    return true;
  }

  // Decodes into `out` when given; otherwise only checks.
  bool string(std::string* out) {
    // Starts after the opening quote. On failure the scanner has filled in fault_ and p_ stays
    // put.
    const char* next = scan::string(p_ + 1, end_, out, fault_);
    if (!next) return false;
    p_ = next;
    return true;
  }

  bool number(Value* out) {
    const char* next = scan::number(p_, end_, fault_);
    if (!next) {
      // A character that cannot start any value reads better as such than as a bad number.
      if (fault_.at == p_ && *p_ != '-') return unexpected();
      return false;
    }
    // Stores the spelling rather than a converted number, so 1.0 and 1e5 can be written back
    // unchanged.
    if (out) out->data_.emplace<Value::NumberText>(std::string(p_, next));
    p_ = next;
    return true;
  }

  // Anything but a whole literal is reported at its first letter: "[tru]" fails at offset 1.
  bool literal(Value* out) {
    switch (scan::literal(std::string_view(p_, static_cast<size_t>(end_ - p_)))) {
      case scan::Literal::True:
        return literal(out, true, 4);
      case scan::Literal::False:
        return literal(out, false, 5);
      case scan::Literal::Null:
        return literal(out, std::monostate{}, 4);
      case scan::Literal::None:
        break;
    }
    return unexpected();
  }

  template <class T>
  bool literal(Value* out, T v, size_t length) {
    if (out) out->data_ = v;
    p_ += length;
    return true;
  }

  // Used only to turn a position into an offset.
  const char* begin_;
  const char* p_;
  const char* end_;
  ParseOptions options_;
  Writer* indent_;
  // Meaningful only after a parsing method has returned false.
  scan::Fault fault_;
  std::string problem_;  // owns a problem text that is built on the fly
};

base::Result<Value> parse(std::string_view text, ParseOptions options) {
  Value v;
  if (base::Status err = Parser(text, options).document(&v)) return base::fail(err);
  return v;
}

// Needs neither tree nor output. The negation is there because a Status is true on error.
bool valid(std::string_view text) { return !Parser(text, {}).document(nullptr); }

base::Result<std::string> reindent(std::string_view text, std::string_view indent) {
  std::string out;
  // Room for the added line breaks and indentation, to spare repeated growth; the output may still
  // exceed it.
  out.reserve(text.size() * 2);
  Writer w(out, WriteOptions{.prefix = "", .indent = std::string(indent)});
  if (base::Status err = Parser(text, {}, &w).document(nullptr)) return base::fail(err);
  return out;
}

}  // namespace quillmar::json
