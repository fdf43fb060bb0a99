// Compiled (never run) against Tcl's own headers, 8.6 or 9.0, by
// tests/test_tcl_abi.py: every slot, signature, constant and layout that
// tcl/shell/tcl_abi.hpp declares must be Tcl's.
#include "tcl_abi.hpp"

#include <type_traits>

namespace M = movarn::shell;

// Our constants, read before tcl.h makes their names macros.
constexpr int ours[] = {M::TCL_OK,          M::TCL_ERROR,       M::TCL_RETURN,        M::TCL_BREAK,
                        M::TCL_CONTINUE,    M::TCL_GLOBAL_ONLY, M::TCL_LEAVE_ERR_MSG, M::TCL_EVAL_GLOBAL,
                        M::TCL_EVAL_DIRECT, M::TCL_CANCEL_UNWIND};
// Both magics are kept because only the one for the headers' major version is compared below.
constexpr int our_magic8 = M::TCL8_STUB_MAGIC, our_magic9 = M::TCL9_STUB_MAGIC;
// This is compared below with tclResetCancellation's pointer index in TclIntStubs.
constexpr int our_reset = M::TCL_INT_RESET_CANCELLATION;

#define USE_TCL_STUBS
#include <tcl.h>
#include <tclInt.h>
#include <tclIntDecls.h>

// These are in the same order as ours, so the loop below compares each constant with its namesake
// by index.
constexpr int theirs[] = {TCL_OK,          TCL_ERROR,       TCL_RETURN,        TCL_BREAK,
                          TCL_CONTINUE,    TCL_GLOBAL_ONLY, TCL_LEAVE_ERR_MSG, TCL_EVAL_GLOBAL,
                          TCL_EVAL_DIRECT, TCL_CANCEL_UNWIND};
// A constant added to only one list fails here instead of the loop reading past theirs.
static_assert(sizeof(ours) == sizeof(theirs));
// The lambda is evaluated at compile time, so any differing constant fails the build, though
// without saying which.
static_assert([] {
    for (unsigned i = 0; i < sizeof(ours) / sizeof(int); i++)
        if (ours[i] != theirs[i]) return false;
    return true;
}());

#if TCL_MAJOR_VERSION >= 9
// This picks Tcl 9's widths in the layout checks: an 8-byte refCount and a 4-byte Tcl_UniChar.
constexpr bool v9 = true;
static_assert(our_magic9 == TCL_STUB_MAGIC);
#else
constexpr bool v9 = false;
static_assert(our_magic8 == TCL_STUB_MAGIC);
#endif

// Our declared types, written in Tcl's.
template <class T> struct Real { using type = T; };
// Each of our declarations maps to Tcl's type of the same name. Any type not listed, such as int,
// maps to itself.
template <> struct Real<M::Tcl_Obj> { using type = ::Tcl_Obj; };
template <> struct Real<M::Tcl_Interp> { using type = ::Tcl_Interp; };
template <> struct Real<M::Tcl_Namespace> { using type = ::Tcl_Namespace; };
template <> struct Real<M::Tcl_Command_> { using type = ::Tcl_Command_; };
template <> struct Real<M::Tcl_CmdInfo> { using type = ::Tcl_CmdInfo; };
template <> struct Real<M::Tcl_WideInt> { using type = ::Tcl_WideInt; };
// The pointer, const and function cases recurse, so a whole signature written in our types becomes
// the same signature in Tcl's.
template <class T> struct Real<T*> { using type = typename Real<T>::type*; };
template <class T> struct Real<const T> { using type = const typename Real<T>::type; };
template <class R, class... A> struct Real<R(A...)> { using type = typename Real<R>::type(typename Real<A>::type...); };
// A C variadic signature is a separate case because R(A...) does not match the trailing ellipsis.
template <class R, class... A> struct Real<R(A..., ...)> {
    using type = typename Real<R>::type(typename Real<A>::type..., ...);
};
template <class T> using real_t = typename Real<T>::type;

// A slot's index in TclStubs, counted as Tcl's comments count it.
#define SLOT_OF(member) ((offsetof(TclStubs, member) - offsetof(TclStubs, tcl_PkgProvideEx)) / sizeof(void*))

// SLOT_OF counts pointers from tcl_PkgProvideEx, so that entry is slot 0 and the next is 1. The
// type check needs Tcl's member to be exactly a pointer to our signature translated by real_t.
#define CHECK(name, slot, type)                                                                        \
    static_assert(SLOT_OF(tcl_##name) == slot, "slot of Tcl_" #name);                                   \
    static_assert(std::is_same_v<real_t<type>*, decltype(TclStubs::tcl_##name)>, "type of Tcl_" #name);
// Tcl names this member tclFreeObj, so the tcl_##name pasting in CHECK is redirected to it.
#define tcl_TclFreeObj tclFreeObj
// Expanded in our namespace, so that the types name our declarations.
namespace movarn::shell {
// The lists name our types unqualified, so they only resolve inside this namespace.
MOVARN_TCL_COMMON(CHECK)
#if TCL_MAJOR_VERSION >= 9
#define CHECK2(name, slot8, type8, slot9, type9) CHECK(name, slot9, type9)
#else
#define CHECK2(name, slot8, type8, slot9, type9) CHECK(name, slot8, type8)
#endif
MOVARN_TCL_SIZED(CHECK2)
}  // namespace movarn::shell

// Layouts.
static_assert(offsetof(Interp, stubTable) == offsetof(M::InterpHead, stub_table));
static_assert(offsetof(Tcl_Obj, refCount) == 0 && sizeof(Tcl_Obj::refCount) == (v9 ? 8 : 4));
static_assert(sizeof(Tcl_UniChar) == (v9 ? 4 : 2));
// Ours may be larger but not smaller. Only objProc and objClientData must sit where Tcl puts them.
static_assert(sizeof(M::Tcl_CmdInfo) >= sizeof(::Tcl_CmdInfo));
static_assert(offsetof(::Tcl_CmdInfo, objProc) == offsetof(M::Tcl_CmdInfo, objProc));
static_assert(offsetof(::Tcl_CmdInfo, objClientData) == offsetof(M::Tcl_CmdInfo, objClientData));
static_assert(std::is_same_v<decltype(::Tcl_CmdInfo::objProc), real_t<M::Tcl_ObjCmdProc>*>);
// tclIntStubs must be the hooks' second pointer.
static_assert(offsetof(TclStubHooks, tclIntStubs) == sizeof(void*));
// This counts slots as SLOT_OF does, from TclIntStubs' first entry, reserved0.
static_assert((offsetof(TclIntStubs, tclResetCancellation) - offsetof(TclIntStubs, reserved0)) / sizeof(void*) == our_reset);
static_assert(std::is_same_v<decltype(TclIntStubs::tclResetCancellation), int (*)(Tcl_Interp*, int)>);
