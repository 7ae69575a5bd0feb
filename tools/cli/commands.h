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
// that take one are skipped. No command word at all is reported as missing
// unless --help, -h or --version is among the arguments.
std::optional<UnknownWord> FindUnknownWord(const std::vector<std::string>& args,
                                           const CommandTable& table);

// "; did you mean \"nodes\"?" when a candidate is close to word, else "".
std::string DidYouMean(const std::string& word, const std::vector<std::string>& candidates);

// A bash completion script for the table: `source <(dovrin-code-cli
// completion bash)` completes commands, their flags, and file names after
// flags whose value is a path.
std::string BashCompletion(const CommandTable& table);

}  // namespace dovrin::cli
