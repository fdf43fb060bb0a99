// The thread that owns a Tcl interpreter.  Tcl deletes an interpreter only
// on the thread that created it (elsewhere it aborts the process), and the
// last reference to a tkapp deletes its interpreter; so what holds a tkapp
// gives its references back through here, which releases them on the
// owner thread: at once when that is the current thread, else at the owner
// thread's next turn or its end.  When the owner thread has ended they are
// kept forever, with a ResourceWarning.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>

namespace movarn::shell {

struct ThreadOwner;

// The record of the current thread (one per thread), a new reference to it;
// null with a Python error set.
ThreadOwner* owner_of_this_thread();
void owner_decref(ThreadOwner* owner);

// Release (decref) each of `refs` (nulls skipped) on the owner thread.
// Leaves any Python error that is set as it was.
void release_on_owner(ThreadOwner* owner, std::initializer_list<PyObject*> refs);

// Release what other threads gave back to the current thread.
void release_given_back();

}  // namespace movarn::shell
