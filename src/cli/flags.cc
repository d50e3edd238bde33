/*
 * Binds named flags to variables and fills them from command-line arguments. Each flag is reached
 * through a Value, which turns text into the target's type and back, so the parser itself only
 * knows names, the boolean case and errors. Declaring comes first: it stores the starting value in
 * the target and notes it as the default text. parse() then takes flags off the front of the
 * arguments until one does not look like a flag, and keeps the remainder. The listing is built
 * from the same table of flags that the parser searches.
 */
#include "cli/flags.h"

#include <charconv>
#include <cstdlib>
#include <limits>
#include <optional>

#include "base/duration.h"
#include "base/output.h"
#include "base/quote.h"

namespace quillmar::cli {

const base::Error ErrHelp = base::Error::New("flag: help requested");

namespace {

// One inspector serves every FlagSet in the process. Being a local static, it is built on first
// use, so it can be set even while other globals are still being initialised.
std::function<void(const FlagSet&)>& inspector() {
  static std::function<void(const FlagSet&)> current;
  return current;
}

// Accepts the spellings people use for booleans on command lines.
std::optional<bool> parseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

template <class T>
base::Error parseInteger(std::string_view text, T& out) {
  // from_chars does not accept a leading plus, so it is removed here. The check after it keeps
  // "+-5" from being read as -5.
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (text.empty() || text[0] == '-') return base::Error::New("parse error");
  }
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) return base::Error::New("value out of range");
  // Reading must end at the last character, so "12x" fails, and so does an empty text. The target
  // is written only after these checks and keeps its old value on failure.
  if (ec != std::errc() || end != text.data() + text.size()) return base::Error::New("parse error");
  out = value;
  return {};
}

class BoolValue final : public Value {
 public:
  explicit BoolValue(bool& target) : target_(target) {}
  base::Error Set(std::string_view text) override {
    const std::optional<bool> v = parseBool(text);
    if (!v) return base::Error::New("parse error");
    target_ = *v;
    return {};
  }
  std::string String() const override { return target_ ? "true" : "false"; }
  std::string zeroText() const override { return "false"; }
  std::string_view typeName() const override { return "bool"; }
  bool isBool() const override { return true; }

 private:
  bool& target_;
};

class StringValue final : public Value {
 public:
  explicit StringValue(std::string& target) : target_(target) {}
  base::Error Set(std::string_view text) override {
    target_ = text;
    return {};
  }
  std::string String() const override { return target_; }
  std::string_view typeName() const override { return "string"; }

 private:
  std::string& target_;
};

// Both integer widths show as "int" in the listing, but the range check follows T: 3000000000 fits
// int64_t and is out of range for a 32-bit int.
template <class T>
class IntegerValue final : public Value {
 public:
  explicit IntegerValue(T& target) : target_(target) {}
  base::Error Set(std::string_view text) override { return parseInteger(text, target_); }
  std::string String() const override { return std::to_string(target_); }
  std::string zeroText() const override { return "0"; }
  std::string_view typeName() const override { return "int"; }

 private:
  T& target_;
};

class DurationValue final : public Value {
 public:
  explicit DurationValue(base::Duration& target) : target_(target) {}
  base::Error Set(std::string_view text) override {
    auto d = base::parseDuration(text);
    // The cause reported by parseDuration is dropped in favour of the same short text the other
    // types use, which parseOne puts after the flag and its value.
    if (!d) return base::Error::New("parse error");
    target_ = *d;
    return {};
  }
  std::string String() const override { return base::formatDuration(target_); }
  std::string zeroText() const override { return "0s"; }
  std::string_view typeName() const override { return "duration"; }

 private:
  base::Duration& target_;
};

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)), output_(base::writeStderr) {}

void FlagSet::define(std::string name, std::string usage, Value& value) {
  // Two flags of one name would make the command line ambiguous, so the program stops at once,
  // whatever arguments it was given.
  if (flags_.contains(name)) {
    base::writeStderr(name_ + " flag redefined: " + name + "\n");
    std::abort();
  }
  // The default text is taken from the value as it is now, before any parsing, so the listing goes
  // on showing the default after the flag has been set.
  flags_.emplace(std::move(name), Flag{std::move(usage), value.String(), &value, false, {}});
}

template <class V, class T>
void FlagSet::defineOwned(T& target, std::string name, T value, std::string usage) {
  // The target has to hold the starting value before define() runs, because define() reads the
  // default text back through the new Value. The flag table keeps a plain pointer to that Value;
  // owned_ keeps it alive, and its address stays the same when the vector grows.
  target = std::move(value);
  owned_.push_back(std::make_unique<V>(target));
  define(std::move(name), std::move(usage), *owned_.back());
}

void FlagSet::boolVar(bool& target, std::string name, bool value, std::string usage) {
  defineOwned<BoolValue>(target, std::move(name), value, std::move(usage));
}
void FlagSet::stringVar(std::string& target, std::string name, std::string value,
                        std::string usage) {
  defineOwned<StringValue>(target, std::move(name), std::move(value), std::move(usage));
}
void FlagSet::intVar(int& target, std::string name, int value, std::string usage) {
  defineOwned<IntegerValue<int>>(target, std::move(name), value, std::move(usage));
}
void FlagSet::int64Var(int64_t& target, std::string name, int64_t value, std::string usage) {
  defineOwned<IntegerValue<int64_t>>(target, std::move(name), value, std::move(usage));
}
void FlagSet::durationVar(base::Duration& target, std::string name, base::Duration value,
                          std::string usage) {
  defineOwned<DurationValue>(target, std::move(name), value, std::move(usage));
}
void FlagSet::var(Value& value, std::string name, std::string usage) {
  define(std::move(name), std::move(usage), value);
}

bool FlagSet::isSet(std::string_view name) const {
  auto it = flags_.find(name);
  // An unknown name simply counts as not set. The map's transparent comparison lets a string_view
  // be looked up without building a string.
  return it != flags_.end() && it->second.set;
}

Value* FlagSet::lookup(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : it->second.value;
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const FlagInfo& flag : describe()) {
    out += "  -" + flag.name + " " + flag.typeName + "\n    \t";
    // A line feed inside the help text is followed by the same indent as the first line, so a
    // longer text stays under its flag.
    for (char c : flag.help) out += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    out += '\n';
  }
  return out;
}

void FlagSet::complete(std::string_view name, Completion what) {
  auto it = flags_.find(name);
  // Completion can only be attached to a flag that is already declared, so this call has to come
  // after the one that defines the flag.
  if (it == flags_.end()) {
    base::writeStderr(name_ + " completes an undefined flag: " + std::string(name) + "\n");
    std::abort();
  }
  it->second.completion = std::move(what);
}

std::vector<FlagInfo> FlagSet::describe() const {
  std::vector<FlagInfo> out;
  for (const auto& [name, flag] : flags_) {
    std::string help = flag.usage;
    // A default equal to the type's zero text is left out: an int flag starting at 0 shows
    // nothing, one starting at 8080 shows "(default 8080)". Text defaults are quoted.
    if (flag.defaultText != flag.value->zeroText()) {
      const bool isText = flag.value->typeName() == "string";
      help += " (default " + (isText ? base::quote(flag.defaultText) : flag.defaultText) + ")";
    }
    out.push_back(FlagInfo{name, std::string(flag.value->typeName()), std::move(help),
                           flag.value->isBool(), flag.completion});
  }
  return out;
}

void FlagSet::setInspector(std::function<void(const FlagSet&)> inspect) {
  // Replaces the earlier inspector; an empty function turns inspection off and lets parse() read
  // arguments again.
  inspector() = std::move(inspect);
}

base::Error FlagSet::failf(std::string message) {
  output_(message + "\n" + usage());
  return base::Error::New(std::move(message));
}

base::Status FlagSet::parse(std::span<const std::string> args) {
  if (inspector()) {
    inspector()(*this);
    return ErrHelp;
  }
  bool done = false;
  while (!done) {
    // A status that tests true is an error and ends the parse. Flags handled before it keep their
    // new values, and rest_ still holds what the last successful parse left.
    if (base::Status err = parseOne(args, done)) return err;
  }
  // parseOne has moved the front of the span past all it consumed, so what is left here is the
  // remainder.
  rest_.assign(args.begin(), args.end());
  return {};
}

// Consumes one flag (with its value) from the front of `args`, or sets `done` when the next
// argument ends the flags.
base::Status FlagSet::parseOne(std::span<const std::string>& args, bool& done) {
  // A lone "-" is too short to be a flag and counts as an ordinary argument, as does an empty one.
  if (args.empty() || args[0].size() < 2 || args[0][0] != '-') {
    done = true;
    return {};
  }
  const std::string& arg = args[0];
  size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the flags and is consumed
      args = args.subspan(1);
      done = true;
      return {};
    }
  }
  std::string_view name = std::string_view(arg).substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') return failf("bad flag syntax: " + arg);
  // Only the span moves on. arg, and the name and value cut from it, still refer to the caller's
  // strings.
  args = args.subspan(1);

  std::optional<std::string_view> value;
  // The first equals sign splits the text, so "-name=a=b" gives "a=b". "-name=" gives an empty
  // value, which is not the same as having none.
  if (const size_t eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Reached only when the set has no flag of this name, so a command can define its own -h or
    // -help.
    if (name == "help" || name == "h") {
      output_(usage());
      return ErrHelp;
    }
    return failf("flag provided but not defined: -" + std::string(name));
  }
  Flag& flag = it->second;
  // A boolean flag never takes the next argument: in "-v false" the flag becomes true and "false"
  // ends the flags.
  if (flag.value->isBool()) {
    if (base::Error err = flag.value->Set(value.value_or("true"))) {
      return failf("invalid boolean value " + base::quote(*value) + " for -" + std::string(name) +
                   ": " + err.message());
    }
  } else {
    if (!value) {
      if (args.empty()) return failf("flag needs an argument: -" + std::string(name));
      // The next argument is taken whatever it looks like, so "-n -5" gives -5 and even "--" would
      // be used as the value.
      value = args[0];
      args = args.subspan(1);
    }
    if (base::Error err = flag.value->Set(*value)) {
      return failf("invalid value " + base::quote(*value) + " for flag -" + std::string(name) +
                   ": " + err.message());
    }
  }
  // Marked only after Set succeeded. A flag given twice goes through Set twice, so for a plain
  // variable the last value stays.
  flag.set = true;
  return {};
}

}  // namespace quillmar::cli
