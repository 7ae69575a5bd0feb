/*
 * Checks raw arguments against the command table before they are parsed, and renders the same
 * table as a bash completion script. FindUnknownWord walks the arguments twice with one index:
 * first past leading flags to the command word, then over the flags behind it, and returns the
 * first problem it meets. Flag lookups go through FindFlag and wrong words get their hint from
 * DidYouMean. BashCompletion flattens the table into space-separated word lists and pastes them
 * into a script template. Nothing here changes the table or keeps state between calls.
 */
#include "cli/commands.h"

#include <fmt/format.h>

#include <algorithm>

#include "support/error.h"
#include "support/text.h"

namespace dovrin::cli {

// Exact match; the pointer returned points into commands, so it holds only until that vector
// changes.
const CommandSpec* CommandTable::Find(const std::string& name) const {
  for (const auto& c : commands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

namespace {

const FlagSpec* FindFlag(const std::vector<FlagSpec>& flags, const std::string& name) {
  for (const auto& f : flags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

}  // namespace

std::string DidYouMean(const std::string& word, const std::vector<std::string>& candidates) {
  auto near = ClosestMatch(word, candidates);
  return near ? fmt::format("; did you mean {}?", Quote(*near)) : "";
}

std::optional<UnknownWord> FindUnknownWord(const std::vector<std::string>& args,
                                           const CommandTable& table) {
  // Looks at the whole argument list, but counts only when no command word is found: an unknown
  // command is still reported with --help present.
  const bool asks_help = std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return a == "--help" || a == "-h" || a == "--version";
  });
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // the command word ("-" alone included)
    const FlagSpec* f = FindFlag(table.global, a.substr(0, a.find('=')));
    // Steps over a separate value so it isn't taken for the command: in "--socket s nodes" the
    // index jumps from 0 to 2, while "--socket=s" is a single word. Unknown flags before the
    // command are passed over here without a report. A valued flag at the very end pushes i beyond
    // the size, hence the >= below.
    if (f != nullptr && f->takes_value && a.find('=') == std::string::npos) ++i;
  }
  std::vector<std::string> names;
  for (const auto& c : table.commands) names.push_back(c.name);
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
    if (a.size() < 3 || a.compare(0, 2, "--") != 0) continue;
    const std::string name = a.substr(0, a.find('='));
    // The command's own flags are searched first, so its definition decides takes_value when a
    // global flag has the same name.
    const FlagSpec* f = FindFlag(cmd->flags, name);
    if (f == nullptr) f = FindFlag(table.global, name);
    if (f == nullptr) {
      std::vector<std::string> flags;
      for (const auto& g : cmd->flags) flags.push_back(g.name);
      for (const auto& g : table.global) flags.push_back(g.name);
      return UnknownWord{cmd->name, fmt::format("unknown flag {} for {}{}", Quote(name),
                                                Quote(cmd->name), DidYouMean(name, flags))};
    }
    // Equal sizes mean there was no "=", so the value is the next word and is skipped even if it
    // starts with "--".
    if (f->takes_value && name.size() == a.size()) ++j;
  }
  return std::nullopt;
}

std::string BashCompletion(const CommandTable& table) {
  // Function names may not hold every character a program name may.
  std::string fn = "_";
  // "dovrin-code-cli" becomes "_dovrin_code_cli". The cast is needed because isalnum is undefined
  // for negative char values.
  for (char c : table.program) fn += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';

  // Joins flag names with single spaces; the script puts a space at both ends of a list and so
  // matches whole words only.
  auto words = [](const std::vector<FlagSpec>& flags, bool values) {
    std::string out;
    for (const auto& f : flags) {
      if (values && !f.takes_value) continue;
      if (!out.empty()) out += ' ';
      out += f.name;
    }
    return out;
  };
  // One list serves all commands, so a flag that takes a path in one command completes file names
  // after it in every command. Repeated names from commands are dropped.
  std::vector<FlagSpec> path_flags;
  for (const auto& f : table.global) {
    if (f.path_value) path_flags.push_back(f);
  }
  for (const auto& c : table.commands) {
    for (const auto& f : c.flags) {
      if (f.path_value && !FindFlag(path_flags, f.name)) path_flags.push_back(f);
    }
  }

  std::string commands;
  std::string cases;
  for (const auto& c : table.commands) {
    if (!commands.empty()) commands += ' ';
    commands += c.name;
    // Builds one shell case branch per command, such as: nodes) flags="--limit --all";
    // valued="--limit" ;;
    cases += fmt::format("      {}) flags=\"{}\"; valued=\"{}\" ;;\n", c.name, words(c.flags, false),
                         words(c.flags, true));
  }

  // Doubled braces come out as single ones in the script; single braces are the named arguments at
  // the end. The script tests path flags before valued flags, since a path flag listed in both
  // would otherwise complete to nothing.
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
