// The owner thread of an interpreter, and the references that must be
// released there (see owner.hpp).  Everything here runs with the GIL held,
// which also guards the records.
#include "owner.hpp"

#include <new>
#include <vector>

namespace movarn::shell {

struct ThreadOwner {
    unsigned long ident;
    bool running;                   // until the thread's state is cleared
    std::vector<PyObject*> given;   // released at the thread's next turn
    Py_ssize_t refs;
};

void owner_decref(ThreadOwner* owner) {
    if (owner && --owner->refs == 0) delete owner;
}

static void release_all(std::vector<PyObject*>& refs) {
    // A release may run Python code that gives more back: take the list first.
    while (!refs.empty()) {
        std::vector<PyObject*> now;
        now.swap(refs);
        for (PyObject* o : now) Py_DECREF(o);
    }
}

// The thread's state is being cleared: the thread ends (or, at shutdown,
// another thread clears it for good).  What was given back is released
// while the thread is still itself; nothing is released on another thread.
static const char CAPSULE_NAME[] = "movarn.tcl._bridge.ThreadOwner";
static void thread_ends(PyObject* capsule) {
    auto* owner = static_cast<ThreadOwner*>(PyCapsule_GetPointer(capsule, CAPSULE_NAME));
    if (!owner) {
        PyErr_Clear();
        return;
    }
    if (PyThread_get_thread_ident() == owner->ident) {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        release_all(owner->given);
        PyErr_Restore(type, value, tb);
    }
    // Whatever is still here stays: its thread is gone.
    owner->running = false;
    owner_decref(owner);
}

ThreadOwner* owner_of_this_thread() {
    PyObject* dict = PyThreadState_GetDict();
    if (!dict) {
        PyErr_SetString(PyExc_RuntimeError, "this thread has no Python thread state to record its interpreters in");
        return nullptr;
    }
    PyObject* capsule = PyDict_GetItemString(dict, CAPSULE_NAME);
    if (capsule && PyCapsule_IsValid(capsule, CAPSULE_NAME)) {
        auto* owner = static_cast<ThreadOwner*>(PyCapsule_GetPointer(capsule, CAPSULE_NAME));
        if (owner->running && owner->ident == PyThread_get_thread_ident()) {
            owner->refs++;
            return owner;
        }
    }
    auto* owner = new (std::nothrow) ThreadOwner{PyThread_get_thread_ident(), true, {}, 1};
    if (!owner) {
        PyErr_NoMemory();
        return nullptr;
    }
    capsule = PyCapsule_New(owner, CAPSULE_NAME, thread_ends);
    if (!capsule) {
        delete owner;
        return nullptr;
    }
    // The thread's state dict holds one reference; it lets go when the
    // thread ends.
    int stored = PyDict_SetItemString(dict, CAPSULE_NAME, capsule);
    Py_DECREF(capsule);
    if (stored < 0) return nullptr;
    owner->refs++;
    return owner;
}

static void warn_left_undeleted() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (PyErr_WarnEx(PyExc_ResourceWarning,
                     "a Tcl interpreter was released on another thread after its own thread ended: "
                     "it is left undeleted",
                     1) < 0)
        PyErr_WriteUnraisable(nullptr);
    PyErr_Restore(type, value, tb);
}

void release_on_owner(ThreadOwner* owner, std::initializer_list<PyObject*> refs) {
    std::vector<PyObject*> held;
    for (PyObject* o : refs)
        if (o) held.push_back(o);
    if (!owner || (owner->running && owner->ident == PyThread_get_thread_ident())) {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        release_all(held);
        if (owner) release_all(owner->given);
        PyErr_Restore(type, value, tb);
        return;
    }
    if (held.empty()) return;
    if (owner->running) {
        owner->given.insert(owner->given.end(), held.begin(), held.end());
        return;
    }
    // The owner thread has ended: deleting the interpreter here would abort
    // the process, so its references are kept for good.
    warn_left_undeleted();
}

void release_given_back() {
    PyObject* dict = PyThreadState_GetDict();
    PyObject* capsule = dict ? PyDict_GetItemString(dict, CAPSULE_NAME) : nullptr;
    if (!capsule || !PyCapsule_IsValid(capsule, CAPSULE_NAME)) return;
    auto* owner = static_cast<ThreadOwner*>(PyCapsule_GetPointer(capsule, CAPSULE_NAME));
    if (!owner->running || owner->ident != PyThread_get_thread_ident() || owner->given.empty()) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    release_all(owner->given);
    PyErr_Restore(type, value, tb);
}

}  // namespace movarn::shell
