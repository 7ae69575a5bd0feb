// dovrin-code-cli: a command-line client of the dovrin-code bridge.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "cli/run.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  dovrin::cli::IO io{std::cout, std::cerr, STDIN_FILENO, isatty(STDIN_FILENO) == 1};
  return dovrin::cli::Run(args, dovrin::cli::Environment::FromProcess(), io);
}
