// fit_environment.hpp: every value a fit takes from the process environment, read in one place on
// the calling thread before the fit moves to its workers.
#pragma once

#include "derive/search_env.hpp"
#include "platform/stop.hpp"

namespace varnolt {

struct FitEnvironment {
  LtsoEnvironment ltso;    // the derived-feature search and its fit stage
  bool fob_debug = false;  // VNT_DEBUG_FOB: any valid UTF-8 text, the empty string included
  // Not from the environment but from the caller as well: its request to stop the fit early
  // (Ctrl-C), polled between rounds and passes. read_fit_environment leaves it unset.
  StopToken stop;
};

// Reads through `lookup` (std::getenv's contract). Call it where nothing else changes the
// environment meanwhile: in the Python layer, with the interpreter lock held, since os.environ
// writes from other Python threads change the C environment under that lock, and a getenv on a
// worker races with them. The search's variables are read only when `derived_search` is set. The
// process-wide sparse-block switch (VARNOLT_SPARSE_BLOCKS, read once per process) is fixed here
// too when no earlier fit did, so the histogram builders on the workers only read a cached value.
FitEnvironment read_fit_environment(const EnvLookup& lookup, bool derived_search);

}  // namespace varnolt
