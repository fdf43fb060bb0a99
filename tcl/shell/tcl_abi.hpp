// The part of Tcl's binary interface the shell uses, declared here so that
// the package builds without Tcl's headers and one build serves whichever
// Tcl tkinter loaded: Tcl 8.6 or Tcl 9.0, told apart at run time by the
// magic number of the interpreter's stubs table.
//
// Every function is reached through that table, by its slot.  The two
// tables keep most slots; where Tcl 9 counts in Tcl_Size (64-bit) it either
// kept the slot with the wider type or gave the function a new slot, and
// both are listed below.  tests/abi/tcl_abi_check.cpp checks every slot,
// every signature and every layout here against Tcl's own headers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace movarn::shell {

// ---- types --------------------------------------------------------------------
struct Tcl_Interp;        // opaque; only its stubs pointer is read (InterpHead)
struct Tcl_Namespace;     // opaque
struct Tcl_Command_;      // opaque
using Tcl_Command = Tcl_Command_*;
using ClientData = void*;
using Tcl_WideInt = long long;
// The package's own count of bytes and elements: Tcl 9's Tcl_Size.  On Tcl
// 8.6 every count is checked into int before it reaches Tcl (tcl_size).
using Tcl_Size = std::ptrdiff_t;

// A Tcl value.  Only the reference count is touched here: an int in Tcl
// 8.6, a Tcl_Size in Tcl 9, in both at the start of the object.
struct Tcl_Obj {
    union {
        int refs8;
        Tcl_Size refs9;
    };
};

using Tcl_ObjCmdProc = int(ClientData, Tcl_Interp*, int, Tcl_Obj* const*);
using Tcl_CmdDeleteProc = void(ClientData);
using Tcl_CmdProc = int(ClientData, Tcl_Interp*, int, const char**);
using Tcl_FreeProc8 = void(char*);
using Tcl_FreeProc9 = void(void*);

// Tcl_GetCommandInfoFromToken fills this; Tcl 9 appends two members to
// Tcl 8.6's, so the struct is Tcl 9's size and only 8.6's members are read.
struct Tcl_CmdInfo {
    int isNativeObjectProc;
    Tcl_ObjCmdProc* objProc;
    ClientData objClientData;
    Tcl_CmdProc* proc;
    ClientData clientData;
    Tcl_CmdDeleteProc* deleteProc;
    ClientData deleteData;
    Tcl_Namespace* namespacePtr;
    void* objProc2;  // Tcl 9 only
    ClientData objClientData2;  // Tcl 9 only
};

// How every Tcl interpreter begins in memory (Tcl's Interp, in both
// versions); Tcl_InitStubs reads the table from here too.
struct InterpHead {
    char* result;
    void (*free_proc)(char*);
    int error_line;
    const void* stub_table;
};

// ---- constants (the same in both versions) ----------------------------------------
inline constexpr int TCL_OK = 0, TCL_ERROR = 1, TCL_RETURN = 2, TCL_BREAK = 3, TCL_CONTINUE = 4;
inline constexpr int TCL_GLOBAL_ONLY = 1, TCL_LEAVE_ERR_MSG = 0x200;
inline constexpr int TCL_EVAL_GLOBAL = 0x20000, TCL_EVAL_DIRECT = 0x40000;
inline constexpr int TCL_CANCEL_UNWIND = 0x100000;
inline constexpr int TCL8_STUB_MAGIC = int(0xFCA3BACFu);
inline constexpr int TCL9_STUB_MAGIC = int(0xFCA3BACBu + sizeof(void*));
// The internal stubs table: TclResetCancellation's slot, in both versions.
inline constexpr int TCL_INT_RESET_CANCELLATION = 237;

// ---- functions ----------------------------------------------------------------
// X(name, slot, type): the same slot and type in Tcl 8.6 and Tcl 9.0.
#define MOVARN_TCL_COMMON(X)                                                                        \
    X(PkgRequireEx, 1, const char*(Tcl_Interp*, const char*, const char*, int, void*))              \
    X(DuplicateObj, 29, Tcl_Obj*(Tcl_Obj*))                                                         \
    X(TclFreeObj, 30, void(Tcl_Obj*))                                                               \
    X(GetIntFromObj, 38, int(Tcl_Interp*, Tcl_Obj*, int*))                                          \
    X(ListObjAppendElement, 44, int(Tcl_Interp*, Tcl_Obj*, Tcl_Obj*))                               \
    X(NewDoubleObj, 51, Tcl_Obj*(double))                                                           \
    X(NewObj, 55, Tcl_Obj*())                                                                       \
    X(CreateObjCommand, 96,                                                                         \
      Tcl_Command(Tcl_Interp*, const char*, Tcl_ObjCmdProc*, ClientData, Tcl_CmdDeleteProc*))       \
    X(DeleteCommandFromToken, 104, int(Tcl_Interp*, Tcl_Command))                                   \
    X(GetObjResult, 166, Tcl_Obj*(Tcl_Interp*))                                                     \
    X(HideCommand, 179, int(Tcl_Interp*, const char*, const char*))                                 \
    X(InterpDeleted, 184, int(Tcl_Interp*))                                                         \
    X(ObjGetVar2, 195, Tcl_Obj*(Tcl_Interp*, Tcl_Obj*, Tcl_Obj*, int))                              \
    X(ObjSetVar2, 196, Tcl_Obj*(Tcl_Interp*, Tcl_Obj*, Tcl_Obj*, Tcl_Obj*, int))                    \
    X(Preserve, 201, void(ClientData))                                                              \
    X(Release, 216, void(ClientData))                                                               \
    X(SetErrorCode, 228, void(Tcl_Interp*, ...))                                                    \
    X(SetObjResult, 235, void(Tcl_Interp*, Tcl_Obj*))                                               \
    X(UnsetVar2, 254, int(Tcl_Interp*, const char*, const char*, int))                              \
    X(EvalObjEx, 293, int(Tcl_Interp*, Tcl_Obj*, int))                                              \
    X(GetVar2Ex, 306, Tcl_Obj*(Tcl_Interp*, const char*, const char*, int))                         \
    X(SetVar2Ex, 317, Tcl_Obj*(Tcl_Interp*, const char*, const char*, Tcl_Obj*, int))               \
    X(GetString, 340, char*(Tcl_Obj*))                                                              \
    X(GetCommandInfoFromToken, 484, int(Tcl_Command, Tcl_CmdInfo*))                                 \
    X(NewWideIntObj, 488, Tcl_Obj*(Tcl_WideInt))                                                    \
    X(DictObjGet, 495, int(Tcl_Interp*, Tcl_Obj*, Tcl_Obj*, Tcl_Obj**))                             \
    X(FindCommand, 515, Tcl_Command(Tcl_Interp*, const char*, Tcl_Namespace*, int))                 \
    X(SetReturnOptions, 538, int(Tcl_Interp*, Tcl_Obj*))                                            \
    X(GetReturnOptions, 539, Tcl_Obj*(Tcl_Interp*, int))                                            \
    X(CancelEval, 580, int(Tcl_Interp*, Tcl_Obj*, ClientData, int))                                 \
    X(InterpActive, 608, int(Tcl_Interp*))

// X(name, Tcl 8.6 slot, Tcl 8.6 type, Tcl 9.0 slot, Tcl 9.0 type): where a
// count became Tcl_Size (or a pointer type changed).
#define MOVARN_TCL_SIZED(X)                                                                         \
    X(Free, 4, void(char*), 4, void(void*))                                                         \
    X(GetStringFromObj, 41, char*(Tcl_Obj*, int*), 651, char*(Tcl_Obj*, Tcl_Size*))                 \
    X(NewByteArrayObj, 50, Tcl_Obj*(const unsigned char*, int), 50,                                 \
      Tcl_Obj*(const unsigned char*, Tcl_Size))                                                     \
    X(NewListObj, 53, Tcl_Obj*(int, Tcl_Obj* const*), 53, Tcl_Obj*(Tcl_Size, Tcl_Obj* const*))      \
    X(NewStringObj, 56, Tcl_Obj*(const char*, int), 56, Tcl_Obj*(const char*, Tcl_Size))            \
    X(SetStringObj, 65, void(Tcl_Obj*, const char*, int), 65, void(Tcl_Obj*, const char*, Tcl_Size)) \
    X(EventuallyFree, 132, void(ClientData, Tcl_FreeProc8*), 132, void(ClientData, Tcl_FreeProc9*)) \
    X(SplitList, 242, int(Tcl_Interp*, const char*, int*, const char***), 664,                      \
      int(Tcl_Interp*, const char*, Tcl_Size*, const char***))                                      \
    X(WrongNumArgs, 264, void(Tcl_Interp*, int, Tcl_Obj* const*, const char*), 264,                 \
      void(Tcl_Interp*, Tcl_Size, Tcl_Obj* const*, const char*))                                    \
    X(EvalEx, 291, int(Tcl_Interp*, const char*, int, int), 291, int(Tcl_Interp*, const char*, Tcl_Size, int)) \
    X(EvalObjv, 292, int(Tcl_Interp*, int, Tcl_Obj* const*, int), 292,                              \
      int(Tcl_Interp*, Tcl_Size, Tcl_Obj* const*, int))                                             \
    X(GetUnicodeFromObj, 434, std::uint16_t*(Tcl_Obj*, int*), 652, std::int32_t*(Tcl_Obj*, Tcl_Size*))

template <class F>
using FnPtr = F*;

// The functions of the table in use, as the types above.
struct TclApi {
    bool v9 = false;  // Tcl 9.0's table, else Tcl 8.6's
    Tcl_Size max_size = 0x7fffffff;  // the largest count Tcl takes (8.6's until a table is loaded)
    const void* const* int_stubs;  // the internal table's entries, or null
#define MOVARN_TCL_MEMBER(name, slot, type) FnPtr<type> name;
#define MOVARN_TCL_MEMBER2(name, slot8, type8, slot9, type9) \
    FnPtr<type8> name##8;                                    \
    FnPtr<type9> name##9;
    MOVARN_TCL_COMMON(MOVARN_TCL_MEMBER)
    MOVARN_TCL_SIZED(MOVARN_TCL_MEMBER2)
#undef MOVARN_TCL_MEMBER
#undef MOVARN_TCL_MEMBER2
};
// Filled by use_stubs_of (tclapi.cpp) from the first interpreter's table;
// every interpreter of one process shares one libtcl, and so this table.
extern TclApi tcl;

// ---- Tcl's API, as the shell calls it -------------------------------------------
// The same names and argument order as Tcl's; counts are Tcl_Size, which a
// caller has checked against tcl.max_size (tcl_size), or -1 for "up to the
// NUL", so the int of Tcl 8.6 never cuts one short.
inline void Tcl_IncrRefCount(Tcl_Obj* o) {
    if (tcl.v9)
        ++o->refs9;
    else
        ++o->refs8;
}
inline void Tcl_DecrRefCount(Tcl_Obj* o) {
    if (tcl.v9 ? o->refs9-- <= 1 : o->refs8-- <= 1) tcl.TclFreeObj(o);
}

#define MOVARN_TCL_FORWARD(name, slot, type)                           \
    template <class... A>                                              \
    inline auto Tcl_##name(A... a) -> decltype(tcl.name(a...)) {       \
        return tcl.name(a...);                                         \
    }
MOVARN_TCL_COMMON(MOVARN_TCL_FORWARD)
#undef MOVARN_TCL_FORWARD

inline void Tcl_Free(void* p) { tcl.v9 ? tcl.Free9(p) : tcl.Free8(static_cast<char*>(p)); }
inline char* Tcl_GetStringFromObj(Tcl_Obj* o, Tcl_Size* n) {
    if (tcl.v9) return tcl.GetStringFromObj9(o, n);
    int len = 0;
    char* s = tcl.GetStringFromObj8(o, &len);
    *n = len;
    return s;
}
inline Tcl_Obj* Tcl_NewByteArrayObj(const unsigned char* p, Tcl_Size n) {
    return tcl.v9 ? tcl.NewByteArrayObj9(p, n) : tcl.NewByteArrayObj8(p, int(n));
}
inline Tcl_Obj* Tcl_NewListObj(Tcl_Size n, Tcl_Obj* const* objv) {
    return tcl.v9 ? tcl.NewListObj9(n, objv) : tcl.NewListObj8(int(n), objv);
}
inline Tcl_Obj* Tcl_NewStringObj(const char* s, Tcl_Size n) {
    return tcl.v9 ? tcl.NewStringObj9(s, n) : tcl.NewStringObj8(s, int(n));
}
inline void Tcl_SetStringObj(Tcl_Obj* o, const char* s, Tcl_Size n) {
    tcl.v9 ? tcl.SetStringObj9(o, s, n) : tcl.SetStringObj8(o, s, int(n));
}
// Tcl 8.6 passes the block as char*, Tcl 9 as void*: `free8` and `free9`
// are the same function for each.
inline void Tcl_EventuallyFree(ClientData data, Tcl_FreeProc8* free8, Tcl_FreeProc9* free9) {
    tcl.v9 ? tcl.EventuallyFree9(data, free9) : tcl.EventuallyFree8(data, free8);
}
inline int Tcl_SplitList(Tcl_Interp* interp, const char* list, Tcl_Size* argc, const char*** argv) {
    if (tcl.v9) return tcl.SplitList9(interp, list, argc, argv);
    int n = 0;
    int code = tcl.SplitList8(interp, list, &n, argv);
    *argc = n;
    return code;
}
inline void Tcl_WrongNumArgs(Tcl_Interp* interp, Tcl_Size objc, Tcl_Obj* const* objv, const char* message) {
    tcl.v9 ? tcl.WrongNumArgs9(interp, objc, objv, message) : tcl.WrongNumArgs8(interp, int(objc), objv, message);
}
inline int Tcl_EvalEx(Tcl_Interp* interp, const char* script, Tcl_Size n, int flags) {
    return tcl.v9 ? tcl.EvalEx9(interp, script, n, flags) : tcl.EvalEx8(interp, script, int(n), flags);
}
inline int Tcl_EvalObjv(Tcl_Interp* interp, Tcl_Size objc, Tcl_Obj* const* objv, int flags) {
    return tcl.v9 ? tcl.EvalObjv9(interp, objc, objv, flags) : tcl.EvalObjv8(interp, int(objc), objv, flags);
}

}  // namespace movarn::shell
