"""Implements movarn.tcl.zendra and movarn.tcl.tclobj: Python values as Tcl text or as typed Tcl words."""

import sys as sys
from collections.abc import Callable, Iterable, Mapping, MutableSet
from types import CellType, CodeType, MethodType
from typing import Any, Protocol, Union, overload

from _tkinter import Tcl_Obj

# What tclobj() returns and what a __tclobj__() method may return: a value
# tkinter passes to Tcl as one word, with tuples (nested too) as Tcl lists.
_TclValue = Union[str, bytes, bool, int, float, Tcl_Obj, tuple["_TclValue", ...]]

_tkTcl_Obj = Tcl_Obj
unicode = str

def _Tcl_ScanElement(string: object) -> tuple[int, set[str]]:
    """How one element must be quoted: a length estimate and the set of flag words for _Tcl_ConvertElement."""

def _Tcl_ConvertElement(src: object, flags: MutableSet[str]) -> str:
    """The string quoted as one Tcl list element, as the flags of _Tcl_ScanElement say; may add to the flags."""

def _tcl_UpdateStringOfList(listObj: Iterable[object]) -> str:
    """The Tcl list string of the items, each converted with zendra() and quoted as one element."""

def _zendra_from_sequence(listObj: Iterable[object]) -> str:
    """The Tcl list string of the items (the same function as _tcl_UpdateStringOfList)."""

def _zendra_from_mapping(obj: Mapping[object, object]) -> str:
    """The flat Tcl list of a mapping's keys and values: key value key value ..."""

class _Function(Protocol):
    """The module's functions behave as Python functions: they bind as methods and carry the usual attributes."""

    __name__: str
    __qualname__: str
    __module__: str
    __defaults__: tuple[Any, ...] | None
    __kwdefaults__: dict[str, Any] | None
    __code__: CodeType
    __globals__: dict[str, Any]
    __closure__: tuple[CellType, ...] | None
    __annotations__: dict[str, Any]
    def __call__(self, obj: object, /) -> object: ...
    @overload
    def __get__(self, instance: None, owner: type, /) -> Any: ...
    @overload
    def __get__(self, instance: object, owner: type | None = None, /) -> MethodType: ...

class _Zendra(_Function, Protocol):
    """zendra(obj): any object as Tcl text."""

    #: the list string of an iterable's items (_zendra_from_sequence)
    from_sequence: Callable[[Iterable[object]], str]
    #: the flat list string of a mapping's keys and values (_zendra_from_mapping)
    from_mapping: Callable[[Mapping[object, object]], str]
    def __call__(self, obj: object) -> str:
        """Convert any object into a string appropriate for use in Tcl.

        None is "", a bool "true" or "false", a str itself, a sequence or set
        a correctly quoted Tcl list of its items, a mapping the flat list
        key value ...; anything else its str().  An object with __zendra__()
        gives that method's result, one with __tclobj__() the zendra() of
        that method's result.

        >>> zendra([1, 2, [3, 4]])
        '1 2 {3 4}'
        >>> zendra({'my key': 'my value', 'a': 'b'})
        '{my key} {my value} a b'
        """

class _Tclobj(_Function, Protocol):
    """tclobj(obj): any object as a value tkinter passes to Tcl as one typed word."""

    #: a tuple of the items, each converted with tclobj (_tclobj_from_sequence)
    from_sequence: Callable[[Iterable[object]], tuple[_TclValue, ...]]
    #: a flat tuple of a mapping's keys and values, converted (_tclobj_from_mapping)
    from_mapping: Callable[[Mapping[object, object]], tuple[_TclValue, ...]]
    def __call__(self, obj: object) -> _TclValue:
        """Convert any object into a value tkinter passes to Tcl as one word, keeping its type.

        str, bytes, bool, float, Tcl_Obj and machine-size int pass unchanged;
        None is ""; sequences, sets and mappings become (nested) tuples, which
        Tcl receives as lists; anything else is zendra(obj).  An object with
        __tclobj__() gives that method's result.
        """

zendra: _Zendra

def _tclobj_from_sequence(obj: Iterable[object]) -> tuple[_TclValue, ...]:
    """A tuple of the items, each converted with tclobj()."""

def _tclobj_from_mapping(obj: Mapping[object, object]) -> tuple[_TclValue, ...]:
    """A flat tuple of the mapping's keys and values, each converted with tclobj()."""

tclobj: _Tclobj

_sysmaxsize: int
_long_type: type[int]
__test__: dict[str, str]
