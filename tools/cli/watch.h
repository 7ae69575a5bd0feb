// `watch`: pushed events printed as they arrive, across dropped connections.
//
//   return RunWatch(inv, io);  // inv.mode == Mode::kWatch
//
// When the connection drops, the watch says so in one line, dials again with
// a growing pause and, once back, reads each chain it has shown from the
// highest sequence shown on ("chain.nodes" with "from_seq"), so that no node
// is lost or shown twice, whether the bridge counts "from_seq" in or out.
// Runs on the calling thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "cli/args.h"
#include "cli/run.h"

namespace dovrin::cli {

// The highest sequence shown of each chain. Not synchronised.
class ShownNodes {
 public:
  // Whether a node of `chain` with sequence `seq` is still to be shown; if so
  // it counts as shown from now on. A sequence at or below the highest shown
  // is not.
  bool Admit(std::string_view chain, int64_t seq);
  const std::map<std::string, int64_t, std::less<>>& highest() const { return highest_; }

 private:
  std::map<std::string, int64_t, std::less<>> highest_;
};

// The first pause before dialling again, and the longest.
inline constexpr std::chrono::milliseconds kFirstRedial{100};
inline constexpr std::chrono::milliseconds kLongestRedial{5000};

int RunWatch(const Invocation& inv, IO& io);

}  // namespace dovrin::cli
