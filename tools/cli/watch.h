// `watch`: pushed events printed as they arrive, across dropped connections.
//
//   return RunWatch(inv, io);  // inv.mode == Mode::kWatch
//
// When the connection drops, the watch says so in one line, dials again with
// a growing pause and, once back, reads each chain it has shown from the
// highest sequence shown on ("chain.nodes" with "from_seq"), so that no node
// is lost or shown twice, whether the bridge counts "from_seq" in or out
// (the bookkeeping is Follow's, the pauses Backoff's: see follow.h). Runs on
// the calling thread.
#pragma once

#include "cli/args.h"
#include "cli/run.h"

namespace dovrin::cli {

int RunWatch(const Invocation& inv, IO& io);

}  // namespace dovrin::cli
