// dovrin-code-cli: a command-line client of the dovrin-code bridge.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "cli/run.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  dovrin::cli::IO io{std::cout, std::cerr, STDIN_FILENO, isatty(STDIN_FILENO) == 1,
                     isatty(STDOUT_FILENO) == 1};
  // Colour on a terminal, unless NO_COLOR is set (to anything but "") or the
  // terminal cannot show it.
  const char* no_color = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  io.color = io.out_terminal && (no_color == nullptr || *no_color == '\0') &&
             !(term != nullptr && std::strcmp(term, "dumb") == 0);
  io.width = dovrin::cli::OutputWidth(STDOUT_FILENO, std::getenv("COLUMNS"));
  return dovrin::cli::Run(args, dovrin::cli::Environment::FromProcess(), io);
}
