// fit_environment.cpp: the environment snapshot of one fit.
#include "fit/fit_environment.hpp"

#include "multiclass/fit_multiclass.hpp"
#include "split/node_histogram.hpp"

namespace varnolt {

FitEnvironment read_fit_environment(const EnvLookup& lookup, bool derived_search) {
  FitEnvironment env;
  if (derived_search) env.ltso = read_ltso_environment(lookup);
  env.fob_debug = fob_debug_switch_from(lookup("VNT_DEBUG_FOB"));
  sparse_blocks_enabled();
  return env;
}

}  // namespace varnolt
