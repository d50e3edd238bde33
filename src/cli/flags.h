// Command-line flags of one command. The syntax every command shares: one or two leading
// dashes (-server and --server are the same flag); -name=value or -name value; a boolean flag
// alone means true and also takes -name=false; parsing stops at the first argument that is not
// a flag, or after a lone "--", which is consumed. -h, -help, --h and --help, unless the set
// defines such a flag, print the usage listing and return ErrHelp.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quillmar::cli {

// Returned by FlagSet::parse when help was asked for; the listing has been printed already.
extern const base::Error ErrHelp;

// A flag's value. Implement it for custom flags, e.g. a repeatable flag whose Set appends.
class Value {
 public:
  virtual ~Value() = default;
  // Takes the text given on the command line; a failure becomes the parser's "invalid value"
  // message.
  virtual base::Error Set(std::string_view text) = 0;
  // The current value as text; the listing shows it as the default unless it equals zeroText().
  virtual std::string String() const = 0;
  virtual std::string zeroText() const { return ""; }
  // The type word in the usage listing.
  virtual std::string_view typeName() const { return "value"; }
  // Boolean flags take no separate value argument.
  virtual bool isBool() const { return false; }
};

// What a shell can offer for a flag's value or a command's argument. Only shell completion and
// manual pages read it; parsing ignores it.
struct Completion {
  enum class Kind { none, file, directory, endpoint, words };
  Kind kind = Kind::none;
  std::vector<std::string> words;  // the choices, for Kind::words

  static Completion file() { return {Kind::file, {}}; }
  static Completion directory() { return {Kind::directory, {}}; }
  // The account's endpoint tokens.
  static Completion endpoint() { return {Kind::endpoint, {}}; }
  static Completion choices(std::vector<std::string> words) {
    return {Kind::words, std::move(words)};
  }
};

// One declared flag, as the usage listing shows it.
struct FlagInfo {
  std::string name;
  std::string typeName;
  std::string help;  // the usage and, unless it is the zero value, "(default ...)"
  bool isBool = false;
  Completion completion;
};

class FlagSet {
 public:
  // `name` is the command as typed ("login", "endpoints create"); the listing is headed
  // "Usage of <name>:".
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each binds a flag to `target`, which is set to `value` now and receives what the command
  // line gives. `target` must outlive the set. Defining a name twice is a programming error and
  // aborts.
  void boolVar(bool& target, std::string name, bool value, std::string usage);
  void stringVar(std::string& target, std::string name, std::string value, std::string usage);
  void intVar(int& target, std::string name, int value, std::string usage);
  void int64Var(int64_t& target, std::string name, int64_t value, std::string usage);
  void durationVar(base::Duration& target, std::string name, base::Duration value,
                   std::string usage);
  // A flag with a caller-owned value; its current String() is the default shown.
  void var(Value& value, std::string name, std::string usage);

  // Parses `args` (the arguments after the command). On failure the parser's one-line message
  // and the usage listing go to the output and the message comes back as the error; a help
  // request prints the listing and returns ErrHelp. Can be called again with other arguments;
  // flags keep what earlier calls set.
  base::Status parse(std::span<const std::string> args);

  // The arguments left after the last parse: the first non-flag argument and all after it.
  const std::vector<std::string>& args() const { return rest_; }
  // Whether a flag was given on the command line in any parse so far.
  bool isSet(std::string_view name) const;
  // The value of the flag with this name, or nullptr: for a program that reads its command line
  // by rules of its own but declares its flags here.
  Value* lookup(std::string_view name) const;

  // What completes a declared flag's value, and the argument after the flags.
  void complete(std::string_view flag, Completion what);
  void completeArgument(Completion what) { argument_ = std::move(what); }
  const Completion& argumentCompletion() const { return argument_; }
  // Every flag in name order, as usage() lists them.
  std::vector<FlagInfo> describe() const;

  // For a program that documents commands rather than runs them: while an inspector is set,
  // parse() hands it the set and returns ErrHelp without reading the arguments, so a command
  // stops right after declaring its flags. Set it before any thread parses.
  static void setInspector(std::function<void(const FlagSet&)> inspector);

  const std::string& name() const { return name_; }
  // "Usage of NAME:" and one entry per flag in name order, each ending with a line feed.
  std::string usage() const;
  // Where messages and the listing go (standard error unless replaced); called once per block.
  void setOutput(std::function<void(std::string_view)> output) { output_ = std::move(output); }

 private:
  struct Flag {
    std::string usage;
    std::string defaultText;
    Value* value;
    bool set = false;
    Completion completion;
  };
  void define(std::string name, std::string usage, Value& value);
  template <class V, class T>
  void defineOwned(T& target, std::string name, T value, std::string usage);
  base::Status parseOne(std::span<const std::string>& args, bool& done);
  base::Error failf(std::string message);

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::unique_ptr<Value>> owned_;
  std::vector<std::string> rest_;
  Completion argument_;
  std::function<void(std::string_view)> output_;
};

}  // namespace quillmar::cli
