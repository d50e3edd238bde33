// JSON for every component: one strict parser into Values, record binding, a streaming writer
// and re-indentation. The pull tokenizer for documents too large to hold lives in
// json/tokenizer.h.
//
// Reading follows one rule set everywhere: a member matches a field by exact name, else
// without regard to ASCII letter case; unknown members are ignored (refused in strict mode);
// null leaves a field as it is (its zero value in a fresh record); a member of the wrong type
// fails the whole decode with an error naming the member. Writing: compact unless indentation
// is asked for, members in the order the record writes them, `<` `>` `&` U+2028 U+2029 escaped,
// invalid UTF-8 written as \ufffd, map keys in ascending byte order.
//
// A record declares its members once, next to its type and in its own namespace: one table of
// name, field and flags that both reading and writing use, found by argument-dependent lookup.
//
//   struct Pair { std::string Name, Value; };
//   struct Summary {
//     int64_t ID = 0;
//     base::Time ReceivedAt;
//     std::string RemoteIP;
//     std::optional<std::vector<Pair>> Headers;  // nullopt is written as null
//     json::Raw Extra;                           // kept byte for byte; empty when absent
//   };
//
//   constexpr auto jsonMembers(const Pair*) {
//     return json::members(json::field("name", &Pair::Name), json::field("value", &Pair::Value));
//   }
//   constexpr auto jsonMembers(const Summary*) {
//     return json::members(json::field("id", &Summary::ID),
//                          json::field("received_at", &Summary::ReceivedAt),
//                          json::field("remote_ip", &Summary::RemoteIP, json::omitEmpty),
//                          json::field("headers", &Summary::Headers),
//                          json::field("extra", &Summary::Extra, json::omitEmpty));
//   }
//
// A record that extends another writes the base's members first:
//   constexpr auto jsonMembers(const Request*) {
//     return json::members(jsonMembers(static_cast<const Summary*>(nullptr)),
//                          json::field("host", &Request::Host));
//   }
//
// Hand-written fromJSON/toJSON overloads remain for records whose wire form is not simply
// their fields; ObjectMapper (reading) and Writer::object (writing) serve them.
//
//   Summary s;
//   if (base::Error err = json::decode(body, s)) return err;        // parse + bind
//   std::string text = json::encode(s);                               // compact
//   std::string pretty = json::encode(s, {.indent = "  "});           // two-space indent
//
// Supported field types: bool, every integer type (range checked, no fraction or exponent),
// double, std::string, base::Time (RFC 3339), json::Raw (the member's text byte for byte),
// json::Value (a copy that no longer refers to the parsed text), std::vector<T>,
// std::optional<T> (null or absent -> nullopt), std::map<std::string, T>, and any record with a
// jsonMembers table or fromJSON/toJSON overloads found by argument-dependent lookup. A plain
// std::vector always writes a list (`[]` when empty); a list that can be absent and must then write
// null is a std::optional<std::vector<T>> (json::elements walks it, absent as empty). A Raw is
// written as it is, also inside indented output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/timetext.h"

namespace quillmar::json {

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

// The name of a kind for messages: "null", "bool", "number", "string", "array", "object".
std::string_view kindName(Kind k);

// One JSON value. Numbers keep their text as written; objects keep their members in order
// (duplicates included). A parsed value also remembers its exact source text (raw()), which
// views the parsed input: it is valid only while that input lives.
class Value {
 public:
  Value() = default;  // null
  static Value boolean(bool b);
  // `text` must be a JSON number; it is kept as given.
  static Value number(std::string text);
  static Value number(int64_t n);
  static Value string(std::string s);
  static Value array(Array elements);
  static Value object(Object members);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool isNull() const { return kind() == Kind::Null; }

  // Each accessor gives nullopt/nullptr when the value is of another kind or, for numbers,
  // does not fit: the integer conversions refuse fractions, exponents and out-of-range values.
  std::optional<bool> asBool() const;
  std::optional<int64_t> asInt64() const;
  std::optional<uint64_t> asUint64() const;
  std::optional<double> asDouble() const;
  const std::string* asString() const;
  const Array* asArray() const;
  const Object* asObject() const;
  // The number's text as written ("1.0", "1e5", "-0"); empty for other kinds.
  std::string_view numberText() const;

  // Object member lookup by the reading rules: the last member with exactly this name, else
  // the last whose name matches without regard to ASCII case. nullptr if none or not an object.
  const Value* find(std::string_view name) const;

  // The value's text in the parsed input, byte for byte; empty for values built in code.
  std::string_view raw() const { return raw_; }
  // Drops the views of the parsed input in this value and everything in it (raw() becomes
  // empty), so that the value may outlive that input.
  void forgetSource();

 private:
  friend class Parser;
  struct NumberText {
    std::string text;
  };
  std::variant<std::monostate, bool, NumberText, std::string, Array, Object> data_;
  std::string_view raw_;
};

struct Member {
  std::string name;
  Value value;
};

// Where a syntax error was found, as a typed payload of the parse error (base::as<SyntaxError>).
struct SyntaxError {
  size_t offset = 0;  // byte offset into the document
};

struct ParseOptions {
  // Deeper nesting is an error (not a stack overflow).
  size_t maxDepth = 512;
};

// Parses a document holding exactly one value, with optional white space around it. Strict
// RFC 8259: no trailing commas, leading zeros, control characters in strings, bad escapes or
// byte order mark. Lone surrogate escapes and invalid UTF-8 in strings decode as U+FFFD.
// Errors read "json: <problem> at offset N" and carry a SyntaxError payload.
base::Result<Value> parse(std::string_view text, ParseOptions options = {});

// Whether `text` is exactly one valid JSON value (white space around allowed).
bool valid(std::string_view text);

// Re-indents a valid document: no prefix, `indent` per nesting level, one member or element per
// line, a space after each colon, `{}` and `[]` for empty containers. Strings and numbers keep
// their exact text. Leading and trailing white space is dropped.
base::Result<std::string> reindent(std::string_view text, std::string_view indent = "  ");

// A JSON value kept as text, passed through byte for byte (JSON-RPC ids, tool results). Empty
// means absent; a member present with null holds "null".
struct Raw {
  std::string text;
  bool empty() const { return text.empty(); }
  bool operator==(const Raw&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Member tables

// Flags of one member in a record's table. `base64`: a std::string of raw bytes, carried as a
// string in standard base64.
enum FieldFlags : unsigned { noFlags = 0, omitEmpty = 1, base64 = 2 };

// One member of a record: its JSON name and the field it binds. `R` may be a base of the record
// the table belongs to.
template <class R, class F>
struct Field {
  std::string_view name;
  F R::*ptr;
  FieldFlags flags = noFlags;
};

template <class R, class F>
constexpr Field<R, F> field(std::string_view name, F R::*ptr, FieldFlags flags = noFlags) {
  return {name, ptr, flags};
}

namespace detail {
template <class T>
constexpr auto asTuple(const T& fieldOrTable) {
  if constexpr (requires { std::tuple_size<T>::value; }) {
    return fieldOrTable;
  } else {
    return std::tuple<T>(fieldOrTable);
  }
}
}  // namespace detail

// A record's table: fields, and whole tables (a base record's) spliced in where they stand.
template <class... Parts>
constexpr auto members(const Parts&... parts) {
  return std::tuple_cat(detail::asTuple(parts)...);
}

// A record with a member table: `jsonMembers(const T*)` found by argument-dependent lookup.
template <class T>
concept Described = requires(const T* p) {
  jsonMembers(p);
};

class Value;
class Path;
class Writer;
template <Described T>
bool fromJSON(const Value& v, T& out, Path p);
template <Described T>
void toJSON(Writer& w, const T& in);

// ---------------------------------------------------------------------------------------------
// Binding

// Where in a document a value sits, for error messages ("items[3].created_at"). Paths are
// built on the stack as binding descends; the Root collects the first failure.
class Path {
 public:
  class Root {
   public:
    explicit Root(bool strict = false) : strict_(strict) {}
    Root(const Root&) = delete;
    Root& operator=(const Root&) = delete;
    bool strict() const { return strict_; }
    bool failed() const { return static_cast<bool>(error_); }
    // The first failure reported below this root, or success.
    base::Error error() const { return error_; }

   private:
    friend class Path;
    bool strict_;
    base::Error error_;
  };

  Path(Root& root) : root_(&root) {}  // NOLINT: a Root is the top of every path

  Path field(std::string_view name) const { return Path(root_, this, name, 0); }
  Path index(size_t i) const { return Path(root_, this, {}, i + 1); }
  bool strict() const { return root_->strict_; }

  // Records a failure here unless an earlier one was recorded; always returns false so that
  // `return p.report("...")` ends a fromJSON.
  bool report(std::string_view problem) const;
  // "items[3].created_at"; empty at the root.
  std::string text() const;

 private:
  Path(Root* root, const Path* parent, std::string_view name, size_t index1)
      : root_(root), parent_(parent), name_(name), index1_(index1) {}
  Root* root_;
  const Path* parent_ = nullptr;
  std::string_view name_;
  size_t index1_ = 0;  // element index + 1; 0 for a named member
};

// Binds the members of an object to fields. Each map() looks the member up by the reading
// rules and binds it; a missing member leaves the field alone. In strict mode the mapper
// reports, when it is destroyed, the first member that no map() call matched.
class ObjectMapper {
 public:
  // Reports a failure (and converts to false) when `v` is not an object.
  ObjectMapper(const Value& v, Path path);
  ~ObjectMapper();
  ObjectMapper(const ObjectMapper&) = delete;
  ObjectMapper& operator=(const ObjectMapper&) = delete;

  explicit operator bool() const { return object_ != nullptr; }

  template <class T>
  bool map(std::string_view name, T& out);
  // A member written in standard base64, decoded into raw bytes.
  bool mapBase64(std::string_view name, std::string& out);

 private:
  const Value* lookup(std::string_view name);
  const Object* object_ = nullptr;
  Path path_;
  std::vector<bool> matched_;
};

bool fromJSON(const Value& v, bool& out, Path p);
bool fromJSON(const Value& v, std::string& out, Path p);
bool fromJSON(const Value& v, double& out, Path p);
bool fromJSON(const Value& v, base::Time& out, Path p);
bool fromJSON(const Value& v, Raw& out, Path p);
bool fromJSON(const Value& v, Value& out, Path p);

namespace detail {
bool integerFromJSON(const Value& v, int64_t& out, int64_t min, int64_t max, Path p);
bool unsignedFromJSON(const Value& v, uint64_t& out, uint64_t max, Path p);
}  // namespace detail

template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) bool fromJSON(const Value& v, I& out,
                                                                          Path p) {
  if constexpr (std::is_signed_v<I>) {
    int64_t n = 0;
    if (!detail::integerFromJSON(v, n, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                                 p)) {
      return false;
    }
    out = static_cast<I>(n);
  } else {
    uint64_t n = 0;
    if (!detail::unsignedFromJSON(v, n, std::numeric_limits<I>::max(), p)) return false;
    out = static_cast<I>(n);
  }
  return true;
}

// Binds one value to `out` by the null rule: null leaves `out` alone (an optional becomes
// nullopt; a Raw or Value takes the null itself); anything else goes to fromJSON.
template <class T>
bool bind(const Value& v, T& out, Path p);

template <class T>
bool fromJSON(const Value& v, std::optional<T>& out, Path p) {
  T inner{};
  if (!bind(v, inner, p)) return false;
  out = std::move(inner);
  return true;
}

template <class T>
bool fromJSON(const Value& v, std::vector<T>& out, Path p) {
  const Array* a = v.asArray();
  if (!a) return p.report("expected array, got " + std::string(kindName(v.kind())));
  std::vector<T> result(a->size());
  for (size_t i = 0; i < a->size(); ++i) {
    if (!bind((*a)[i], result[i], p.index(i))) return false;
  }
  out = std::move(result);
  return true;
}

template <class T>
bool fromJSON(const Value& v, std::map<std::string, T>& out, Path p) {
  const Object* o = v.asObject();
  if (!o) return p.report("expected object, got " + std::string(kindName(v.kind())));
  std::map<std::string, T> result;
  for (const Member& m : *o) {
    T item{};
    if (!bind(m.value, item, p.field(m.name))) return false;
    result.insert_or_assign(m.name, std::move(item));
  }
  out = std::move(result);
  return true;
}

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <class T>
bool bind(const Value& v, T& out, Path p) {
  if constexpr (std::is_same_v<T, Raw> || std::is_same_v<T, Value>) {
    return fromJSON(v, out, p);
  } else {
    if (v.isNull()) {
      if constexpr (detail::IsOptional<T>::value) out.reset();
      return true;
    }
    return fromJSON(v, out, p);
  }
}

template <class T>
bool ObjectMapper::map(std::string_view name, T& out) {
  if (!object_) return false;
  const Value* m = lookup(name);
  return !m || bind(*m, out, path_.field(name));
}

struct DecodeOptions {
  bool strict = false;  // refuse members that no field matches
  ParseOptions parse = {};
};

// Binds an already parsed value. The error names the member: `json: "items[2].id": expected
// number, got string`.
template <class T>
base::Status decodeValue(const Value& v, T& out, DecodeOptions options = {}) {
  Path::Root root(options.strict);
  bool ok = bind(v, out, Path(root));
  if (root.failed()) return root.error();
  if (!ok) return base::Error::New("json: cannot decode value");
  return {};
}

// Parses `text` (exactly one value) and binds it to `out`.
template <class T>
base::Status decode(std::string_view text, T& out, DecodeOptions options = {}) {
  base::Result<Value> v = parse(text, options.parse);
  if (!v) return v.error();
  return decodeValue(*v, out, options);
}

// ---------------------------------------------------------------------------------------------
// Writing

struct WriteOptions {
  // Both empty: compact. Otherwise each member or element starts a new line with `prefix`
  // followed by `indent` once per nesting level; a space follows each colon; empty containers
  // stay `{}` and `[]`. The first line has no prefix and no final line feed is added.
  std::string prefix = {};
  std::string indent = {};
};

// Writes JSON text member by member into a string, without building a tree. Commas, colons and
// line breaks are placed by the writer; callers only say what comes next.
class Writer {
 public:
  explicit Writer(std::string& out, WriteOptions options = {});

  void null();
  void boolean(bool b);
  void integer(int64_t n);
  void unsignedInteger(uint64_t n);
  // Shortest text that reads back as the same double; NaN and infinities are written as null.
  void number(double d);
  // A number whose text the caller already has; it is written as given.
  void numberText(std::string_view text);
  void string(std::string_view s);
  // A JSON text written as given; empty text is written as null.
  void raw(std::string_view json);
  // Raw bytes as a string in standard base64, encoded straight into the output.
  void base64String(std::string_view bytes);

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);
  // A member name already quoted and escaped as JSON, written as given.
  void rawKey(std::string_view quoted);

  // w.object([&] { w.member(...); ... });
  template <class F>
  void object(F&& body) {
    beginObject();
    std::forward<F>(body)();
    endObject();
  }
  template <class F>
  void array(F&& body) {
    beginArray();
    std::forward<F>(body)();
    endArray();
  }

  template <class T>
  void value(const T& v);
  template <class T>
  void member(std::string_view name, const T& v) {
    key(name);
    value(v);
  }
  // Leaves the member out when the value is empty (see isEmpty).
  template <class T>
  void memberOmitEmpty(std::string_view name, const T& v);

 private:
  void beforeValue();
  void newline();
  void afterName();
  std::string& out_;
  WriteOptions options_;
  bool pretty_;
  // A line feed, the prefix and the indent for the deepest level reached.
  std::string lineStart_;
  // One entry per open container: whether it has an element yet. A byte each, as the bit
  // access of std::vector<bool> shows in re-indenting.
  std::vector<char> hasElement_;
  bool afterKey_ = false;
};

void toJSON(Writer& w, bool b);
void toJSON(Writer& w, std::string_view s);
inline void toJSON(Writer& w, const std::string& s) { toJSON(w, std::string_view(s)); }
inline void toJSON(Writer& w, const char* s) { toJSON(w, std::string_view(s)); }
void toJSON(Writer& w, double d);
void toJSON(Writer& w, const base::Time& t);
void toJSON(Writer& w, const Raw& r);
void toJSON(Writer& w, const Value& v);

template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) void toJSON(Writer& w, I n) {
  if constexpr (std::is_signed_v<I>) {
    w.integer(n);
  } else {
    w.unsignedInteger(n);
  }
}

template <class T>
void toJSON(Writer& w, const std::optional<T>& v) {
  if (v) {
    w.value(*v);
  } else {
    w.null();
  }
}

// The elements of a list that may be absent: none when it is.
template <class T>
std::span<const T> elements(const std::optional<std::vector<T>>& list) {
  if (!list) return {};
  return *list;
}

template <class T>
void toJSON(Writer& w, const std::vector<T>& v) {
  w.array([&] {
    for (const T& item : v) w.value(item);
  });
}

// std::map keeps its keys in ascending byte order already.
template <class T>
void toJSON(Writer& w, const std::map<std::string, T>& m) {
  w.object([&] {
    for (const auto& [k, item] : m) w.member(k, item);
  });
}

template <class T>
void Writer::value(const T& v) {
  toJSON(*this, v);
}

// The "omit when empty" test: false, zero, empty text, empty list or map, nullopt, empty Raw,
// null Value and the zero Time are empty; records never are.
template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, base::Time>) {
    return v.isZero();
  } else if constexpr (std::is_same_v<T, Raw>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.isNull();
  } else if constexpr (detail::IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();  // vectors and maps
  } else {
    return false;
  }
}

template <class T>
void Writer::memberOmitEmpty(std::string_view name, const T& v) {
  if (!isEmpty(v)) member(name, v);
}

// Encodes any value that has a toJSON overload.
template <class T>
std::string encode(const T& v, WriteOptions options = {}) {
  std::string out;
  Writer w(out, std::move(options));
  w.value(v);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Records with member tables

namespace detail {
template <class F, class V>
bool readMember(ObjectMapper& o, const F& f, V& v) {
  if constexpr (std::is_same_v<V, std::string>) {
    if (f.flags & base64) return o.mapBase64(f.name, v);
  }
  return o.map(f.name, v);
}

template <class F, class V>
void writeMember(Writer& w, const F& f, const V& v) {
  if ((f.flags & omitEmpty) && isEmpty(v)) return;
  w.key(f.name);
  if constexpr (std::is_same_v<V, std::string>) {
    if (f.flags & base64) return w.base64String(v);
  }
  w.value(v);
}
}  // namespace detail

template <Described T>
bool fromJSON(const Value& v, T& out, Path p) {
  ObjectMapper o(v, p);
  if (!o) return false;
  return std::apply(
      [&](const auto&... f) { return (detail::readMember(o, f, out.*(f.ptr)) && ...); },
      jsonMembers(static_cast<const T*>(nullptr)));
}

template <Described T>
void toJSON(Writer& w, const T& in) {
  w.object([&] {
    std::apply([&](const auto&... f) { (detail::writeMember(w, f, in.*(f.ptr)), ...); },
               jsonMembers(static_cast<const T*>(nullptr)));
  });
}

}  // namespace quillmar::json
