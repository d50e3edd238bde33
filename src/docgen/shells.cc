/*
 * Turns a program's command tree into a completion script for bash, zsh or fish. Each generator
 * flattens the tree into commands with their paths and writes lookup functions keyed by
 * "path/word", which a fixed part of the script uses to follow the words typed so far. bash and
 * zsh share the subcommand and value lookups and the walking loop, while fish gets a condition on
 * each of its `complete` lines. The loop is put in at @WALK@ before the names are filled in,
 * because it contains @ID@ itself.
 */
#include "docgen/shells.h"

namespace quillmar::docgen {

namespace {

using Kind = cli::Completion::Kind;

// A command with the words that lead to it: "quillmar", "quillmar endpoints create".
struct Node {
  // Serves as the key in the generated case patterns and has to match the `cmdpath` that the
  // scripts build at run time, also joined with single spaces.
  std::string path;
  // Points into the tree given to nodes(), which must outlive the list.
  const Command* command;
};

// A command comes before its subcommands. Aliases get no node: the scripts turn an alias into the
// name before they extend the path.
void collect(const Command& c, const std::string& path, std::vector<Node>& out) {
  out.push_back(Node{path, &c});
  for (const Command& sub : c.subcommands) collect(sub, path + " " + sub.name, out);
}

std::vector<Node> nodes(const Command& program) {
  std::vector<Node> out;
  collect(program, program.name, out);
  return out;
}

// The program's name as a part of shell function names.
std::string ident(const Command& program) {
  // "quillmar-sandbox" becomes "quillmar_sandbox".
  std::string out = program.name;
  for (char& c : out) {
    if (c == '-') c = '_';
  }
  return out;
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that contains `from`, as in
  // quoting, is not replaced again. `from` must not be empty: it would match at every step and the
  // loop would not end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A fixed part of a script with @ID@ and @PROG@ filled in.
std::string fill(std::string_view text, const Command& program) {
  // Meant for the fixed text alone. Names, summaries and help texts are appended afterwards, so a
  // marker inside them stays as it is.
  return replaced(replaced(std::string(text), "@ID@", ident(program)), "@PROG@", program.name);
}

// `text` as one single-quoted word of sh, zsh and fish alike ('\'' does not work in fish).
std::string quotedSh(std::string_view text) {
  // it's becomes 'it'\''s': the quote is closed, an escaped one added and the quote opened again.
  return "'" + replaced(std::string(text), "'", "'\\''") + "'";
}
std::string quotedFish(std::string_view text) {
  // Backslashes are doubled first; the other way round, the one put before a quote would be
  // doubled as well. it's becomes 'it\'s'.
  return "'" + replaced(replaced(std::string(text), "\\", "\\\\"), "'", "\\'") + "'";
}

// A help text on one line.
std::string oneLine(std::string_view text) { return replaced(std::string(text), "\n", " "); }

// These words are the case labels of the offer functions in the bash and zsh scripts, so a new
// kind needs a branch in both. The empty word for `none` is what the scripts test for to offer
// nothing.
std::string kindWord(Kind kind) {
  switch (kind) {
    case Kind::file:
      return "file";
    case Kind::directory:
      return "directory";
    case Kind::endpoint:
      return "endpoint";
    case Kind::words:
      return "words";
    case Kind::none:
      break;
  }
  return "";
}

bool usesEndpoints(const Command& program) {
  for (const Node& n : nodes(program)) {
    // One use anywhere in the tree is enough, be it as an argument or as a flag's value.
    if (n.command->argument.kind == Kind::endpoint) return true;
    for (const Flag& f : n.command->flags) {
      if (f.completion.kind == Kind::endpoint) return true;
    }
  }
  return false;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// --- bash and zsh share the case syntax of these two functions ------------------------------

std::string subFunction(const Command& program) {
  std::string out = fill(
      "# The name of the subcommand that word $2 stands for after the command at path $1.\n"
      "__@ID@_sub() {\n  case \"$1/$2\" in\n",
      program);
  for (const Node& n : nodes(program)) {
    for (const Command& sub : n.command->subcommands) {
      // Quoted, so that the shell compares the name literally and not as a pattern. An alias joins
      // the same branch, which prints the name, so the path stays the one that the other tables
      // know.
      std::string pattern = quotedSh(n.path + "/" + sub.name);
      if (!sub.alias.empty()) pattern += " | " + quotedSh(n.path + "/" + sub.alias);
      out += "    " + pattern + ") echo " + sub.name + " ;;\n";
    }
  }
  // The failing status passes through name=$(...) in the walk, which then counts the word as an
  // argument.
  return out + "    *) return 1 ;;\n  esac\n}\n\n";
}

std::string valueFunction(const Command& program) {
  std::string out = fill(
      "# Offers the values of flag $2 of the command at path $1.\n"
      "__@ID@_value() {\n  case \"$1/$2\" in\n",
      program);
  for (const Node& n : nodes(program)) {
    for (const Flag& f : n.command->flags) {
      // A flag without a completion gets no branch, and the case then falls through without
      // offering anything.
      if (f.completion.kind == Kind::none) continue;
      out += "    " + quotedSh(n.path + "/" + f.name) + ") " + fill("__@ID@_offer ", program) +
             kindWord(f.completion.kind);
      // All words travel as one argument and are split at blanks by the offer function, so a
      // single word cannot contain a blank.
      if (f.completion.kind == Kind::words) out += " " + quotedSh(joined(f.completion.words));
      out += " ;;\n";
    }
  }
  return out + "  esac\n}\n\n";
}

std::string valuedNames(const Command& c) {
  // Blanks stand on both sides of each name because the walk searches for " name ": with " o out "
  // the name "ou" is not found. Names go in without dashes, as the walk strips those first.
  std::string out = " ";
  for (const Flag& f : c.flags) {
    if (!f.value.empty()) out += f.name + " ";
  }
  return out;
}

std::string endpointsFunction(const Command& program) {
  // The offer functions still mention the helper then, but no generated line asks them for
  // `endpoint`.
  if (!usesEndpoints(program)) return "";
  return fill(
      R"sh(# The account's endpoint tokens, from `quillmar endpoints --json`; nothing at all when it fails
# or takes longer than two seconds, so that completion neither hangs nor shows an error.
__@ID@_endpoints() {
  QUILLMAR_NO_UPDATE_CHECK=1 timeout 2 quillmar endpoints --json </dev/null 2>/dev/null |
    sed -n 's/^    "token": "\([A-Za-z0-9._~-]*\)",\{0,1\}$/\1/p'
}

)sh",
      program);
}

// The part of the main function that walks the words before the cursor: it leaves the command
// at `cmdpath` with its table loaded, `expect` naming a flag whose value comes next, `fresh` set
// while nothing but subcommands followed the command, and `args` counting its arguments.
constexpr std::string_view kWalk = R"sh(    if [[ $word == '=' && -n $last ]]; then
      expect=$last last=
      continue
    fi
    last=
    if [[ -n $expect ]]; then
      expect=
    elif [[ $word == -?* ]]; then
      name=${word#-} name=${name#-} name=${name%%=*}
      last=$name fresh=0
      [[ $word != *=* && $valued == *" $name "* ]] && expect=$name
    elif ((fresh)) && name=$(__@ID@_sub "$cmdpath" "$word"); then
      cmdpath="$cmdpath $name"
      __@ID@_table "$cmdpath"
    else
      fresh=0
      ((args++))
    fi
  done
)sh";

// --- bash ----------------------------------------------------------------------------------

std::string bashTable(const Command& program) {
  // The generated function assigns variables that the calling main function declares local, which
  // works because shell functions see their caller's locals.
  std::string out = fill(
      "# What the command at path $1 takes: subs (its subcommands), flags (as written), valued\n"
      "# (the names of the flags that take a value) and argument (what its argument is).\n"
      "__@ID@_table() {\n  case $1 in\n",
      program);
  for (const Node& n : nodes(program)) {
    std::vector<std::string> subs, flags;
    for (const Command& s : n.command->subcommands) subs.push_back(s.name);
    // With dashes, since these are matched against the word as typed.
    for (const Flag& f : n.command->flags) flags.push_back(f.spelled());
    out += "    " + quotedSh(n.path) + ")\n      subs=" + quotedSh(joined(subs)) +
           " flags=" + quotedSh(joined(flags)) +
           "\n      valued=" + quotedSh(valuedNames(*n.command)) +
           " argument=" + kindWord(n.command->argument.kind) + " ;;\n";
  }
  return out + "  esac\n}\n\n";
}

// A flag awaiting its value comes first, then flags, then subcommands, and the argument while none
// has been given. When bash splits "--out=a" into "--out", "=" and "a", the walk sets `expect` to
// "out" and `cur` is already "a". When the word stays whole, `prefix` becomes "--out=", `cur`
// becomes "a", and the prefix is put back before each candidate. The assignments on that line run
// from left to right, so `cur` has to change last.
constexpr std::string_view kBashMain = R"sh(__@ID@_offer() {
  case $1 in
    file) compopt -o filenames 2>/dev/null; mapfile -t COMPREPLY < <(compgen -f -- "$cur") ;;
    directory) compopt -o filenames 2>/dev/null; mapfile -t COMPREPLY < <(compgen -d -- "$cur") ;;
    words) mapfile -t COMPREPLY < <(compgen -W "$2" -- "$cur") ;;
    endpoint) mapfile -t COMPREPLY < <(compgen -W "$(__@ID@_endpoints)" -- "$cur") ;;
  esac
}

_@ID@() {
  local cur=${COMP_WORDS[COMP_CWORD]} cmdpath=@PROG@ subs flags valued argument
  local word name last= expect= fresh=1 args=0 prefix= i
  __@ID@_table "$cmdpath"
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
@WALK@  # bash splits "--flag=value" at "=" unless COMP_WORDBREAKS was changed; either way the
  # value is completed alone and given back with what stood before it.
  if [[ $cur == '=' && -n $last ]]; then
    expect=$last cur=
  elif [[ $cur == -*=* ]]; then
    name=${cur%%=*} prefix=${cur%%=*}= cur=${cur#*=}
    name=${name#-} expect=${name#-}
  fi
  COMPREPLY=()
  if [[ -n $expect ]]; then
    __@ID@_value "$cmdpath" "$expect"
    [[ -n $prefix ]] && COMPREPLY=("${COMPREPLY[@]/#/$prefix}")
  elif [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$flags" -- "$cur")
  elif ((fresh)) && [[ -n $subs ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$subs" -- "$cur")
  elif ((args == 0)) && [[ -n $argument ]]; then
    __@ID@_offer "$argument"
  fi
  return 0
}
complete -F _@ID@ @PROG@
)sh";

// --- zsh -----------------------------------------------------------------------------------

std::string zshSpec(const Command& program) {
  std::string out = fill(
      "# What the command at path $1 takes: subs and flags (\"name:help\" for _describe), valued\n"
      "# (the names of the flags that take a value) and argument (what its argument is).\n"
      "__@ID@_table() {\n  case $1 in\n",
      program);
  for (const Node& n : nodes(program)) {
    out += "    " + quotedSh(n.path) + ")\n      subs=(";
    for (const Command& s : n.command->subcommands) {
      // _describe takes what stands before the first colon as the word to insert and the rest as
      // its description. Without a summary the colon is left out too.
      out +=
          "\n        " + quotedSh(s.summary.empty() ? s.name : s.name + ":" + oneLine(s.summary));
    }
    out += ")\n      flags=(";
    for (const Flag& f : n.command->flags) {
      out += "\n        " + quotedSh(f.spelled() + ":" + oneLine(f.help));
    }
    out += ")\n      valued=" + quotedSh(valuedNames(*n.command)) +
           " argument=" + kindWord(n.command->argument.kind) + " ;;\n";
  }
  return out + "  esac\n}\n\n";
}

// The walk starts at 2, since zsh counts `words` from 1 and the first is the program. `compset -P
// '*='` takes "--flag=" out of the word being completed, so candidates are matched against the
// value alone. ${=2} asks for the splitting at blanks that zsh does not do by itself. The call on
// the last line is needed because the file is loaded as the body of the function: the first
// completion would otherwise define the functions and offer nothing.
constexpr std::string_view kZshMain = R"sh(__@ID@_offer() {
  local -a tokens
  case $1 in
    file) _files ;;
    directory) _files -/ ;;
    words) compadd -- ${=2} ;;
    endpoint) tokens=(${(f)"$(__@ID@_endpoints)"}); compadd -a tokens ;;
  esac
}

_@ID@() {
  local cur=${words[CURRENT]} cmdpath=@PROG@ valued argument
  local word name last= expect= fresh=1 args=0 i
  local -a subs flags
  __@ID@_table "$cmdpath"
  for ((i = 2; i < CURRENT; i++)); do
    word=${words[i]}
@WALK@  if [[ $cur == -*=* ]]; then
    name=${cur%%=*} name=${name#-} expect=${name#-}
    compset -P '*='
  fi
  if [[ -n $expect ]]; then
    __@ID@_value "$cmdpath" "$expect"
  elif [[ $cur == -* ]]; then
    _describe -t flags flag flags
  elif ((fresh && ${#subs})); then
    _describe -t commands command subs
  elif ((args == 0)) && [[ -n $argument ]]; then
    __@ID@_offer "$argument"
  fi
}

_@ID@ "$@"
)sh";

// --- fish ----------------------------------------------------------------------------------

// The options of `complete` that offer what `what` names; empty for nothing.
std::string fishValues(const cli::Completion& what, const Command& program) {
  switch (what.kind) {
    case Kind::file:
      // Turns file names back on for this one place, after the script's `complete -f` turned them
      // off for the program.
      return " -F";
    case Kind::directory:
      return " -a '(__fish_complete_directories)'";
    case Kind::endpoint:
      // Inside single quotes the substitution runs when the user completes, not when the script is
      // loaded.
      return fill(" -a '(__@ID@_endpoints)'", program);
    case Kind::words:
      return " -a " + quotedFish(joined(what.words));
    case Kind::none:
      break;
  }
  return "";
}

std::string fishFlag(const Flag& f, const Command& program) {
  // fish wants names without dashes: "o" gives -s o and "out" gives -l out.
  std::string out = f.name.size() == 1 ? " -s " + f.name : " -l " + f.name;
  // -r: the flag takes a value; -x also keeps file names out unless -F asks for them.
  if (!f.value.empty()) out += f.completion.kind == Kind::file ? " -r" : " -x";
  return out + fishValues(f.completion, program) + " -d " + quotedFish(oneLine(f.help));
}

// `commandline -opc` gives the words before the cursor, and the program itself is dropped from
// them. After "quillmar endpoints --json " the path is "quillmar endpoints" and `fresh` is 0, so
// the flags of that command are offered but not its subcommands. Once `fresh` is 0 no later word
// can extend the path.
constexpr std::string_view kFishHead =
    R"sh(# The command the words before the cursor lead to is $argv[1]; with a second argument, also
# nothing but subcommands followed it yet.
function __@ID@_at --argument-names want fresh_only
    set -l words (commandline -opc)
    set -e words[1]
    set -l cmdpath @PROG@
    set -l fresh 1
    set -l name
    for word in $words
        if test $fresh = 1; and set name (__@ID@_sub $cmdpath $word)
            set cmdpath "$cmdpath $name"
        else
            set fresh 0
        end
    end
    test "$cmdpath" = "$want"; and begin
        test -z "$fresh_only"; or test $fresh = 1
    end
end

complete -c @PROG@ -f
)sh";

// With -f, `string replace` prints just the lines that matched, as sed -n with p does in the other
// two scripts.
constexpr std::string_view kFishEndpoints =
    R"sh(# The account's endpoint tokens, from `quillmar endpoints --json`; nothing at all when it fails
# or takes longer than two seconds, so that completion neither hangs nor shows an error.
function __@ID@_endpoints
    QUILLMAR_NO_UPDATE_CHECK=1 timeout 2 quillmar endpoints --json </dev/null 2>/dev/null |
        string replace -rf '^    "token": "([A-Za-z0-9._~-]*)",?$' '$1'
end

)sh";

std::string fishSub(const Command& program) {
  std::string out = fill(
      "function __@ID@_sub --argument-names cmdpath word\n"
      "    switch \"$cmdpath/$word\"\n",
      program);
  for (const Node& n : nodes(program)) {
    for (const Command& sub : n.command->subcommands) {
      out += "        case " + quotedFish(n.path + "/" + sub.name);
      if (!sub.alias.empty()) out += " " + quotedFish(n.path + "/" + sub.alias);
      out += "\n            echo " + sub.name + "\n";
    }
  }
  // `set name (...)` hands this status on, so the condition in the walk fails for a word that is
  // no subcommand.
  return out + "        case '*'\n            return 1\n    end\nend\n\n";
}

}  // namespace

std::string bashCompletion(const Command& program) {
  std::string out = fill(
      "# bash completion for @PROG@, generated by quillmar-docgen from the "
      "program's own declarations.\n\n",
      program);
  out += subFunction(program) + bashTable(program) + valueFunction(program) +
         endpointsFunction(program);
  return out + fill(replaced(std::string(kBashMain), "@WALK@", kWalk), program);
}

std::string zshCompletion(const Command& program) {
  // compinit reads the first line of a file to learn which command it completes, so #compdef has
  // to come before the comment.
  std::string out = fill(
      "#compdef @PROG@\n# zsh completion for @PROG@, generated by quillmar-docgen "
      "from the program's own declarations.\n\n",
      program);
  out +=
      subFunction(program) + zshSpec(program) + valueFunction(program) + endpointsFunction(program);
  return out + fill(replaced(std::string(kZshMain), "@WALK@", kWalk), program);
}

std::string fishCompletion(const Command& program) {
  std::string out = fill(
      "# fish completion for @PROG@, generated by quillmar-docgen from the "
      "program's own declarations.\n\n",
      program);
  out += fishSub(program);
  if (usesEndpoints(program)) out += fill(kFishEndpoints, program);
  out += fill(kFishHead, program);
  for (const Node& n : nodes(program)) {
    std::string at = fill("complete -c @PROG@ -n ", program);
    // The path sits in double quotes within the single-quoted condition, which makes "quillmar
    // endpoints" one argument: -n '__quillmar_at "quillmar endpoints"'.
    std::string where = fill("__@ID@_at \"", program) + n.path + "\"";
    for (const Command& s : n.command->subcommands) {
      // The second argument may be any word that is not empty; it limits the line to the time
      // before a flag or an argument was typed.
      out += at + quotedFish(where + " fresh") + " -a " + s.name;
      if (!s.summary.empty()) out += " -d " + quotedFish(oneLine(s.summary));
      out += "\n";
    }
    for (const Flag& f : n.command->flags)
      out += at + quotedFish(where) + fishFlag(f, program) + "\n";
    // Without a completion for the argument there is no line at all.
    if (std::string values = fishValues(n.command->argument, program); !values.empty()) {
      out += at + quotedFish(where) + values + "\n";
    }
  }
  return out;
}

}  // namespace quillmar::docgen
