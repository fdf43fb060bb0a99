"""Implements movarn.tcl.Tovrin, the Tcl keyed list in Python."""

from collections.abc import Iterable, Mapping, MutableMapping, Sequence
from typing import Any, TypeVar, overload

from _tkinter import Tcl_Obj as Tcl_Obj

from movarn.datastructures import AttrDict as AttrDict
from movarn.tcl.zendra import _TclValue, tclobj as tclobj

_T = TypeVar("_T")

__test__: dict[str, str]

# Values are whatever was stored, or what the package's cast_list split from
# Tcl: Any, since the caller and Tcl decide them.
class Tovrin(AttrDict, MutableMapping[str, Any]):
    """A TclX keyed list: a dict whose keys may be dotted paths ("a.b.c") through nested keyed lists.

    Assignment creates the levels, deletion prunes levels that became empty,
    update() merges leaf by leaf; nested levels are Tovrin objects, reached by
    item or attribute access (kl["a.b"], kl.a.b).
    """

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        """Build from what dict() takes; dotted keys create levels, mapping values become nested keyed lists."""
    @staticmethod
    def from_tcl(string: str | Tcl_Obj | Sequence[object]) -> Tovrin:
        """A keyed list from TclX keyed-list text ({key value} {key {{sub value}}} ...) or a Tcl value of it.

        Raises ValueError when an element is not a {key value} pair.
        """
    def __getitem__(self, key: str) -> Any:
        """The value at a key, separated by '.' when needed; KeyError names the missing level."""
    def __setitem__(self, key: str, value: Any) -> None:
        """Store a value at a key, separated by '.' when needed, creating the levels.

        A TclX keyed-list Tcl_Obj is converted to a Tovrin; a path through a
        plain value, or a keyed list over a plain value, raises KeyError.
        """
    def __contains__(self, key: object) -> bool:
        """Whether the key, separated by '.' when needed, is present."""
    def __delitem__(self, key: str) -> None:
        """Remove a key, separated by '.' when needed, and the levels that become empty."""
    @overload
    def get(self, key: str, default: None = None) -> Any | None:
        """The value at a dotted or plain key, or the default (None) when it is missing."""
    @overload
    def get(self, key: str, default: _T) -> Any | _T: ...
    @overload
    def pop(self, key: str) -> Any:
        """Remove a dotted or plain key and return its value (or the default); levels left empty go too."""
    @overload
    def pop(self, key: str, default: _T) -> Any | _T: ...
    def setdefault(self, key: str, default: Any = None) -> Any:
        """The value at a dotted or plain key; when missing, store the default there first."""
    @overload  # type: ignore[override]  # keyed lists merge, and more than one positional argument is refused
    def update(self, other: Mapping[str, Any] | Iterable[tuple[str, Any]], /, **kwargs: Any) -> None:
        """Merge: a Tovrin leaf by leaf, anything else item by item; keyword Tovrin values merge into their level."""
    @overload
    def update(self, /, **kwargs: Any) -> None: ...
    def all_keys(self) -> list[str]:
        """Every leaf's fully qualified dotted key, depth first."""
    def all_items(self) -> list[tuple[str, Any]]:
        """Every leaf as (fully qualified dotted key, value), depth first."""
    def has_key(self, key: object) -> bool:
        """Whether the key, separated by '.' when needed, is present (the same as `key in kl`)."""
    def __tclobj__(self) -> tuple[tuple[_TclValue, _TclValue], ...]:
        """The keyed list as TclX reads it: a tuple of (key, value) pairs, nested levels as their own pairs."""
