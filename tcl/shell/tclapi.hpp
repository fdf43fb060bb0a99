// Tcl's C API as the package shell reaches it: through the stubs table of
// the interpreter tkinter created (tk.interpaddr()), in the libtcl that
// _tkinter already loaded, so nothing here links a Tcl library; and the
// conversions between Python values and Tcl objects that the callbacks need.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pybind11/pybind11.h>

#include "tcl_abi.hpp"

#include <cstddef>
#include <string>

namespace movarn::shell {
namespace py = pybind11;

// The stubs table of `interp` (Tcl 8.6's or Tcl 9's, told by its magic),
// installed as the one `tcl` calls through; false (with a Python error set)
// when the interpreter is neither.
bool use_stubs_of(Tcl_Interp* interp);

// Clear a cancellation (Tcl_CancelEval) once the evaluation it stopped has
// unwound to the top: Tcl clears it itself only on some of its paths back to
// level 0.  TclResetCancellation, from Tcl's internal stubs table.
void reset_cancellation(Tcl_Interp* interp);

// Tcl 8.6 counts lengths and list sizes in int, Tcl 9 in Tcl_Size.  Every
// size that crosses into Tcl goes through here: `n` as Tcl's count, or
// OverflowError ("<what> is too long", as tkinter says it) thrown when the
// Tcl in use cannot hold it, so nothing reaches Tcl cut short.
Tcl_Size tcl_size(std::size_t n, const char* what);
// The same check where errors are returned: false, with OverflowError set.
bool tcl_size_into(std::size_t n, const char* what, Tcl_Size& out);

// The text of a Tcl object as Python str: Tcl's own UTF-8 (a NUL is
// C0 80; characters beyond the BMP may be surrogate pairs in Tcl 8.6)
// decoded.
py::object str_of(Tcl_Obj* obj);

// A Python value (as tclobj() leaves it: str, bytes, bool, int, float,
// nested tuples and lists, or anything with a str()) as a new Tcl object.
// Null with a Python error set.
Tcl_Obj* obj_of(PyObject* value);

// A str as the UTF-8 of a Tcl command name (a NUL as Tcl writes it).  Its
// length is checked by the caller, with tcl_size.
std::string tcl_utf8(PyObject* s);

}  // namespace movarn::shell
