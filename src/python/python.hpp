// python.hpp: the one way the module includes the interpreter's C API (3.11 C API, no newer).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
