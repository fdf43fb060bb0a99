"""Implements abstraction of Tcl namespaces, variables and commands.

Classes: TclVariable, TempTclVariable, TclArrayVariable, TempTclArrayVariable,
TclCommand, TempTclCommand, TclNamespace, TempTclNamespace.
"""

import functools as functools
import sys as sys
import weakref as weakref
from collections.abc import Callable, Generator, Mapping, MutableMapping, Sequence
from tkinter import TclError as TclError
from types import MethodType
from typing import Any, Literal, Protocol, Self, TypeVar, overload

from .zendra import _TclValue, tclobj as tclobj, zendra as zendra

__all__ = ("TclVariable", "TempTclVariable", "TclArrayVariable", "TempTclArrayVariable", "TclCommand",
           "TempTclCommand", "TclNamespace", "TempTclNamespace")

_V = TypeVar("_V")

# Values read from Tcl in object form, and the answers of Tcl commands passed
# on unconverted, are Any: tkinter and the interpreter object decide them.

class _Interpreter(Protocol):
    """What the handles use of the interpreter object (movarn.tcl.Interpreter has it all)."""

    @property
    def tk(self) -> Any: ...
    @property
    def cast_list(self) -> Callable[[Any], Sequence[Any]]: ...
    @property
    def cast_array(self) -> Callable[[Any], dict[Any, Any]]: ...
    @property
    def cast_boolean(self) -> Callable[[Any], bool]: ...

class _Logger(Protocol):
    def info(self, msg: str, /) -> object: ...

_Cast = Callable[[Any], Any]

class TclVariable:
    """Handle on one Tcl variable, or one element of a Tcl array.

    The handle stores no value: every read, write, test and array operation
    is sent to the interpreter object when it is called.  get_obj() reads the
    object form (through the interpreter's getvar, with an optional conversion
    callable), get_str() the string form (through a Tcl "set" script).
    """

    #: a weak proxy to the interpreter object
    tcl: _Interpreter
    #: the conversion get_obj() applies by default; None for none
    cast: _Cast | None
    #: the Tcl name: name, or name(index) for an array element
    var_name: str
    #: get_obj's default for `cast`: use the handle's own cast
    _TclVariable__marker: object
    def __init__(self, var_name: object, array_index: object = None, tcl: _Interpreter | None = None,
                 cast: _Cast | None = None) -> None:
        """A handle on `var_name` (or its element `array_index`) in `tcl`, or in the package's default interpreter."""
    def get_obj(self, array_index: object = None, cast: _Cast | None = ...) -> Any:
        """The value in object form (getvar), through `cast` (default: the handle's own; None for none)."""
    def get_str(self, array_index: object = None) -> str:
        """The value in string form, as Tcl's `set name` returns it."""
    get = get_obj
    def set(self, value: object, array_index: object = None) -> Any:
        """Set the variable (or element) to tclobj(value), creating it if needed; returns what setvar returns."""
    def unset(self, array_index: object = None, nocomplain: object = False) -> None:
        """Remove the variable (or element); with nocomplain, a missing one raises no TclError."""
    def exists(self, array_index: object = None) -> bool:
        """Whether the variable (or element) exists (`info exists`)."""
    def array_item_byref(self, array_index: object, cast: _Cast | None = None) -> TclVariable:
        """A new handle on the element `array_index` of this array, in the same interpreter."""
    def array_get_obj(self, pattern: object = None) -> dict[Any, Any]:
        """The array's elements (those matching the glob `pattern`) as a dict, values in object form."""
    def array_get_str(self, pattern: object = None) -> dict[Any, Any]:
        """The array's elements (those matching the glob `pattern`) as a dict, read through a script."""
    array_get = array_get_obj
    def array_set(self, value: object) -> None:
        """Set elements from a mapping or a flat name, value, ... sequence (`array set`)."""
    def array_unset(self, pattern: object = None) -> None:
        """Remove the elements matching the glob `pattern`, or without one the whole array."""
    def array_size(self) -> Any:
        """The number of elements, as Tcl's `array size` answers it."""
    def array_names(self, pattern: object = None) -> Sequence[Any]:
        """The element names (those matching the glob `pattern`)."""
    def is_array(self) -> bool:
        """Whether the variable is an array."""
    def absolute(self) -> str:
        """The fully qualified name; a relative one is joined to the interpreter's current namespace."""
    def make_absolute(self) -> None:
        """Replace var_name by absolute()."""
    def __tclobj__(self) -> str:
        """The variable's name: a handle passed to Tcl stands for its variable."""

class TempTclVariable(TclVariable):
    """A variable with a generated, unique name that is removed when its `with` block ends.

    It is also removed when the handle that made it is collected (a copy removes nothing).
    """

    def __init__(self, var_name: object = "::__movarn__{cls}_{id}_tmp", *, array_index: object = None,
                 tcl: _Interpreter | None = None, cast: _Cast | None = None) -> None:
        """A handle on a new name: `var_name` formatted with cls (the class name) and id (id(self))."""
    def __enter__(self) -> Self:
        """The handle itself; the Tcl variable comes into being when it is first set."""
    def __exit__(self, *exc_info: object) -> Literal[False]:
        """Remove the variable (no error if it never existed); exceptions of the block propagate."""
    def __del__(self) -> None: ...

# Element names are what the interpreter's cast_list gives, and any value
# zendra() turns into a name may be written: Any keys.
class TclArrayVariable(MutableMapping[Any, Any], TclVariable):
    """A whole Tcl array as a mutable mapping from element names to values.

    Every mapping operation is one interpreter operation; nothing is cached.
    A missing element raises TclError, not KeyError; get() is
    TclVariable.get_obj (array_index, cast), not the mapping's get.
    """

    def __init__(self, var_name: object, tcl: _Interpreter | None = None, cast: _Cast | None = None) -> None:
        """A mapping over the Tcl array `var_name` in `tcl`, or in the package's default interpreter."""
    def get(self, array_index: object = None, cast: _Cast | None = ...) -> Any:  # type: ignore[override]
        """The element's value in object form (TclVariable.get_obj); `cast` is a conversion, not a default."""
    def __len__(self) -> int:
        """The number of elements (`array size`)."""
    def __iter__(self) -> Generator[Any, None, None]:
        """The element names, fetched once at the first step."""
    def __contains__(self, key: object) -> bool:
        """Whether the element exists."""
    def __getitem__(self, key: object) -> Any:
        """The element's value in object form, through the handle's cast; TclError when it is missing."""
    def __setitem__(self, key: object, value: object) -> None:
        """Set the element to tclobj(value)."""
    def __delitem__(self, key: object) -> None:
        """Remove the element; TclError when it is missing."""
    def clear(self) -> None:
        """Remove the whole array (`array unset`)."""
    def __eq__(self, other: object) -> bool:
        """Whether `other` is a mapping with the same items."""
    def update(self, *args: Any, **kwargs: Any) -> None:
        """Set the elements of dict(*args, **kwargs) in one `array set`."""

class TempTclArrayVariable(TempTclVariable, TclArrayVariable):
    """A temporary Tcl array: a TempTclVariable that is also a TclArrayVariable."""

    def __init__(self, var_name: object = "::__movarn__{cls}_{id}_tmp", *, tcl: _Interpreter | None = None,
                 cast: _Cast | None = None) -> None:
        """A mapping over a new array name: `var_name` formatted with cls and id."""
    def get(self, array_index: object = None, cast: _Cast | None = ...) -> Any:  # type: ignore[override]
        """As TclArrayVariable.get: the element's value in object form."""

class TclCommand:
    """Handle on one Tcl command: a name, fixed leading words and fixed options.

    Calling the handle appends further words and options (keywords become
    dashed options) and runs the command through the interpreter's call,
    or as one script with eval().  Stored on a class, a handle binds like a
    method: the instance becomes the first call-time word.
    """

    #: a weak proxy to the interpreter object
    tcl: _Interpreter
    #: the command's name
    cmd_name: str
    #: the fixed leading words, converted with tclobj
    args: tuple[_TclValue, ...]
    #: the fixed options (name without the dash), values converted with tclobj
    keywords: dict[str, _TclValue]
    #: applied to the result of call() and eval() when set
    cast: _Cast | None
    #: when set, call() logs "Calling: <command>" through its info()
    logger: _Logger | None
    def __init__(self, cmd: object, args: object = None, keywords: Mapping[str, object] | None = None,
                 tcl: _Interpreter | None = None, cast: _Cast | None = None, logger: _Logger | None = None) -> None:
        """A handle on a command: a word tuple, a handle, or text the package's cast_list splits into words.

        With `args`, `cmd` is the whole name and `args` the leading words.
        """
    def createcommand(self, func: Callable[..., Any]) -> None:
        """Register `func` as the Tcl command of this name."""
    def exists(self) -> bool:
        """Whether a command of this name exists."""
    def is_command(self) -> bool:
        """Whether the command exists and is not a proc."""
    def is_proc(self) -> bool:
        """Whether the command is a proc."""
    def rename(self, new_name: object) -> None:
        """Rename the command in Tcl, then the handle."""
    def delete(self) -> None:
        """Delete the command (rename it to "")."""
    def origin(self) -> Any:
        """The fully qualified name of the command this one was imported from (`namespace origin`)."""
    def proc_body(self) -> Any:
        """The proc's body (`info body`)."""
    def proc_args(self) -> Sequence[Any]:
        """The proc's argument names (`info args`)."""
    def proc_arg_default(self, arg_name: object) -> Any:
        """The default value of the proc's argument, or None when it has none."""
    def build_tclcmd(self, *args: object, **kwargs: object) -> tuple[_TclValue, ...]:
        """The command's words: name, fixed words, `args`, then -option value for fixed and given options."""
    @staticmethod
    def kwargs_to_dashed_args(**kwargs: object) -> tuple[object, ...]:
        """The words -key value for each keyword, values unconverted."""
    def call(self, *args: object, **kwargs: object) -> Any:
        """Run the command with further words and options; the result through `cast` when set."""
    def __call__(self, *args: object, **kwargs: object) -> Any:
        """call(*args, **kwargs)."""
    def eval(self, *args: object, **kwargs: object) -> Any:
        """Run the command as one script (its words as a Tcl list); the result through `cast` when set."""
    def absolute(self) -> str:
        """The fully qualified name; a relative one is joined to the interpreter's current namespace."""
    def make_absolute(self) -> None:
        """Replace cmd_name by absolute()."""
    def __tclobj__(self) -> tuple[_TclValue, ...]:
        """The command's words: a handle passed to Tcl stands for its command (a callback script)."""
    @overload
    def __get__(self, instance: None, owner: type | None = None) -> Self:
        """The handle itself when read from a class; a bound method, the instance as first word, from an instance."""
    @overload
    def __get__(self, instance: object, owner: type | None = None) -> MethodType: ...

class TempTclCommand(TclCommand):
    """A command with a generated, unique name, deleted when its `with` block ends.

    Given a callable, registers it as the Tcl command and looks like it
    (usable as a decorator); the command is then also deleted when the
    handle is collected (nothing to delete once the interpreter is gone).
    """

    # Given a callable, the handle takes its name, docstring and attributes
    # (functools.update_wrapper).
    __wrapped__: Callable[..., Any]
    __name__: str
    __qualname__: str
    def __init__(self, func: Callable[..., Any] | None = None, cmd_name: object = "::__movarn__{cls}_{id}_tmp", *,
                 args: object = None, keywords: Mapping[str, object] | None = None, tcl: _Interpreter | None = None,
                 cast: _Cast | None = None, logger: _Logger | None = None) -> None:
        """A command on a new name (`cmd_name` formatted with cls and id); `func`, if given, is registered under it."""
    def __enter__(self) -> Self:
        """The handle itself."""
    def __exit__(self, *exc_info: object) -> Literal[False]:
        """Delete the command of this name, if any; exceptions of the block propagate."""
    def __del__(self) -> None: ...

class TclNamespace:
    """Handle on one Tcl namespace of one interpreter.

    Offers the namespace subcommands (children, code, current, create, delete,
    eval, call, exists, export, forget, import_, origin, parent, which), the
    name algebra as static methods (split, join, normalize, qualifiers, tail),
    and mapping views over the namespace's variables (vars, objs), commands
    (cmds) and procs (procs).
    """

    #: the namespace name: absolute, relative, or "" for the current namespace
    ns: str
    #: a weak proxy to the interpreter object
    tcl: _Interpreter
    #: the namespace's variables, values in string form
    vars: TclNamespace.VariablesView
    #: the namespace's variables, values in object form
    objs: TclNamespace.ObjectsView
    #: the namespace's procs, as command handles
    procs: TclNamespace.ProcsView
    #: the namespace's commands, as command handles
    cmds: TclNamespace.CommandsView
    def __init__(self, ns: object, tcl: _Interpreter | None = None) -> None:
        """A handle on the namespace `ns` in `tcl`, or in the package's default interpreter; nothing is sent to Tcl."""
    def children(self, pattern: object = None) -> Sequence[Any]:
        """The child namespaces (those matching the glob `pattern`)."""
    def code(self, script: object) -> Any:
        """`namespace code`: the script wrapped to run in this namespace later."""
    def current(self) -> Any:
        """The interpreter's current namespace."""
    def create(self) -> None:
        """Create the namespace; ValueError for the empty name."""
    def delete(self) -> None:
        """Delete the namespace."""
    def eval(self, tclcmd: object, *args: object) -> str:
        """Evaluate a script (or the words tclcmd, *args as one command) inside the namespace."""
    def call(self, tclcmd: object, *args: object) -> Any:
        """Run one command given as words (tclcmd, *args) inside the namespace."""
    def exists(self) -> bool:
        """Whether the namespace exists."""
    def export(self, clear: object = False, *patterns: object) -> Sequence[Any] | None:
        """`namespace export`: with no flag and no pattern, the export list; else sets it (clear first if `clear`)."""
    def forget(self, *patterns: object) -> None:
        """`namespace forget` the imported commands matching the patterns."""
    def import_(self, force: object = False, *patterns: object) -> None:
        """`namespace import` the commands matching the patterns (-force if `force`)."""
    def origin(self, command: object) -> Any:
        """`namespace origin` of a command, resolved inside the namespace."""
    def parent(self, force_eval: object = False) -> Any:
        """The parent namespace; with force_eval and an absolute name, computed without asking Tcl."""
    def which(self, name: object, command: object = False, variable: object = False) -> Any:
        """`namespace which` of a name, resolved inside the namespace (-command, -variable)."""
    def is_absolute(self) -> bool | str:
        """Whether the name starts with "::"; the empty name itself ("", false) for the current namespace."""
    def is_relative(self) -> bool | str:
        """Whether the name is relative; the empty name itself ("", false) for the current namespace."""
    def absolute(self) -> str:
        """The fully qualified name; a relative one is joined to the interpreter's current namespace."""
    def make_absolute(self) -> None:
        """Replace ns by absolute()."""
    @staticmethod
    def qualifiers(string: object) -> str:
        """Everything before the last "::", as Tcl's `namespace qualifiers`."""
    @staticmethod
    def tail(string: object) -> str:
        """Everything after the last "::", as Tcl's `namespace tail`."""
    @staticmethod
    def join(string: object, *args: object) -> str:
        """The names joined with "::" and normalised; an absolute part replaces what came before it."""
    @staticmethod
    def split(string: object) -> list[str]:
        """The name's components; "" first for an absolute name; ValueError for an odd run of colons."""
    @staticmethod
    def normalize(string: object) -> str:
        """The name with single "::" separators and none at the end; "::" itself gives ""."""

    class VariablesView(MutableMapping[str, Any]):
        """The variables of a namespace as a mutable mapping of names to string values.

        Names are qualified with the namespace (TclNamespace.join); every
        operation asks the interpreter anew.  A missing variable raises
        KeyError on item access.
        """

        #: the namespace the view belongs to
        ns: TclNamespace
        def __init__(self, ns: TclNamespace) -> None:
            """The view of the namespace handle `ns`."""
        @overload
        def byref(self, var_name: object, *args: Any, var_type: Callable[..., _V], **kwargs: Any) -> _V:
            """A handle (TclVariable, or `var_type`) on the qualified name, in the namespace's interpreter."""
        @overload
        def byref(self, var_name: object, *args: Any, **kwargs: Any) -> TclVariable: ...
        def array_byref(self, var_name: object, *args: Any, **kwargs: Any) -> TclArrayVariable:
            """A TclArrayVariable on the qualified name, in the namespace's interpreter."""
        # The views' get reads a variable: no default, and ObjectsView takes an index.
        def get(self, var_name: object) -> str:  # type: ignore[override]
            """The variable's value in string form; TclError when it does not exist."""
        def set(self, var_name: object, value: object, array_index: object = None) -> Any:
            """Set the variable (or element) to tclobj(value)."""
        def unset(self, var_name: object, array_index: object = None, nocomplain: object = False) -> None:
            """Remove the variable (or element); with nocomplain, a missing one raises no TclError."""
        def array_get(self, var_name: object, pattern: object = None) -> dict[Any, Any]:
            """The array's elements (matching the glob `pattern`) as a dict."""
        def array_set(self, var_name: object, value: object) -> None:
            """Set array elements from a mapping or a flat name, value, ... sequence."""
        def array_unset(self, var_name: object, pattern: object = None) -> None:
            """Remove the array's elements matching `pattern`, or the whole array."""
        def array_names(self, var_name: object, pattern: object = None) -> Sequence[Any]:
            """The array's element names (matching the glob `pattern`)."""
        def is_array(self, var_name: object) -> bool:
            """Whether the variable is an array."""
        def exists(self, var_name: object, array_index: object = None) -> bool:
            """Whether the variable (or element) exists."""
        def __getitem__(self, var_name: str) -> str:
            """The variable's value in string form; KeyError when it does not exist."""
        def __contains__(self, var_name: object) -> bool:
            """Whether the variable exists."""
        def __setitem__(self, var_name: str, value: object) -> None:
            """Set the variable to tclobj(value)."""
        def __delitem__(self, var_name: str) -> None:
            """Remove the variable; KeyError when it does not exist."""
        def __len__(self) -> int:
            """The number of names iteration yields."""
        def __eq__(self, other: object) -> bool:
            """Whether `other` is a mapping with the same items."""
        def __iter__(self) -> Generator[Any, None, None]:
            """The namespace's own scalar variables (no arrays, no declared-only names), relative, fetched at the first step."""

    class ObjectsView(VariablesView):
        """The variables of a namespace as a mapping of names to values in object form."""

        def get(self, var_name: object, array_index: object = None) -> Any:
            """The variable's (or element's) value in object form; TclError when it does not exist."""
        def array_get(self, var_name: object, pattern: object = None) -> dict[Any, Any]:
            """The array's elements (matching the glob `pattern`) as a dict, values in object form."""
        def __getitem__(self, var_name: str) -> Any:
            """The variable's value in object form; KeyError when it does not exist."""

    class CommandsView(MutableMapping[str, TclCommand]):
        """The commands of a namespace as a mapping of names to TclCommand handles.

        Item assignment registers a Python callable as a command; deletion
        deletes the command; iteration lists the namespace's own commands.  Item
        access returns a handle whether or not the command exists.
        """

        #: the namespace the view belongs to
        ns: TclNamespace
        def __init__(self, ns: TclNamespace) -> None:
            """The view of the namespace handle `ns`."""
        def byref(self, cmd_name: object, *args: Any, **kwargs: Any) -> TclCommand:
            """A TclCommand on the qualified name, in the namespace's interpreter (args: leading words, ...)."""
        def exists(self, cmd_name: object) -> bool:
            """Whether the command exists."""
        def createcommand(self, cmd_name: object, func: Callable[..., Any]) -> None:
            """Register `func` as the command of the qualified name."""
        def delete(self, cmd_name: object) -> None:
            """Delete the command."""
        def rename(self, cmd_name: object, new_name: object) -> None:
            """Rename the command; a relative new name stays in the namespace."""
        def origin(self, cmd_name: object) -> Any:
            """The command's origin (`namespace origin`)."""
        def proc_body(self, cmd_name: object) -> Any:
            """The proc's body."""
        def proc_args(self, cmd_name: object) -> Sequence[Any]:
            """The proc's argument names."""
        def proc_arg_default(self, cmd_name: object, arg_name: object) -> Any:
            """The default value of the proc's argument, or None."""
        def __getitem__(self, cmd_name: str) -> TclCommand:
            """A handle on the command (not checked to exist)."""
        def __contains__(self, cmd_name: object) -> bool:
            """Whether the command exists."""
        def __setitem__(self, cmd_name: str, func: Callable[..., Any]) -> None:
            """Register `func` as the command."""
        def __delitem__(self, cmd_name: str) -> None:
            """Delete the command; KeyError when there is none."""
        def __len__(self) -> int:
            """The number of names iteration yields."""
        def __eq__(self, other: object) -> bool:
            """Whether `other` is a mapping with the same items."""
        def __iter__(self) -> Generator[Any, None, None]:
            """The namespace's own commands, relative, fetched at the first step."""

    class ProcsView(CommandsView):
        """The procs of a namespace: a CommandsView whose membership and listing are procs only."""

        def exists(self, cmd_name: object) -> bool:
            """Whether the command exists and is a proc."""
        def __iter__(self) -> Generator[Any, None, None]:
            """The namespace's own procs, relative, fetched at the first step."""

class TempTclNamespace(TclNamespace):
    """A namespace with a generated, unique name, created when its `with` block
    starts and deleted when it ends.
    """

    def __init__(self, ns: object = "::__movarn__{cls}_{id}_tmp", *, tcl: _Interpreter | None = None) -> None:
        """A handle on a new name: `ns` formatted with cls (the class name) and id (id(self))."""
    def __enter__(self) -> Self:
        """Create the namespace; the handle itself."""
    def __exit__(self, *exc_info: object) -> Literal[False]:
        """Delete the namespace (no error if it is gone); exceptions of the block propagate."""
