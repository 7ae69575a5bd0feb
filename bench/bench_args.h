// The positional arguments of a benchmark: whole numbers with defaults, and
// --help. A bad argument prints the usage line and ends with status 2.
//
//   BenchArgs args(argc, argv, "usage: bench_views [hello_runs=50] [scan_runs=3]");
//   const long hello_runs = args.Number(1, 50);
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

class BenchArgs {
 public:
  // Prints usage and ends with status 0 when the first argument is --help or -h.
  BenchArgs(int argc, char** argv, const char* usage) : argc_(argc), argv_(argv), usage_(usage) {
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
      std::printf("%s\n", usage_);
      std::exit(0);
    }
  }

  // Argument i (from 1) as a whole number of at least min; def when absent.
  long Number(int i, long def, long min = 0) const {
    if (i >= argc_) return def;
    const char* text = argv_[i];
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || errno != 0 || v < min) {
      std::fprintf(stderr, "%s: argument %d: want a whole number of at least %ld, not \"%s\"\n%s\n",
                   argv_[0], i, min, text, usage_);
      std::exit(2);
    }
    return v;
  }

 private:
  const int argc_;
  char** const argv_;
  const char* const usage_;
};
