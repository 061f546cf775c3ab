// numpy_api.hpp: NumPy's C API for this module. The API table is fetched from NumPy's capsule on
// the first array use (ensure_numpy), never at import.
#pragma once

#include "python.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL varnolt_ARRAY_API
#ifndef VARNOLT_NUMPY_API_OWNER
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace varnolt::py {

// Imports NumPy's C API once; throws PythonError when NumPy cannot be imported.
void ensure_numpy();

}  // namespace varnolt::py
