// The client's command table as its checks and its shell completion see it:
// names and flags only, taken from the same definitions that parse the
// arguments (args.cc), so nothing is written twice.
//
//   CommandTable t = ...;  // built by args.cc from its sub-commands
//   if (auto bad = FindUnknownWord(args, t)) std::cerr << bad->message << "\n";
//   std::cout << BashCompletion(t);
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace dovrin::cli {

struct FlagSpec {
  std::string name;          // "--limit"
  bool takes_value = false;  // "--limit N"; false for a switch such as "--json"
  bool path_value = false;   // the value is a file or directory (completed as one)
};

struct CommandSpec {
  std::string name;  // "nodes"
  std::string help;  // one line
  std::vector<FlagSpec> flags;
};

struct CommandTable {
  std::string program;          // "dovrin-code-cli"
  std::vector<FlagSpec> global;  // flags every command takes (--socket, --json, --help)
  std::vector<CommandSpec> commands;

  const CommandSpec* Find(const std::string& name) const;
};

// A word the table does not know, found before the arguments are parsed.
struct UnknownWord {
  std::string command;  // the command it belongs to ("" for the program)
  std::string message;  // `unknown command "sesions"; did you mean "sessions"?`
};

// Looks for the first command word and checks it, then the flags that follow
// it (those before "--"; "--flag=value" counts as "--flag"); values of flags
// that take one are skipped. A flag before the command word that the program
// does not take is named (after MoveCommandFlags, it is not the command's
// either). No command word at all is reported as missing unless --help, -h or
// --version is among the arguments.
std::optional<UnknownWord> FindUnknownWord(const std::vector<std::string>& args,
                                           const CommandTable& table);

// The arguments with the flags of the command that were put before it
// ("--limit 5 nodes c1") moved after the command word, where the parser reads
// them: "nodes --limit 5 c1". The program's own flags stay where they are.
// When the words before the command are not all flags of the program or of
// that command (with their values), the arguments are returned as they are,
// for FindUnknownWord to name what is wrong.
std::vector<std::string> MoveCommandFlags(const std::vector<std::string>& args,
                                          const CommandTable& table);

// "; did you mean \"nodes\"?" when a candidate is close to word, else "".
std::string DidYouMean(const std::string& word, const std::vector<std::string>& candidates);

// Completion scripts for the table: `source <(dovrin-code-cli completion
// bash)` (or zsh; `... completion fish | source` in fish) completes commands,
// their flags, and file names after flags whose value is a path.
std::string BashCompletion(const CommandTable& table);
std::string ZshCompletion(const CommandTable& table);
std::string FishCompletion(const CommandTable& table);

// The shells CompletionScript serves, and the script for one of them ("" for
// another).
inline const std::vector<std::string>& CompletionShells() {
  static const std::vector<std::string> shells = {"bash", "zsh", "fish"};
  return shells;
}
std::string CompletionScript(const std::string& shell, const CommandTable& table);

}  // namespace dovrin::cli
