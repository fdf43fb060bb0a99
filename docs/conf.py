"""Sphinx configuration of the movarn.tcl manual (``make docs``)."""

import inspect
import os
import re
import sys
import textwrap

sys.path.insert(0, os.path.dirname(__file__))
from descriptions import DESCRIPTIONS  # noqa: E402

project = "movarn.tcl"
author = "the movarn.tcl developers"
copyright = "the movarn.tcl developers"
extensions = ["sphinx.ext.autodoc", "sphinx.ext.napoleon"]
html_theme = "furo"
html_title = "movarn.tcl"
exclude_patterns = ["_build"]
nitpicky = False
default_role = "literal"
smartquotes = False  # docstrings quote Python code

autodoc_member_order = "bysource"
autodoc_inherit_docstrings = False   # a generic Mapping text is no description
autodoc_docstring_signature = False  # "D.get(k[,d]) -> ..." is prose here
autodoc_default_options = {
    "members": True,
    "undoc-members": True,
    "special-members": True,
}
# The special methods a class's reference shows: those that give it its
# Python behaviour (mapping, call, context, conversion).
SPECIAL = frozenset((
    "__call__", "__getattr__", "__getitem__", "__setitem__", "__delitem__", "__contains__",
    "__iter__", "__len__", "__enter__", "__exit__", "__get__", "__str__", "__tclobj__"))
napoleon_numpy_docstring = False

# A name ending in "_" (import_, cast_) is a hyperlink reference to
# reStructuredText: show such words as code.  Code spans and doctest lines
# are left alone.
_TRAILING_UNDERSCORE = re.compile(r"(?<![\w`*])([A-Za-z]\w*_(?:=\w+)?)(?![\w`])")
_ADDRESS = re.compile(r"<object object(?: at 0x[0-9a-f]+)?>")

_undescribed = []
_as_attributes = []  # functions autodoc took for attribute descriptors


def _process_docstring(app, what, name, obj, options, lines):
    text = DESCRIPTIONS.get(name)
    if text is not None:
        lines[:] = textwrap.dedent(text).strip("\n").splitlines()
    for i, line in enumerate(lines):
        if not line.lstrip().startswith((">>>", "...")):
            lines[i] = _TRAILING_UNDERSCORE.sub(r"``\1``", line)
    if what != "module" and not any(line.strip() for line in lines):
        _undescribed.append(name)
    if what in ("attribute", "data") and inspect.isroutine(obj):
        _as_attributes.append(name)


def _skip_member(app, what, name, obj, skip, options):
    if name.startswith("__") and name.endswith("__"):
        return what != "class" or name not in SPECIAL
    return None


def _process_signature(app, what, name, obj, options, signature, return_annotation):
    # A private sentinel default shows as its address, which changes at
    # every run; say what it stands for instead.
    if signature and _ADDRESS.search(signature):
        signature = _ADDRESS.sub("<unset>", signature)
    return signature, return_annotation


def _check_described(app, exc):
    from sphinx.util import logging
    log = logging.getLogger(__name__)
    if exc is None and _undescribed:
        log.warning("API entries without a description: %s", ", ".join(_undescribed))
    if exc is None and _as_attributes:
        log.warning("functions rendered as attributes, without signatures: %s", ", ".join(_as_attributes))


def _class_documenter():
    from sphinx.ext.autodoc import ClassDocumenter

    class SourceOrderClassDocumenter(ClassDocumenter):
        """Members in the order the class defines them.

        Without Python source to read, "bysource" falls back to dir()'s
        alphabetical order; a class's own __dict__ keeps definition order.
        """

        def sort_members(self, documenters, order):
            if order != "bysource":
                return super().sort_members(documenters, order)
            names = list(vars(self.object))

            def position(entry):
                name = entry[0].name.rpartition(".")[2]
                return names.index(name) if name in names else len(names)
            documenters.sort(key=position)
            return documenters

    return SourceOrderClassDocumenter


def setup(app):
    app.add_autodocumenter(_class_documenter(), override=True)
    app.connect("autodoc-process-docstring", _process_docstring)
    app.connect("autodoc-process-signature", _process_signature)
    app.connect("autodoc-skip-member", _skip_member)
    app.connect("build-finished", _check_described)
