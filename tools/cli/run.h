// Running the client: parse the arguments, connect, do one thing, and return
// the exit status (see args.h for the statuses).
//
//   IO io{std::cout, std::cerr, STDIN_FILENO, isatty(STDIN_FILENO) == 1, isatty(1) == 1};
//   return Run(args, Environment::FromProcess(), io);
//
// One-shot commands make one connection, one request and no threads.
#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "cli/args.h"
#include "support/error.h"

namespace dovrin::cli {

// How long a connection attempt may take.
inline constexpr std::chrono::seconds kConnectTimeout{5};
// How long to wait for an answer; the bridge itself gives up after 45 s.
inline constexpr std::chrono::seconds kAnswerWait{60};

// The width of output that goes to no terminal.
inline constexpr size_t kDefaultWidth = 80;

// Where the client reads and writes. The streams must outlive the call.
struct IO {
  std::ostream& out;
  std::ostream& err;
  int in_fd = 0;  // chat reads its input here
  bool in_terminal =
      false;  // the input is a terminal (chat then keeps reading while a reply streams)
  bool out_terminal = false;  // out is a terminal (chat then shows that the agent works)
  bool color = false;         // out may hold ANSI colours
  size_t width = kDefaultWidth;  // columns of out: tables and replies fit them
};

// The columns of the terminal on fd (TIOCGWINSZ), else of $COLUMNS (given as
// columns_env), else kDefaultWidth. A $COLUMNS that is set and a positive
// number wins over the terminal, so that a person (or a test) can ask for a
// width.
size_t OutputWidth(int fd, const char* columns_env);

int Run(const std::vector<std::string>& args, const Environment& env, IO& io);

// Runs an invocation that ParseArgs produced.
int Execute(const Invocation& inv, IO& io);

// Prints a failed or broken connection, naming the socket; returns
// kExitConnection.
int ReportTransport(const Error& e, const std::string& socket, IO& io);

}  // namespace dovrin::cli
