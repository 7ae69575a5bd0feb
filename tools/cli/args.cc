/*
 * Turns the command line and a few process settings into an invocation to run, a text to print or
 * a usage error. A Builder defines the sub-commands with CLI11, and each one that runs against the
 * bridge leaves a closure that fills the invocation from option storage in the Builder. Helpers
 * called after a definition wrap the closure of the last command, so the order of definition
 * matters. Parse checks the words, lets CLI11 fill the storage and runs the closure of the command
 * it finds. Nothing is sent from here.
 */
#include "cli/args.h"

#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <functional>
#include <sstream>

#include "cli/commands.h"
#include "protocol/admin_records.h"
#include "protocol/json_validate.h"
#include "protocol/model_records.h"
#include "protocol/protocol.h"
#include "protocol/purposes.h"
#include "protocol/schema.h"
#include "protocol/session_records.h"
#include "protocol/version.h"
#include "protocol/view_records.h"
#include "support/paths.h"
#include "support/text.h"

namespace dovrin::cli {

// A setting that cannot be read leaves its member at the default, so a failing getcwd is not
// reported here.
Environment Environment::FromProcess() {
  Environment env;
  char buf[4096];
  if (getcwd(buf, sizeof buf) != nullptr) env.cwd = buf;
  if (const char* s = std::getenv("DOVRIN_CODE_SOCKET")) env.socket_env = s;
  // A variable that is empty or exactly "0" means off; other values, "false" among them, turn the
  // trace on.
  if (const char* t = std::getenv("DOVRIN_CODE_TRACE"))
    env.trace = *t != '\0' && std::string_view(t) != "0";
  // An unset variable gives nullopt and a set but empty one an empty string; the caller decides
  // whether the two differ.
  env.lookup = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  return env;
}

// The flag wins over the variable, and the variable over the built-in default. The variable is
// trimmed first, so one holding only spaces counts as unset. An empty flag also falls through to
// the variable.
std::string ResolveSocket(const std::string& flag, const Environment& env) {
  if (!flag.empty()) return expandUser(flag);
  std::string from_env = TrimSpaceCopy(env.socket_env);
  if (!from_env.empty()) return expandUser(from_env);
  return expandUser(kDefaultSocket);
}

// With cwd "/home/u", the directory "src/../lib" becomes "/home/u/src/../lib" before it is
// cleaned. An empty directory stays empty instead of turning into the current one; cwdOf makes
// that choice.
std::string AbsoluteDir(const std::string& dir, const Environment& env) {
  std::string d = expandUser(dir);
  if (d.empty()) return d;
  // The bridge runs elsewhere; a relative directory means nothing to it.
  if (d.front() != '/') d = env.cwd + "/" + d;
  return CleanPath(d);
}

namespace {

using namespace protocol;

// A sub-command and how it becomes an invocation once its arguments are read.
struct Command {
  // Owned by the CLI::App that is local to Builder::Parse, so the pointer is good only while that
  // call runs.
  CLI::App* app;
  // Must run after CLI11 has filled the option storage. A failure is reported as a usage error and
  // leaves no invocation.
  std::function<Status(Invocation&)> build;
};

// Builds the params of a request from the options read.
using ParamsFunc = std::function<Result<json::Value>()>;

// `what` is the argument's name as the user knows it, so the error points at the flag or
// positional that holds the bad text.
Result<json::Value> ParseJSONArg(std::string_view what, const std::string& text) {
  auto v = json::Parse(text);
  if (!v) return Fail(Wrapf(v.error(), "{} must be JSON", what));
  return v;
}

// A model's number as typed, or none when the text is not one.
std::optional<uint64_t> ModelNumber(const std::string& text) {
  // Tested up front because strtoull also takes leading spaces and signs: "-1" would come back as
  // a huge number instead of being refused.
  if (text.empty() || !std::all_of(text.begin(), text.end(),
                                   [](unsigned char c) { return std::isdigit(c) != 0; })) {
    return std::nullopt;
  }
  // strtoull reports overflow through errno and does not clear it, so a value left by an earlier
  // call would look like a failure. 18446744073709551616, one past the largest uint64_t, gives
  // none.
  errno = 0;
  uint64_t v = std::strtoull(text.c_str(), nullptr, 10);
  if (errno != 0) return std::nullopt;
  return v;
}

// Zero passes, which matters because an integer option that was not typed holds 0.
Status NotNegative(const char* flag, int64_t value) {
  if (value < 0) return Failf("{} must not be negative (got {})", flag, value);
  return Ok();
}

// An explicit working directory for a request that may create a session: it
// must exist here, or the session would be bound to nothing.
Status ExistingDir(const std::string& dir) {
  // An empty directory is let through as "none given". The check below follows symbolic links, so
  // a link to a directory is accepted.
  if (dir.empty()) return Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Fail(ErrnoError("--cwd " + dir, errno, ErrnoCase::kLower));
  if (!S_ISDIR(st.st_mode)) return Failf("--cwd {}: not a directory", dir);
  return Ok();
}

const json::Value& Schema() {
  // Built on first use and kept until the program ends, which is what lets ParamsMembers return
  // pointers into it.
  static const json::Value schema = protocol::ProtocolSchema();
  return schema;
}

// The members a method's params record has (none when it reads no params).
const json::Object* ParamsMembers(const std::string& method) {
  // Follows at most one "$ref" from the method's params to its record. Each lookup may come back
  // null, and a null result tells CheckRequest to skip the renaming and the warnings.
  const json::Value* def = json::FindPointer(Schema(), "/methods/" + method + "/params");
  if (def != nullptr && def->is_object()) {
    if (const json::Value* ref = def->as_object().if_contains("$ref"); ref && ref->is_string()) {
      def = json::FindPointer(Schema(), ref->get_string());
    }
  }
  const json::Value* props =
      def != nullptr && def->is_object() ? def->as_object().if_contains("properties") : nullptr;
  return props != nullptr && props->is_object() ? &props->as_object() : nullptr;
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  // The lengths are compared first because std::equal reads as many characters from b as a has.
  // The casts keep negative chars away from tolower, which is undefined for them.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A request as "raw" sends it: a method of the protocol, with params its
// schema accepts (null counts as none, as the bridge takes it). Members the
// method does not read are ignored by the bridge, so a misspelt one would go
// unnoticed: each gets a line in *warnings. As the bridge does, a key that
// differs from a member only in case is read as that member.
Status CheckRequest(const std::string& method, const std::optional<json::Value>& params,
                    std::string* warnings) {
  const json::Object& methods = Schema().at("methods").as_object();
  if (!methods.contains(method)) {
    // The known names are collected only on this path, to suggest a close one for a mistyped
    // method.
    std::vector<std::string> names;
    for (const auto& kv : methods) names.emplace_back(kv.key());
    return Failf("unknown method {}{}", Quote(method), DidYouMean(method, names));
  }
  if (!params || params->is_null()) return Ok();
  // Only this copy is renamed and checked; the caller's params keep the keys as they were typed.
  json::Value checked = *params;
  const json::Object* members = ParamsMembers(method);
  if (members != nullptr && params->is_object()) {
    std::vector<std::string> names;
    for (const auto& kv : *members) names.emplace_back(kv.key());
    json::Object canonical;
    for (const auto& kv : params->as_object()) {
      // If members has "cwd", a typed "CWD" is stored under "cwd", so the schema check finds it.
      // When the object holds both spellings, the later one replaces the earlier.
      auto it = std::find_if(names.begin(), names.end(),
                             [&](const std::string& n) { return SameIgnoringCase(n, kv.key()); });
      if (it != names.end()) {
        canonical[*it] = kv.value();
        continue;
      }
      // The unread member stays in the checked copy under its own name, so the schema check still
      // sees it after the warning is added.
      canonical[kv.key()] = kv.value();
      *warnings += fmt::format("dovrin-code-cli: warning: {} reads no member {} (it is ignored){}\n",
                               method, Quote(kv.key()), DidYouMean(std::string(kv.key()), names));
    }
    checked = std::move(canonical);
  }
  return json::Validate(Schema(), "/methods/" + method + "/params", checked, "params");
}

// The flags of a sub-command as the checks and the completion see them.
std::vector<FlagSpec> FlagsOf(const CLI::App& app) {
  // Lists long names only: short ones such as "-y" are left out, and positionals have none, so
  // they add nothing. An option with two long names gives two entries.
  std::vector<FlagSpec> out;
  for (const CLI::Option* opt : app.get_options()) {
    for (const std::string& name : opt->get_lnames()) {
      // An option that can take at least one value is marked as taking one; a plain flag expects
      // none.
      FlagSpec f{"--" + name, opt->get_expected_max() > 0, false};
      f.path_value = name == "cwd" || name == "attach" || name == "socket";
      out.push_back(std::move(f));
    }
  }
  return out;
}

// Serves one Parse call: the options write into its members and the commands it defines stay in
// commands_. A second parse needs a new Builder, as the help command does.
class Builder {
 public:
  explicit Builder(const Environment& env) : env_(env) {}

  Parsed Parse(const std::vector<std::string>& args) {
    CLI::App app{
        "Command-line client of the dovrin-code bridge: one sub-command per protocol\n"
        "method, plus watch (pushed events) and chat (an interactive session).",
        "dovrin-code-cli"};
    // Exactly one sub-command is asked for, so the loop over commands_ can stop at the first one
    // parsed.
    app.require_subcommand(1);
    app.set_version_flag("--version", protocol::VersionLine("dovrin-code-cli"));
    // Lets --json and --socket also follow the sub-command.
    app.fallthrough();
    app.add_option("--socket", socket_,
                   "Unix socket path or tcp://host:port of the bridge (default: "
                   "$DOVRIN_CODE_SOCKET, else ~/.dovrin/run/dovrin-code.sock)");
    app.add_flag("--json", json_, "print each result (or event) as one line of compact JSON");
    app.add_flag("--verbose", verbose_,
                 "show failures in full (with the host control API's method and path)");
    app.footer(
        "Exit status: 0 success, 1 request failed (\"CODE: MESSAGE\" on stderr), 2 connection\n"
        "failure, 3 timed out waiting (watch/chat), 4 not confirmed, 64 usage error\n"
        "(\"dovrin-code-cli: MESSAGE\" on stderr; nothing is sent).\n"
        "DOVRIN_CODE_TRACE=1 copies every line sent (\"> \") and received (\"< \") to stderr.\n"
        "Completion: source <(dovrin-code-cli completion bash) (or zsh);\n"
        "dovrin-code-cli completion fish | source");
    // Comes after fallthrough() because CLI11 sub-commands copy that setting from their parent
    // when they are added. It must also precede the table below, which is read from the finished
    // definitions.
    define(app);

    CommandTable table{"dovrin-code-cli", FlagsOf(app), {}};
    const CLI::App& defined = app;
    // The filter accepts every sub-command. Without one, get_subcommands() returns those already
    // parsed, and at this point there are none.
    for (const CLI::App* s : defined.get_subcommands([](const CLI::App*) { return true; })) {
      table.commands.push_back({s->get_name(), s->get_description(), FlagsOf(*s)});
    }
    // "--limit 5 nodes c1" is read as "nodes --limit 5 c1".
    const std::vector<std::string> words = MoveCommandFlags(args, table);
    // Runs before CLI11 sees the words, on the same table that completion uses, and its finding
    // ends the parse as a usage error.
    if (auto bad = FindUnknownWord(words, table)) return usageError(bad->message, bad->command);

    // The pointers refer to strings in words, which therefore must stay unchanged until the parse
    // is over. The first entry stands for the program name, which args does not hold.
    std::vector<const char*> argv{"dovrin-code-cli"};
    for (const auto& a : words) argv.push_back(a.c_str());
    Parsed out;
    try {
      app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError& e) {
      std::ostringstream o, err;
      // CLI11 reports --help and --version as exceptions too. For those exit() returns 0 and
      // writes the text to the streams; other codes are real faults and become the usage error
      // below.
      int code = app.exit(e, o, err);
      if (code == 0) {
        out.out = o.str();
        out.err = err.str();
        return out;
      }
      std::string what = e.what();
      // Lowers the first letter because the text follows "dovrin-code-cli: " on the line. A
      // message that starts with a flag such as "--name" is left alone.
      if (!what.empty() && what[0] >= 'A' && what[0] <= 'Z') what[0] = static_cast<char>(what[0] - 'A' + 'a');
      std::string command;
      // Names the sub-command reached before the fault, so the hint points at its help; it stays
      // empty when none was.
      for (const CLI::App* s : app.get_subcommands()) command = s->get_name();
      return usageError(what, command);
    }
    // schema, completion and help have no entry in commands_, so they are answered here, before
    // the loop, and yield text without an invocation.
    if (schema_ != nullptr && schema_->parsed()) {
      out.out = protocol::ProtocolSchemaText();
      return out;
    }
    if (completion_ != nullptr && completion_->parsed()) {
      out.out = CompletionScript(shell_, table);
      return out;
    }
    if (help_ != nullptr && help_->parsed()) {
      // The same text as --help, of the program or of the command named.
      if (help_topic_.empty()) return Builder(env_).Parse({"--help"});
      return Builder(env_).Parse({help_topic_, "--help"});
    }
    for (auto& cmd : commands_) {
      if (!cmd.app->parsed()) continue;
      Invocation inv;
      inv.command = cmd.app->get_name();
      inv.socket = ResolveSocket(socket_, env_);
      inv.trace = env_.trace;
      inv.json = json_;
      inv.verbose = verbose_;
      // The shared fields are set first and the command's closure fills in the rest. The closure
      // also adds to warnings_, so the warnings are copied out only after it has succeeded.
      auto st = cmd.build(inv);
      if (!st) return usageError(st.error().message(), inv.command);
      out.err = warnings_;
      out.invocation = std::move(inv);
      return out;
    }
    return usageError("a command is required", "");
  }

 private:
  // A usage error: one line naming what is wrong, one pointing at the help.
  static Parsed usageError(const std::string& message, const std::string& command) {
    // Sets the exit status and leaves the invocation unset. The second line names the command's
    // own help when there is one: for "nodes" it reads: Run "dovrin-code-cli nodes --help" for
    // usage.
    Parsed out;
    out.exit_code = kExitUsage;
    out.err = fmt::format("dovrin-code-cli: {}\nRun \"dovrin-code-cli{}{} --help\" for usage.\n",
                          message, command.empty() ? "" : " ", command);
    return out;
  }

  // The cwd of a request: the current directory unless --cwd was given.
  std::string cwdOf(const CLI::Option* opt, const std::string& value) const {
    // Asks whether the flag was typed, not whether its value is empty, so an explicitly empty
    // --cwd does not fall back to the current directory.
    if (opt->count() == 0) return env_.cwd;
    return AbsoluteDir(value, env_);
  }

  // A sub-command for `method`; its help names the method. `params` may be
  // empty (no params), or set later with setParams.
  CLI::App* sub(CLI::App& app, const char* name, std::string_view help, const char* method,
                ParamsFunc params) {
    CLI::App* s = app.add_subcommand(name, fmt::format("{} (\"{}\")", help, method));
    // The new entry becomes commands_.back(), which setParams, resolves, destructive and
    // apiKeyOptions wrap. Call them before the next command is defined, or they change the wrong
    // one.
    commands_.push_back({s, [method, params = std::move(params)](Invocation& inv) -> Status {
                           inv.method = method;
                           // Without a params function inv.params is left as it was, so the
                           // request carries none unless a later wrapper sets them.
                           if (!params) return Ok();
                           auto p = params();
                           if (!p) return Fail(p.error());
                           inv.params = std::move(*p);
                           return Ok();
                         }});
    return s;
  }

  // A method without parameters.
  void plain(CLI::App& app, const char* name, std::string_view help, const char* method) {
    sub(app, name, help, method, nullptr);
  }

  // A method whose only parameter is the working directory (a record R with
  // a CWD member).
  template <class R>
  void withCWD(CLI::App& app, const char* name, std::string_view help, const char* method) {
    auto& cwd = strings_.emplace_back();
    CLI::App* s = sub(app, name, help, method, nullptr);
    CLI::Option* opt = s->add_option("--cwd", cwd, "working directory (default: the current one)");
    // Set after sub() because the builder needs opt, and the option can only be added once the
    // sub-command exists. The closure refers to the string in strings_, not to the local name, so
    // it stays valid after this function returns.
    setParams([this, opt, &cwd]() -> Result<json::Value> {
      R p;
      p.CWD = cwdOf(opt, cwd);
      return ParamsOf(p);
    });
  }

  // Option variables below are references into the Builder's deques, so closures may capture them
  // by reference although each block ends. Option pointers are locals and must be captured by
  // value.
  void define(CLI::App& app) {
    plain(app, "ping", "check that the bridge answers", kMethodPing);
    withCWD<HelloParams>(app, "hello", "protocol version and the initial state", kMethodHello);
    withCWD<HelloParams>(app, "sessions", "list the sessions, ordered for the directory",
                         kMethodSessionList);
    withCWD<HelloParams>(app, "new-session", "start a session with its own chain for the directory",
                         kMethodSessionCreate);
    withCWD<HelloParams>(app, "chains", "list the host's chains", kMethodChainList);
    withCWD<WorkspaceContextParams>(app, "context", "the project instruction files of a directory",
                                    kMethodWorkspaceContext);

    {
      auto& text = strings_.emplace_back();
      auto& session = strings_.emplace_back();
      auto& chain = strings_.emplace_back();
      auto& cwd = strings_.emplace_back();
      auto& attach = lists_.emplace_back();
      CLI::App* s = sub(app, "send", "send a message to the agent", kMethodMessageSend, nullptr);
      s->add_option("text", text, "the message")->required();
      // A list option in CLI11 takes all the words that follow by default. Limiting it to one
      // value per flag keeps "send --attach a.txt hello" from swallowing the message.
      s->add_option("--attach", attach,
                    "attach a file or directory (repeatable; relative paths are taken "
                    "against the working directory by the bridge)")
          ->allow_extra_args(false);
      s->add_option("--session", session, "continue this session (its id or first characters)");
      s->add_option("--chain", chain, "route to this chain of the session");
      resolves({{IdRef::kSession, "session_id"}, {IdRef::kChain, "chain_id"}});
      CLI::Option* opt =
          s->add_option("--cwd", cwd, "working directory (default: the current one)");
      setParams([&, opt]() -> Result<json::Value> {
        SendMessageParams p;
        // Only a directory that was typed is checked; the current one is used without a look.
        if (opt->count() > 0) {
          if (auto st = ExistingDir(cwdOf(opt, cwd)); !st) return Fail(st.error());
        }
        p.SessionID = session;
        p.ChainID = chain;
        p.CWD = cwdOf(opt, cwd);
        p.Text = text;
        for (const auto& path : attach) p.Attachments.emplace_back().Path = path;
        return ParamsOf(p);
      });
    }

    {
      auto& chain = strings_.emplace_back();
      auto& limit = ints_.emplace_back();
      auto& from = ints_.emplace_back();
      CLI::App* s = sub(app, "nodes", "the latest nodes of a chain, or those from a sequence on",
                        kMethodChainNodes, [&]() -> Result<json::Value> {
                          if (auto st = NotNegative("--limit", limit); !st) return Fail(st.error());
                          if (auto st = NotNegative("--from", from); !st) return Fail(st.error());
                          // Flags that were not typed arrive as 0, the value their storage starts
                          // with. The record is filled by position, so the order here must match
                          // its fields.
                          return ParamsOf(NodesParams{chain, limit, from});
                        });
      s->add_option("chain", chain, "chain id (or its first characters)")->required();
      resolves({{IdRef::kChain, "chain_id"}});
      s->add_option("--limit", limit, "how many nodes (default: the bridge's history limit)");
      s->add_option("--from", from, "start at this sequence number");
    }

    {
      auto& chain = strings_.emplace_back();
      auto& before = ints_.emplace_back();
      auto& limit = ints_.emplace_back();
      CLI::App* s = sub(app, "page", "the page of nodes just before a sequence number",
                        kMethodChainNodesPage, [&]() -> Result<json::Value> {
                          if (auto st = NotNegative("--before", before); !st) return Fail(st.error());
                          if (auto st = NotNegative("--limit", limit); !st) return Fail(st.error());
                          // before and limit are both integers, so swapping them would compile
                          // without a complaint and ask for the wrong page.
                          return ParamsOf(NodesPageParams{chain, before, limit});
                        });
      s->add_option("chain", chain, "chain id (or its first characters)")->required();
      resolves({{IdRef::kChain, "chain_id"}});
      s->add_option("--before", before, "sequence number to page back from")->required();
      s->add_option("--limit", limit, "page size");
    }

    {
      auto& chain = strings_.emplace_back();
      auto& cwd = strings_.emplace_back();
      CLI::App* s = sub(app, "stop", "stop a session's chain and the chains below it",
                        kMethodChainStop, nullptr);
      s->add_option("chain", chain, "chain id (or its first characters)")->required();
      resolves({{IdRef::kChain, "chain_id"}});
      CLI::Option* opt =
          s->add_option("--cwd", cwd, "working directory (default: the current one)");
      setParams([&, opt]() -> Result<json::Value> {
        return ParamsOf(StopChainParams{chain, cwdOf(opt, cwd)});
      });
    }

    {
      auto& session = strings_.emplace_back();
      auto& chain = strings_.emplace_back();
      auto& chain_flag = strings_.emplace_back();
      auto& cwd = strings_.emplace_back();
      CLI::App* s =
          sub(app, "resume", "find the session of a chain or an id", kMethodSessionResume, nullptr);
      s->add_option("chain", chain, "chain id (or its first characters)");
      s->add_option("--session", session, "session id (or its first characters)");
      resolves({{IdRef::kSession, "session_id"}, {IdRef::kChain, "chain_id"}});
      s->add_option("--chain", chain_flag, "chain id (the same as the positional CHAIN)");
      CLI::Option* opt =
          s->add_option("--cwd", cwd, "working directory (default: the current one)");
      setParams([&, opt]() -> Result<json::Value> {
        // The two are compared as typed, so a prefix and the full id of the same chain count as
        // different. Giving the same text twice is accepted.
        if (!chain.empty() && !chain_flag.empty() && chain != chain_flag) {
          return Failf("two different chains given: {} and --chain {}", chain, chain_flag);
        }
        std::string dir = cwdOf(opt, cwd);
        // A session that is not found is started in the directory.
        if (opt->count() > 0) {
          if (auto st = ExistingDir(dir); !st) return Fail(st.error());
        }
        // The positional chain is used when present, else --chain; after the check above they
        // cannot disagree.
        return ParamsOf(ResumeParams{session, chain.empty() ? chain_flag : chain, dir});
      });
    }

    {
      auto& chain = strings_.emplace_back();
      CLI::App* s = sub(app, "chain-resume", "ask the host to resume a chain", kMethodChainResume,
                        [&]() -> Result<json::Value> {
                          // Only the chain is set; the session and directory keep the record's
                          // defaults, unlike in "resume".
                          ResumeParams p;
                          p.ChainID = chain;
                          return ParamsOf(p);
                        });
      s->add_option("chain", chain, "chain id (or its first characters)")->required();
      resolves({{IdRef::kChain, "chain_id"}});
    }

    plain(app, "models", "the model catalog and each purpose's model", kMethodModelList);
    {
      // MODEL_ID [PURPOSE], as the chat's /model takes them; the purpose
      // first, as older scripts write it, is read too (a purpose is never a
      // number, so the two cannot be confused).
      auto& first = strings_.emplace_back();
      auto& second = strings_.emplace_back();
      CLI::App* s = sub(app, "select", "use a model for a purpose", kMethodModelSelect,
                        [&]() -> Result<json::Value> {
                          // "select 7 tool_multimodal" takes 7 from the first word. For "select
                          // tool_multimodal 7" the first word is no number, so the second is tried
                          // and the first becomes the purpose.
                          std::optional<uint64_t> id = ModelNumber(first);
                          std::string purpose = second;
                          if (!id) {
                            id = ModelNumber(second);
                            purpose = first;
                          }
                          if (!id) {
                            return Failf("MODEL_ID must be a model's number (see: models), got {}",
                                         Quote(first));
                          }
                          // Covers "select 7", where the second word was never given, as well as a
                          // purpose made only of spaces.
                          if (TrimSpace(purpose).empty()) purpose = kPurposeBrainThinking;
                          return ParamsOf(SelectModelParams{purpose, *id});
                        });
      s->add_option("model_id", first, "the model's numeric id (see: models)")->required();
      s->add_option("purpose", second,
                    "the purpose, e.g. tool_multimodal (default: brain_thinking)");
    }

    plain(app, "providers", "list the providers", kMethodProviderList);
    {
      auto& name = strings_.emplace_back();
      auto& type = strings_.emplace_back();
      auto& base = strings_.emplace_back();
      auto& key = strings_.emplace_back();
      auto& model = strings_.emplace_back();
      auto& display = strings_.emplace_back();
      auto& tools = flags_.emplace_back();
      auto& vision = flags_.emplace_back();
      CLI::App* s = sub(
          app, "provider-add", "add a provider with its first model", kMethodProviderAdd,
          [&]() -> Result<json::Value> {
            // Filled by position, and the first six fields are all strings, so a changed order
            // would not be caught by the compiler.
            return ParamsOf(ProviderInput{name, type, base, key, model, display, tools, vision});
          });
      // None of the three key options is required, so a provider can be added with an empty key.
      apiKeyOptions(s, key, "credential");
      s->add_option("--name", name, "provider name")->required();
      s->add_option("--type", type, "openai, anthropic or openai_responses (or their labels)")
          ->required();
      s->add_option("--api-base", base, "base URL of the service")->required();
      s->add_option("--model-id", model, "upstream id of the first model")->required();
      s->add_option("--display-name", display, "display name of that model");
      s->add_flag("--supports-tools", tools, "the model can call tools");
      s->add_flag("--supports-vision", vision, "the model accepts images");
    }
    defineProviderUpdate(app);
    {
      auto& id = uints_.emplace_back();
      CLI::App* s =
          sub(app, "provider-sync", "refresh a provider's model list", kMethodProviderSync,
              [&]() -> Result<json::Value> { return ParamsOf(ProviderSyncParams{id}); });
      s->add_option("id", id, "provider id")->required();
    }

    plain(app, "config", "the host's configuration schema", kMethodConfigSchema);
    {
      auto& key = strings_.emplace_back();
      auto& value = strings_.emplace_back();
      CLI::App* s = sub(
          app, "config-set", "change a setting of this plugin", kMethodConfigUpdate,
          [&]() -> Result<json::Value> {
            // Text values need their JSON quotes: 200 is read as a number, while a bare word that
            // is not JSON is refused here as a usage error.
            auto v = ParseJSONArg("VALUE_JSON", value);
            if (!v) return Fail(v.error());
            // Sent as typed: the bridge takes any value.
            return ParamsOf(ConfigUpdateParams{key, json::Any::Of(json::RawValue{std::move(*v)})});
          });
      s->add_option("key", key, "setting key")->required();
      // Copies the closure before replacing it. The wrapper only marks that the key is to be
      // checked; the key itself is not compared with anything here.
      auto build = commands_.back().build;
      commands_.back().build = [build](Invocation& inv) -> Status {
        auto st = build(inv);
        inv.check_config_key = true;
        return st;
      };
      s->add_option("value_json", value, "the value as JSON, e.g. 200 or '\"text\"'")->required();
    }

    {
      auto& reveal = flags_.emplace_back();
      CLI::App* s =
          sub(app, "token", "the host's API token status", kMethodAuthTokenStatus,
              [&]() -> Result<json::Value> { return ParamsOf(AuthTokenStatusParams{reveal}); });
      s->add_flag("--reveal", reveal, "include the full token");
    }
    plain(app, "token-regenerate", "make a new API token", kMethodAuthTokenRegenerate);
    // Applies to the command on the line before, so the two lines must stay together.
    destructive("replace the host's API token (clients holding the old one are refused)");

    plain(app, "plugins", "list the host's plugins", kMethodPluginsList);
    pluginAction(app, "plugin-enable", kMethodPluginsEnable);
    pluginAction(app, "plugin-disable", kMethodPluginsDisable);
    pluginAction(app, "plugin-reload", kMethodPluginsReload);

    {
      auto& key = strings_.emplace_back();
      CLI::App* s = sub(app, "skills", "list the skills", kMethodSkillsList,
                        [&]() -> Result<json::Value> { return ParamsOf(SkillListParams{key}); });
      s->add_option("--routing-key", key, "routing key the list is for");
    }
    skillAction(app, "skill-activate", kMethodSkillsActivate);
    skillAction(app, "skill-deactivate", kMethodSkillsDeactivate);

    plain(app, "apps", "list the applications", kMethodApplicationsList);
    {
      auto& path = strings_.emplace_back();
      CLI::App* s = sub(app, "app-install", "install an application", kMethodApplicationsInstall,
                        [&, this]() -> Result<json::Value> {
                          // The host reads the path; resolve what exists here
                          // against our own directory first.
                          std::string p = path;
                          // A relative path that exists here is made absolute, and one that does
                          // not is sent as typed. access() looks from the process's directory
                          // while AbsoluteDir joins env_.cwd, so the two must be the same
                          // directory.
                          if (!p.empty() && p.front() != '/' && access(p.c_str(), F_OK) == 0) {
                            p = AbsoluteDir(p, env_);
                          }
                          return ParamsOf(ApplicationInstallParams{p});
                        });
      s->add_option("path", path, "application directory or package")->required();
    }
    {
      auto& id = strings_.emplace_back();
      auto& chain = strings_.emplace_back();
      auto& config = strings_.emplace_back();
      CLI::App* s = sub(app, "app-open", "open an application", kMethodApplicationsOpen, nullptr);
      s->add_option("id", id, "application id")->required();
      s->add_option("--chain", chain, "chain to open it for (its id or first characters)");
      resolves({{IdRef::kChain, "chain_id"}});
      CLI::Option* cfg = s->add_option("--config", config, "configuration as a JSON object");
      setParams([&, cfg]() -> Result<json::Value> {
        ApplicationOpenParams p{id, chain, std::nullopt};
        // Leaves Config unset when the flag was not typed. An explicit empty value is still parsed
        // as JSON and refused.
        if (cfg->count() > 0) {
          auto v = ParseJSONArg("--config", config);
          if (!v) return Fail(v.error());
          // Valid JSON of another kind, such as a list or a number, is refused before get_object()
          // is used.
          if (!v->is_object()) return Failf("--config must be a JSON object");
          p.Config = std::move(v->get_object());
        }
        return ParamsOf(p);
      });
    }
    {
      auto& instance = strings_.emplace_back();
      auto& chain = strings_.emplace_back();
      CLI::App* s = sub(app, "app-close", "close an application instance", kMethodApplicationsClose,
                        [&]() -> Result<json::Value> {
                          return ParamsOf(ApplicationCloseParams{instance, chain});
                        });
      s->add_option("instance", instance, "instance id")->required();
      s->add_option("--chain", chain, "chain id (or its first characters)");
      resolves({{IdRef::kChain, "chain_id"}});
    }

    plain(app, "shutdown", "ask the host to shut down", kMethodDaemonShutdown);
    destructive("shut the host down");

    {
      // Whatever the user typed, sent as it is.
      auto& method = strings_.emplace_back();
      auto& params = strings_.emplace_back();
      auto& unchecked = flags_.emplace_back();
      // Added without sub() because the method is not known until the words are parsed, so neither
      // the help text nor the closure can be built around a fixed one.
      CLI::App* s = app.add_subcommand(
          "raw", "call any method with JSON parameters, checked against the protocol schema");
      s->add_option("method", method, "method name")->required();
      CLI::Option* p = s->add_option("params_json", params, "parameters as JSON");
      s->add_flag("--no-check", unchecked,
                  "send the method and parameters as they are, without checking them");
      commands_.push_back({s, [&, p](Invocation& inv) -> Status {
                             inv.method = method;
                             // With no second word inv.params stays unset; typing null sends a
                             // JSON null. The text must be valid JSON even with --no-check, which
                             // skips only the method and schema checks.
                             if (p->count() > 0) {
                               auto v = json::Parse(params);
                               if (!v) {
                                 return Failf("params: {}", v.error().message());
                               }
                               inv.params = std::move(*v);
                             }
                             if (unchecked) return Ok();
                             // Warnings gather in warnings_, which Parse copies to the error text
                             // once this succeeds.
                             return CheckRequest(inv.method, inv.params, &warnings_);
                           }});
    }

    defineWatch(app);
    defineChat(app);
    defineACP(app);
    schema_ = app.add_subcommand(
        "schema", "print the JSON Schema of the protocol (the bridge is not contacted)");
    completion_ = app.add_subcommand("completion", "print a shell completion script");
    // The value is limited to the known shells during the parse, so Parse can hand shell_ straight
    // to CompletionScript.
    completion_->add_option("shell", shell_, "the shell: bash, zsh or fish")
        ->required()
        ->check(CLI::IsMember(CompletionShells()));
    help_ = app.add_subcommand("help", "what the program or a command does and takes");
    help_->add_option("command", help_topic_, "the command");
  }

  // Makes the sub-command defined last ask before it sends (see
  // Invocation::confirm) unless --yes is given.
  void destructive(std::string question) {
    auto& yes = flags_.emplace_back();
    commands_.back().app->add_flag(
        "--yes,-y", yes, "do not ask for confirmation (needed when standard input is not a terminal)");
    // The old closure is captured by value before the entry is overwritten. Calling
    // commands_.back().build from inside the new one would make it call itself.
    auto build = commands_.back().build;
    commands_.back().build = [build, &yes, question = std::move(question)](Invocation& inv) -> Status {
      auto st = build(inv);
      if (!st) return st;
      // The question is stored for whoever runs the invocation; nothing is asked during parsing.
      // With --yes the field is left alone.
      if (!yes) inv.confirm = question;
      return Ok();
    };
  }

  // --api-key, --api-key-stdin and --api-key-env (one of them) for the
  // sub-command defined last, whose params builder reads `key`.
  void apiKeyOptions(CLI::App* s, std::string& key, const char* help) {
    auto& from_stdin = flags_.emplace_back();
    auto& env_name = strings_.emplace_back();
    CLI::Option* given = s->add_option("--api-key", key, help);
    CLI::Option* in = s->add_flag("--api-key-stdin", from_stdin,
                                  "read the credential from standard input (its first line)");
    CLI::Option* env = s->add_option("--api-key-env", env_name,
                                     "read the credential from this environment variable");
    // excludes() works in both directions and returns the option it was called on, so these two
    // statements cover all three pairs.
    given->excludes(in)->excludes(env);
    in->excludes(env);
    auto build = commands_.back().build;
    commands_.back().build = [this, build, &from_stdin, &env_name, &key, env](Invocation& inv) -> Status {
      // The variable is read before the wrapped closure runs, because that closure copies key into
      // the params. A variable that is unset, empty or cannot be looked up is an error, so no
      // empty key is sent by mistake.
      if (env->count() > 0) {
        std::optional<std::string> v = env_.lookup ? env_.lookup(env_name) : std::nullopt;
        if (!v || v->empty()) return Failf("--api-key-env: {} is not set", env_name);
        key = *v;
      }
      auto st = build(inv);
      if (!st) return st;
      // Standard input is not read here; this records which params member the credential has to go
      // into.
      if (from_stdin) inv.secret_from_stdin = "api_key";
      return Ok();
    };
  }

  // provider-update sends what is given; the rest of the provider is read
  // back from the bridge first (see Invocation::complete_provider), so one
  // flag changes one field.
  void defineProviderUpdate(CLI::App& app) {
    auto& id = uints_.emplace_back();
    auto& name = strings_.emplace_back();
    auto& type = strings_.emplace_back();
    auto& base = strings_.emplace_back();
    auto& key = strings_.emplace_back();
    auto& enabled = flags_.emplace_back();
    CLI::App* s = sub(app, "provider-update", "change the given fields of a provider",
                      kMethodProviderUpdate, nullptr);
    s->add_option("id", id, "provider id")->required();
    CLI::Option* n = s->add_option("--name", name, "new provider name");
    CLI::Option* t = s->add_option("--type", type, "new provider type");
    CLI::Option* b = s->add_option("--api-base", base, "new base URL of the service");
    // An option with a value rather than a flag, so that "--enabled false" can be typed and told
    // apart from no --enabled at all.
    CLI::Option* e = s->add_option("--enabled", enabled, "true or false");
    // Builds the full record and then removes the fields that were not typed. Left in, an empty
    // name or enabled = false would look like a requested change. The test is the option's count,
    // so an explicit "--enabled false" stays.
    setParams([&, n, t, b, e]() -> Result<json::Value> {
      json::Value v = ParamsOf(ProviderUpdateParams{id, name, type, base, key, enabled});
      json::Object& o = v.as_object();
      if (n->count() == 0) o.erase("name");
      if (t->count() == 0) o.erase("type");
      if (b->count() == 0) o.erase("api_base");
      if (e->count() == 0) o.erase("enabled");
      return v;
    });
    apiKeyOptions(s, key, "new credential");
    // This wrapper must be the outermost: it inspects the params made by setParams and the stdin
    // mark set by apiKeyOptions, so both have to have run.
    auto build = commands_.back().build;
    commands_.back().build = [build, &id, n, t, b, e](Invocation& inv) -> Status {
      auto st = build(inv);
      if (!st) return st;
      const bool all = n->count() > 0 && t->count() > 0 && b->count() > 0 && e->count() > 0;
      // A key typed or taken from the environment shows up in the params, while one from standard
      // input is only announced at this stage; either counts as a change.
      const bool key_given =
          inv.params->as_object().contains("api_key") || !inv.secret_from_stdin.empty();
      if (n->count() + t->count() + b->count() + e->count() == 0 && !key_given) {
        return Failf("nothing to change: give --name, --type, --api-base, --enabled or a key");
      }
      // For "provider-update 3 --enabled false" one of the four options is given, so
      // complete_provider becomes 3 and the missing fields are to be read back. With all four
      // given there is nothing to fetch, whether or not a key is.
      if (!all) inv.complete_provider = id;
      return Ok();
    };
  }

  // Shared by the enable, disable and reload commands, which differ only in name and method and
  // take the same single id.
  void pluginAction(CLI::App& app, const char* name, const char* method) {
    auto& id = strings_.emplace_back();
    CLI::App* s = sub(app, name, "plugin action", method,
                      [&]() -> Result<json::Value> { return ParamsOf(PluginActionParams{id}); });
    s->add_option("id", id, "plugin id")->required();
  }

  // Shared by the activate and deactivate commands. The routing key is optional and reaches the
  // params as an empty string when it is not typed.
  void skillAction(CLI::App& app, const char* name, const char* method) {
    auto& skill = strings_.emplace_back();
    auto& key = strings_.emplace_back();
    CLI::App* s = sub(app, name, "skill action", method, [&]() -> Result<json::Value> {
      return ParamsOf(SkillActionParams{skill, key});
    });
    s->add_option("name", skill, "skill name")->required();
    s->add_option("--routing-key", key, "routing key");
  }

  void defineWatch(CLI::App& app) {
    CLI::App* s = app.add_subcommand("watch", "print pushed events as they arrive");
    // CLI11 writes straight into watch_, so options that are not typed keep the defaults of
    // WatchOptions; the closure then copies the whole struct into the invocation.
    auto* w = &watch_;
    s->add_option("--count", w->count, "stop after this many events")
        ->check(CLI::NonNegativeNumber);
    s->add_option("--timeout", w->timeout_seconds, "give up after this many seconds (exit 3)")
        ->check(CLI::NonNegativeNumber);
    commands_.push_back({s, [w](Invocation& inv) -> Status {
                           inv.mode = Mode::kWatch;
                           inv.watch = *w;
                           return Ok();
                         }});
  }

  void defineChat(CLI::App& app) {
    CLI::App* s = app.add_subcommand("chat", "talk to the agent in a directory, line by line");
    s->footer(fmt::format(
        "Each line of input is sent with \"{}\" (the session of the first answer is\n"
        "kept) and the agent's nodes on the session's chain are shown as they arrive.\n"
        "Lines starting with \"/\" are commands (\"/help\" lists them); \"/quit\" or end of\n"
        "input ends (after the last reply). --once sends one message, prints the reply up to\n"
        "the final node (--until-role, --until-type) and exits: 0, or 3 after --timeout.",
        kMethodMessageSend));
    auto* c = &chat_;
    // Kept apart from chat_ because it still has to be resolved; the closure stores the absolute
    // directory instead of the typed text.
    auto& cwd = strings_.emplace_back();
    CLI::Option* cwd_opt =
        s->add_option("--cwd", cwd, "working directory (default: the current one)");
    s->add_option("--session", c->session_id, "continue this session");
    s->add_flag("--latest", c->latest,
                "continue the latest session of the directory, if any (unless --session)");
    s->add_option("--attach", c->attachments, "attach to the first message (repeatable)")
        ->allow_extra_args(false);
    auto& once = strings_.emplace_back();
    CLI::Option* once_opt =
        s->add_option("--once", once, "send this message, print the reply, exit");
    s->add_option("--until-role", c->until_role,
                  "the final reply is a node with this role (default: assistant)");
    s->add_option("--until-type", c->until_type,
                  "...and this node type (default: message; empty: any)");
    s->add_option("--timeout", c->timeout_seconds,
                  "seconds a turn may take, for scripts (default: no limit; 30 with --once; "
                  "0: no limit; exit 3)")
        ->check(CLI::NonNegativeNumber);
    commands_.push_back({s, [this, c, cwd_opt, &cwd, once_opt, &once](Invocation& inv) -> Status {
                           inv.mode = Mode::kChat;
                           inv.chat = *c;
                           inv.chat.cwd = cwdOf(cwd_opt, cwd);
                           // Set by the option's count, so --once with an empty message still
                           // selects the one-shot mode.
                           if (once_opt->count() > 0) inv.chat.once = once;
                           return Ok();
                         }});
  }

  // The ids of the sub-command defined last that may be typed as prefixes.
  void resolves(std::vector<IdRef> ids) {
    // Sets the list only after the wrapped closure succeeded. Each entry pairs a kind of id with
    // the params member that holds it, so the member name must match the one the params record
    // writes.
    auto build = commands_.back().build;
    commands_.back().build = [build, ids = std::move(ids)](Invocation& inv) -> Status {
      auto st = build(inv);
      if (!st) return st;
      inv.ids = ids;
      return Ok();
    };
  }

  void defineACP(CLI::App& app) {
    CLI::App* s = app.add_subcommand(
        "acp", "serve an editor: the Agent Client Protocol on standard input and output");
    s->footer(
        "An editor starts this as its agent and speaks the Agent Client Protocol (version 1)\n"
        "with it; sessions, prompts and replies go through the bridge. A prompt ends once the\n"
        "session's last node is the agent's message and nothing arrived for --settle ms.");
    // This starting value is always copied into the invocation, so it overrides the default in
    // AcpOptions. Keep the two and the help text below in step. Zero is refused by the check on
    // the option.
    auto& settle = ints_.emplace_back(1500);
    s->add_option("--settle", settle,
                  "milliseconds without a new node after the agent's message that end a turn "
                  "(default: 1500)")
        ->check(CLI::PositiveNumber);
    commands_.push_back({s, [&settle](Invocation& inv) -> Status {
                           inv.mode = Mode::kACP;
                           inv.acp.settle = std::chrono::milliseconds(settle);
                           return Ok();
                         }});
  }

  // Replaces the parameter builder of the sub-command defined last.
  void setParams(ParamsFunc params) {
    // Copies the whole command so that its earlier closure runs first. That keeps the method and
    // whatever earlier wrappers set, such as the ids from resolves(), and then the params are
    // overwritten.
    auto method = commands_.back();
    commands_.back().build = [method, params = std::move(params)](Invocation& inv) -> Status {
      auto st = method.build(inv);
      if (!st) return st;
      auto p = params();
      if (!p) return Fail(p.error());
      inv.params = std::move(*p);
      return Ok();
    };
  }

  // Held by reference, so the environment must outlive the Builder.
  const Environment& env_;
  CLI::App* schema_ = nullptr;      // prints the schema; no request
  CLI::App* completion_ = nullptr;  // prints a completion script; no request
  CLI::App* help_ = nullptr;        // prints the help of the program or of a command
  std::string help_topic_;
  std::string shell_;
  std::string warnings_;  // printed before the request is sent
  std::string socket_;
  bool json_ = false;
  bool verbose_ = false;
  // Storage for option values; deques keep addresses stable as they grow.
  std::deque<std::string> strings_;
  // One list per repeatable option; the closure that uses it holds a reference to its element.
  std::deque<std::vector<std::string>> lists_;
  std::deque<int64_t> ints_;
  std::deque<uint64_t> uints_;
  // A deque rather than a vector, because vector<bool> packs its elements and cannot hand out the
  // real bool& that CLI11 and the closures need.
  std::deque<bool> flags_;
  WatchOptions watch_;
  ChatOptions chat_;
  // In order of definition; back() is the command the wrapping helpers act on. The closures hold
  // option pointers owned by the CLI::App inside Parse, so they must not be called after it
  // returns.
  std::vector<Command> commands_;
};

}  // namespace

// args holds the words after the program name, since Parse puts the name in front itself. Each
// call uses a new Builder, so no option value carries over from one call to the next.
Parsed ParseArgs(const std::vector<std::string>& args, const Environment& env) {
  Builder b(env);
  return b.Parse(args);
}

}  // namespace dovrin::cli
