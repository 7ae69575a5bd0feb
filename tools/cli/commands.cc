/*
 * Works on the command line through a table of commands and flags: it moves a command's flags from
 * before the command word to behind it, finds the first word the table does not know, and writes
 * completion scripts for bash, zsh and fish. The C++ walks and the generated scripts alike step
 * over a flag's separate value to find the command word, so a wrong takes_value in the table makes
 * them take a value for the command or the reverse. Nothing is kept between calls. The scripts
 * carry the table's names as text, so they must be generated again when the table changes.
 */
#include "cli/commands.h"

#include <fmt/format.h>

#include <algorithm>

#include "support/error.h"
#include "support/text.h"

namespace dovrin::cli {

// Names must match exactly. The result points into `commands` and is valid only as long as that
// vector is not changed.
const CommandSpec* CommandTable::Find(const std::string& name) const {
  for (const auto& c : commands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

namespace {

// Flags are stored and compared with their dashes, so callers cut off "=value" but keep the "--".
// The result points into `flags`.
const FlagSpec* FindFlag(const std::vector<FlagSpec>& flags, const std::string& name) {
  for (const auto& f : flags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

}  // namespace

// Gives an empty string when nothing is close, so callers can append the result to a message
// without a check.
std::string DidYouMean(const std::string& word, const std::vector<std::string>& candidates) {
  auto near = ClosestMatch(word, candidates);
  return near ? fmt::format("; did you mean {}?", Quote(*near)) : "";
}

namespace {

// A lone "-" counts as an ordinary word, and "--" is excluded as the end of the flags.
bool IsFlagWord(const std::string& a) { return a.size() >= 2 && a[0] == '-' && a != "--"; }

// Whether args[0, end) are all flags of `global` or of `cmd`, with their values.
bool AllFlagsBefore(const std::vector<std::string>& args, size_t end,
                    const std::vector<FlagSpec>& global, const CommandSpec& cmd) {
  for (size_t i = 0; i < end; ++i) {
    if (!IsFlagWord(args[i])) return false;
    // Without a "=", find() gives npos and substr() keeps the whole word. Equal sizes of name and
    // word further down therefore mean that the value is the next word.
    const std::string name = args[i].substr(0, args[i].find('='));
    const FlagSpec* f = FindFlag(global, name);
    if (f == nullptr) f = FindFlag(cmd.flags, name);
    if (f == nullptr) return false;
    // A flag whose value would lie at `end` takes the candidate command as its value. In "--x
    // run", with --x taking a value, "run" at index 1 is therefore not the command.
    if (f->takes_value && name.size() == args[i].size() && ++i >= end) return false;
  }
  return true;
}

}  // namespace

// With -v global and --n a flag of run that takes a value, "-v --n 3 run x" becomes "-v run --n 3
// x". If no command word has only known flags before it, the arguments come back unchanged.
std::vector<std::string> MoveCommandFlags(const std::vector<std::string>& args,
                                          const CommandTable& table) {
  for (size_t pos = 0; pos < args.size(); ++pos) {
    const CommandSpec* cmd = table.Find(args[pos]);
    // A word that fails here may be the value of a flag, so the search goes on to later words
    // instead of giving up.
    if (cmd == nullptr || !AllFlagsBefore(args, pos, table.global, *cmd)) continue;
    std::vector<std::string> globals, moved;
    for (size_t i = 0; i < pos; ++i) {
      const std::string name = args[i].substr(0, args[i].find('='));
      const FlagSpec* g = FindFlag(table.global, name);
      // A name that is both global and the command's own counts as global and stays in front. Each
      // group keeps its order.
      auto& to = g != nullptr ? globals : moved;
      to.push_back(args[i]);
      const FlagSpec* f = g != nullptr ? g : FindFlag(cmd->flags, name);
      // AllFlagsBefore() has accepted these words, so f is not null and a separate value lies
      // before `pos`.
      if (f->takes_value && name.size() == args[i].size()) to.push_back(args[++i]);
    }
    std::vector<std::string> out = std::move(globals);
    out.push_back(args[pos]);
    out.insert(out.end(), moved.begin(), moved.end());
    out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(pos) + 1, args.end());
    return out;
  }
  return args;
}

// Returns nothing when every checked word is known, else the first unknown one with its message,
// along with the command's name if there is one. Values are stepped over but not checked.
std::optional<UnknownWord> FindUnknownWord(const std::vector<std::string>& args,
                                           const CommandTable& table) {
  // Looks at all the words but matters only when no command is found: a request for help is then
  // no error.
  const bool asks_help = std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return a == "--help" || a == "-h" || a == "--version";
  });
  std::vector<std::string> names;
  for (const auto& c : table.commands) names.push_back(c.name);
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // the command word ("-" alone included)
    const std::string name = a.substr(0, a.find('='));
    const FlagSpec* f = FindFlag(table.global, name);
    // The help and version words and "--" pass even if the table does not list them. After "--"
    // the loop goes on, so the command word may follow it.
    if (f == nullptr && name != "--help" && name != "-h" && name != "--version" && name != "--") {
      // Named with the command that follows, when one does.
      const CommandSpec* cmd = nullptr;
      // The first later word that names a command narrows the suggestions to its flags and the
      // global ones. Without such a word, the flags of all commands are candidates.
      for (size_t j = i + 1; j < args.size() && cmd == nullptr; ++j) cmd = table.Find(args[j]);
      std::vector<std::string> flags;
      for (const auto& g : table.global) flags.push_back(g.name);
      for (const auto& c : table.commands) {
        if (cmd != nullptr && &c != cmd) continue;
        for (const auto& g : c.flags) flags.push_back(g.name);
      }
      if (cmd == nullptr) {
        return UnknownWord{"",
                           fmt::format("unknown flag {}{}", Quote(name), DidYouMean(name, flags))};
      }
      return UnknownWord{cmd->name, fmt::format("unknown flag {} for {}{}", Quote(name),
                                                Quote(cmd->name), DidYouMean(name, flags))};
    }
    if (f != nullptr && f->takes_value && a.find('=') == std::string::npos) ++i;
  }
  // The index can be past the size, not just equal to it: for a lone "--x" that lacks its value,
  // the skip and the loop's own step take it from 0 to 2.
  if (i >= args.size()) {
    if (asks_help) return std::nullopt;
    return UnknownWord{"", "a command is required"};
  }
  const CommandSpec* cmd = table.Find(args[i]);
  if (cmd == nullptr) {
    return UnknownWord{"", fmt::format("unknown command {}{}", Quote(args[i]),
                                       DidYouMean(args[i], names))};
  }
  for (size_t j = i + 1; j < args.size(); ++j) {
    const std::string& a = args[j];
    if (a == "--") break;
    // Only long flags are checked behind the command. Short ones such as "-v" and plain words pass
    // without a complaint.
    if (a.size() < 3 || a.compare(0, 2, "--") != 0) continue;
    const std::string name = a.substr(0, a.find('='));
    const FlagSpec* f = FindFlag(cmd->flags, name);
    if (f == nullptr) f = FindFlag(table.global, name);
    if (f == nullptr) {
      std::vector<std::string> flags;
      for (const auto& g : cmd->flags) flags.push_back(g.name);
      for (const auto& g : table.global) flags.push_back(g.name);
      return UnknownWord{cmd->name, fmt::format("unknown flag {} for {}{}", Quote(name),
                                                Quote(cmd->name), DidYouMean(name, flags))};
    }
    // Steps over a separate value so that one starting with "--" is not reported as an unknown
    // flag.
    if (f->takes_value && name.size() == a.size()) ++j;
  }
  return std::nullopt;
}

namespace {

// A shell function name for the program: "_" and its letters and digits.
std::string FunctionName(const CommandTable& table) {
  std::string fn = "_";
  // Turns "my-tool" into "_my_tool". The cast is needed because isalnum is undefined for negative
  // values, which a plain char can have.
  for (char c : table.program) fn += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return fn;
}

// The flag names, space-separated; with `values`, only those taking a value.
std::string FlagWords(const std::vector<FlagSpec>& flags, bool values) {
  // The scripts put a space on both sides of this list and of the word they look for, so that a
  // name matches only as a whole.
  std::string out;
  for (const auto& f : flags) {
    if (values && !f.takes_value) continue;
    if (!out.empty()) out += ' ';
    out += f.name;
  }
  return out;
}

// Every flag, of the program or of a command, whose value is a path.
std::vector<FlagSpec> PathFlags(const CommandTable& table) {
  std::vector<FlagSpec> path_flags;
  for (const auto& f : table.global) {
    if (f.path_value) path_flags.push_back(f);
  }
  for (const auto& c : table.commands) {
    for (const auto& f : c.flags) {
      // Keeps each name once. The list does not say which command a flag belongs to, so in bash
      // and zsh a name listed here completes files after any command.
      if (f.path_value && !FindFlag(path_flags, f.name)) path_flags.push_back(f);
    }
  }
  return path_flags;
}

// s inside single quotes, for sh-like shells: ' becomes '\''.
std::string SingleQuoted(std::string_view s) {
  std::string out = "'";
  // A quote can't stand inside single quotes, so the string is closed, an escaped quote added and
  // a new string opened: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

// An unknown shell gives an empty string, which the caller can tell from a script.
std::string CompletionScript(const std::string& shell, const CommandTable& table) {
  if (shell == "bash") return BashCompletion(table);
  if (shell == "zsh") return ZshCompletion(table);
  if (shell == "fish") return FishCompletion(table);
  return "";
}

std::string ZshCompletion(const CommandTable& table) {
  const std::string fn = FunctionName(table);
  std::string described;
  std::string cases;
  for (const auto& c : table.commands) {
    // _describe splits each entry at the colon into the word to insert and its description.
    described += "    " + SingleQuoted(c.name + ":" + c.help) + "\n";
    // One case arm per command sets its flags and those that take a value. The names go in
    // unquoted, so they must be plain words to the shell.
    cases += fmt::format("    {}) flags=\"{}\"; valued=\"{}\" ;;\n", c.name,
                         FlagWords(c.flags, false), FlagWords(c.flags, true));
  }
  // The text goes through fmt, so braces meant for the shell are doubled, and a closing
  // parenthesis right before a double quote would end the raw string. The word scan starts at 2
  // because zsh counts from 1 and the first word is the program. The previous word is tested
  // before anything else, since a flag's value must not be completed as a command or flag. At the
  // end, an autoloaded file calls the function at once, while a sourced one registers it.
  return fmt::format(
      R"(#compdef {prog}
# zsh completion for {prog}; load it with
#   source <({prog} completion zsh)
# or save it as {fn} in a directory of $fpath.
{fn}() {{
  local -a commands
  commands=(
{described}  )
  local global_flags="{global}"
  local global_valued="{global_valued}"
  local path_flags="{paths}"

  # The command word: the first word that is neither a flag nor a flag's value.
  local cmd="" i=2
  while (( i < CURRENT )); do
    if [[ " $global_valued " == *" ${{words[i]}} "* ]]; then (( i += 2 )); continue; fi
    case ${{words[i]}} in
      -*) ;;
      *) cmd=${{words[i]}}; break ;;
    esac
    (( i++ ))
  done

  local flags="" valued=""
  case $cmd in
{cases}    *) ;;
  esac

  local prev=${{words[CURRENT-1]}} cur=${{words[CURRENT]}}
  if [[ " $path_flags " == *" $prev "* ]]; then _files; return; fi
  if [[ " $valued $global_valued " == *" $prev "* ]]; then return 1; fi
  if [[ -z $cmd ]]; then
    if [[ $cur == -* ]]; then compadd -- ${{=global_flags}}; else _describe -t commands command commands; fi
    return
  fi
  if [[ $cur == -* ]]; then compadd -- ${{=flags}} ${{=global_flags}}; else _files; fi
}}
if [[ ${{zsh_eval_context[-1]}} == loadautofunc ]]; then
  {fn} "$@"
elif (( $+functions[compdef] )); then
  compdef {fn} {prog}
fi
)",
      fmt::arg("prog", table.program), fmt::arg("fn", fn), fmt::arg("described", described),
      fmt::arg("global", FlagWords(table.global, false)),
      fmt::arg("global_valued", FlagWords(table.global, true)),
      fmt::arg("paths", FlagWords(PathFlags(table), false)), fmt::arg("cases", cases));
}

std::string FishCompletion(const CommandTable& table) {
  // Names the helper that prints the command word, or fails while there is none. The conditions of
  // the lines below call it.
  const std::string fn = FunctionName(table) + "_command";
  const std::string& prog = table.program;
  std::string lines;
  // Options of one flag: "-l NAME", "-r" when it takes a value, files for paths.
  auto flag = [&](const FlagSpec& f, const std::string& condition) {
    if (f.name.size() < 3 || f.name.compare(0, 2, "--") != 0) return;  // long flags only
    const std::string name = f.name.substr(2);
    // The script turns file names off for the whole program, so path flags need -F to get them
    // back: a path flag "--out" ends in "-l out -r -F". For other values, -r -f asks for an
    // argument without offering files.
    lines += fmt::format("complete -c {}{} -l {}{}\n", prog,
                         condition.empty() ? "" : " -n " + SingleQuoted(condition), name,
                         f.path_value    ? " -r -F"
                         : f.takes_value ? " -r -f"
                                         : "");
  };
  for (const auto& c : table.commands) {
    // Commands are offered only until one has been typed, as the helper succeeds from then on.
    lines += fmt::format("complete -c {} -n {} -a {} -d {}\n", prog, SingleQuoted("not " + fn),
                         SingleQuoted(c.name), SingleQuoted(c.help));
  }
  for (const auto& f : table.global) flag(f, "");
  for (const auto& c : table.commands) {
    for (const auto& f : c.flags) {
      // A global flag is already offered without a condition, so the command's flag of the same
      // name would only appear twice.
      if (FindFlag(table.global, f.name) == nullptr) {
        flag(f, fmt::format("test \"$({})\" = {}", fn, c.name));
      }
    }
  }
  // The helper gets the words before the cursor and erases the first, which is the program. It
  // marks a value to be skipped in `skip`, as its loop has no index to advance. `lines` ends with
  // its own line break, so the text closes right after it.
  return fmt::format(
      R"(# fish completion for {prog}; load it with
#   {prog} completion fish | source
# or save it as ~/.config/fish/completions/{prog}.fish.

# The command word: the first word that is neither a flag nor a flag's value.
function {fn}
    set -l words (commandline -opc)
    set -e words[1]
    set -l skip 0
    for w in $words
        if test $skip = 1
            set skip 0
            continue
        end
        if contains -- $w {global_valued}
            set skip 1
        else if not string match -q -- '-*' $w
            echo $w
            return 0
        end
    end
    return 1
end

complete -c {prog} -f
# After the command, words are file names unless a flag says otherwise.
complete -c {prog} -n {fn} -F
{lines})",
      fmt::arg("prog", prog), fmt::arg("fn", fn),
      fmt::arg("global_valued", FlagWords(table.global, true)), fmt::arg("lines", lines));
}

std::string BashCompletion(const CommandTable& table) {
  const std::string fn = FunctionName(table);
  auto words = FlagWords;
  const std::vector<FlagSpec> path_flags = PathFlags(table);

  std::string commands;
  std::string cases;
  for (const auto& c : table.commands) {
    if (!commands.empty()) commands += ' ';
    commands += c.name;
    // Like the zsh arms, but indented for the deeper case statement in this script.
    cases += fmt::format("      {}) flags=\"{}\"; valued=\"{}\" ;;\n", c.name, words(c.flags, false),
                         words(c.flags, true));
  }

  // Bash counts from 0 with the program first, so the scan starts at 1. With the cursor on the
  // value in "prog --x ", i goes from 1 to 3 and passes COMP_CWORD, which is 2; cmd stays empty,
  // and the test of the previous word then ends without suggestions. That is why this test has to
  // come before the one for an empty cmd, which would offer commands in place of the value.
  return fmt::format(
      R"(# bash completion for {prog}; load it with
#   source <({prog} completion bash)
# or save it as ~/.local/share/bash-completion/completions/{prog}.
{fn}() {{
  local cur prev cmd i
  cur="${{COMP_WORDS[COMP_CWORD]}}"
  prev=""
  if [ "$COMP_CWORD" -gt 0 ]; then prev="${{COMP_WORDS[COMP_CWORD-1]}}"; fi
  local commands="{commands}"
  local global_flags="{global}"
  local global_valued="{global_valued}"
  local path_flags="{paths}"

  # The command word: the first word that is neither a flag nor a flag's value.
  cmd=""
  i=1
  while [ "$i" -lt "$COMP_CWORD" ]; do
    case " $global_valued " in
      *" ${{COMP_WORDS[i]}} "*) i=$((i + 2)); continue ;;
    esac
    case "${{COMP_WORDS[i]}}" in
      -*) ;;
      *) cmd="${{COMP_WORDS[i]}}"; break ;;
    esac
    i=$((i + 1))
  done

  local flags="" valued=""
  if [ -n "$cmd" ]; then
    case "$cmd" in
{cases}      *) ;;
    esac
  fi

  case " $path_flags " in
    *" $prev "*) COMPREPLY=($(compgen -f -- "$cur")); return 0 ;;
  esac
  case " $valued $global_valued " in
    *" $prev "*) COMPREPLY=(); return 0 ;;
  esac
  if [ -z "$cmd" ]; then
    case "$cur" in
      -*) COMPREPLY=($(compgen -W "$global_flags" -- "$cur")) ;;
      *) COMPREPLY=($(compgen -W "$commands" -- "$cur")) ;;
    esac
    return 0
  fi
  case "$cur" in
    -*) COMPREPLY=($(compgen -W "$flags $global_flags" -- "$cur")) ;;
    *) COMPREPLY=($(compgen -f -- "$cur")) ;;
  esac
  return 0
}}
complete -F {fn} {prog}
)",
      fmt::arg("prog", table.program), fmt::arg("fn", fn), fmt::arg("commands", commands),
      fmt::arg("global", words(table.global, false)),
      fmt::arg("global_valued", words(table.global, true)), fmt::arg("paths", words(path_flags, false)),
      fmt::arg("cases", cases));
}

}  // namespace dovrin::cli
