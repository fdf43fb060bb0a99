"""Descriptions for the API reference, by qualified name.

Most functions of the extension modules carry no docstring on purpose; the
manual describes them here instead.  conf.py puts each text in place of the
missing docstring (or of a generic inherited one) when autodoc renders the
entry, and fails the build if a documented entry is left without text.
"""

Z = "movarn.tcl.zendra."
T = "movarn.tcl.tovrin."
N = "movarn.tcl.namespace."
V = "movarn.tcl.vesk."
TV = N + "TclVariable."
TA = N + "TclArrayVariable."
TC = N + "TclCommand."
NS = N + "TclNamespace."
VV = NS + "VariablesView."
OV = NS + "ObjectsView."
CV = NS + "CommandsView."
PV = NS + "ProcsView."

_temp_enter = "Enter the ``with`` block: returns the handle."
_temp_exit = ("Leave the ``with`` block, also when it ends by an exception: removes what the handle "
              "names and returns ``False``, so the exception propagates.")

DESCRIPTIONS = {
    # ---- zendra ---------------------------------------------------------------
    Z + "tclobj": """
Convert any object into a value that tkinter passes to Tcl as one word without
losing its type.

``None`` becomes ``""``; ``str``, ``bytes``, ``bool``, ``float``,
``_tkinter.Tcl_Obj`` and integers that fit a machine word come back
unchanged; other integers become their decimal text; sequences and sets become
tuples of converted items (a Tcl list), mappings flat tuples of keys and
values.  An object with a ``__tclobj__()`` method is converted by it; anything
else goes through :func:`zendra`.

>>> tclobj([1, "a b", [2.5, None]])
(1, 'a b', (2.5, ''))
>>> tclobj({"k": [1, "x"]})
('k', (1, 'x'))
""",
    # ---- tovrin ---------------------------------------------------------------
    T + "Tovrin.from_tcl": """
Build a keyed list from TclX keyed-list text or a Tcl object.

Each element of the list must be a pair ``{key value}``; a value that is
itself a list of pairs becomes a nested :class:`Tovrin`, recursively; keys
holding dots build nested levels.  The text is split with ``cast_list`` of
the package's default interpreter.  Raises :exc:`ValueError` when an element
is not a pair.
""",
    T + "Tovrin.get": """
The value under ``key`` (dotted paths allowed), or ``default`` when a level
of the path is missing.
""",
    T + "Tovrin.pop": """
Remove the value under ``key`` (dotted paths allowed) and return it; levels
that become empty are removed too.  Without ``default`` a missing key raises
:exc:`KeyError`.
""",
    T + "Tovrin.setdefault": """
The value under ``key`` (dotted paths allowed); when it is missing, store
``default`` there first, creating the levels of the path.
""",
    T + "Tovrin.update": """
Merge a mapping, a keyed list or an iterable of pairs, then the keyword
arguments.  A :class:`Tovrin` merges leaf by leaf (existing levels are
extended, leaves on the same path overwritten); other values go through item
assignment, so dotted keys create levels.  More than one positional argument
raises :exc:`TypeError`; a path through a plain value raises :exc:`KeyError`.
""",
    T + "Tovrin.has_key": "``key in kl``: the same test as :meth:`__contains__`.",
    # ---- TclVariable ----------------------------------------------------------
    TV + "get_obj": """
Read the variable (or element ``array_index``) in object form, through the
interpreter's ``getvar``.  The value passes through ``cast``; left out
(shown as ``<unset>``), the handle's own ``cast`` applies, and ``cast=None``
returns the value unconverted.
""",
    TV + "get": "The same function as :meth:`get_obj`.",
    TV + "get_str": """
Read the variable (or element ``array_index``) as Tcl text, with a Tcl
``set`` script.
""",
    TV + "set": """
Set the variable (or element ``array_index``) to ``value``, converted with
:func:`~movarn.tcl.zendra.tclobj`, so lists arrive as Tcl lists.
""",
    TV + "unset": """
Unset the variable (or element ``array_index``).  A missing variable raises
``TclError``.
""",
    TV + "exists": "Whether the variable (or element ``array_index``) exists, as Tcl's ``info exists`` says.",
    TV + "array_item_byref": """
A new :class:`TclVariable` on the element ``array_index`` of this array, with
the same interpreter and the given ``cast``.
""",
    TV + "array_get_obj": """
The array as a ``dict`` of element names to values (``array get``, optionally
with a glob ``pattern``), values in object form.
""",
    TV + "array_get": "The same function as :meth:`array_get_obj`.",
    TV + "array_get_str": "The array as a ``dict`` of element names to values, read as Tcl text.",
    TV + "array_set": "Set elements from a mapping (``array set``): each key and value becomes one element.",
    TV + "array_unset": "Unset the whole array, or the elements matching a glob ``pattern``.",
    TV + "array_size": "The number of elements, as Tcl's ``array size`` returns it.",
    TV + "array_names": "The element names (optionally those matching a glob ``pattern``) as a tuple.",
    TV + "is_array": "Whether the variable is an array.",
    TV + "absolute": """
The fully qualified variable name: the name itself when it starts with
``::``, else the name joined to Tcl's current namespace.
""",
    TV + "make_absolute": "Replace the handle's name by :meth:`absolute`.",
    TV + "__str__": "The variable's name.",
    TV + "__tclobj__": "The variable's name: a handle used as a Tcl word is the name.",
    # ---- TempTclVariable, TclArrayVariable -------------------------------------
    N + "TempTclVariable.__enter__": _temp_enter,
    N + "TempTclVariable.__exit__": _temp_exit + " A variable that is already gone is no error.",
    TA + "get": "The same function as :meth:`TclVariable.get_obj`.",
    TA + "__len__": "The number of elements (``array size``).",
    TA + "__iter__": "The element names, read once from Tcl when iteration starts.",
    TA + "__contains__": "Whether the element exists.",
    TA + "__getitem__": """
The element's value in object form, through the handle's ``cast``.  A
missing element raises ``TclError`` (the array mapping lets Tcl's error
through, unlike the namespace views).
""",
    TA + "__setitem__": "Set one element, the value converted with :func:`~movarn.tcl.zendra.tclobj`.",
    TA + "__delitem__": "Unset one element; a missing element raises ``TclError``.",
    TA + "clear": "Unset the whole array.",
    TA + "update": "Set elements from a mapping or keyword arguments, in one ``array set``.",
    # ---- TclCommand -----------------------------------------------------------
    TC + "createcommand": """
Register the Python callable ``func`` as the Tcl command of this name.  Its
exceptions reach Tcl as errors and the Python caller as the cause of the
``TclError``; its result goes through :func:`~movarn.tcl.zendra.tclobj`.
""",
    TC + "exists": """
Whether Tcl knows a command of this name (``info commands``, so the name is
a glob pattern there).
""",
    TC + "is_command": "Whether the command exists and is not a Tcl procedure (a built-in or a registered command).",
    TC + "is_proc": "Whether the command is a Tcl procedure (``info procs``).",
    TC + "rename": "Rename the command in Tcl; the handle then names ``new_name``.",
    TC + "delete": "Delete the command (``rename name {}``).",
    TC + "origin": "The fully qualified name of the original command, following imports (``namespace origin``).",
    TC + "proc_body": "The body of the procedure (``info body``).",
    TC + "proc_args": "The argument names of the procedure, as a tuple (``info args``).",
    TC + "proc_arg_default": "The default value of the procedure's argument ``arg_name``, or ``None`` when it has none.",
    TC + "build_tclcmd": """
The tuple of words a call runs: the name, the fixed words, the call's
``args``, then the fixed and the call's options, each as ``-name`` and value.
""",
    TC + "kwargs_to_dashed_args": """
Keyword arguments as option words: ``kwargs_to_dashed_args(a=1, b_c=2)`` is
``('-a', 1, '-b_c', 2)``.  Underscores stay as they are.
""",
    TC + "call": """
Run the command with further words and options (keywords become ``-key
value``); the result goes through the handle's ``cast`` when set.  With a
``logger`` the command is logged as ``Calling: ...`` first.
""",
    TC + "__call__": "The same as :meth:`call`.",
    TC + "eval": """
Run the command as one script: the words written as a Tcl list, passed to the
interpreter's ``eval``.  Never logs.
""",
    TC + "absolute": "The fully qualified command name.",
    TC + "make_absolute": "Replace the handle's name by :meth:`absolute`.",
    TC + "__str__": "The command's words as a Tcl list string.",
    TC + "__tclobj__": "The command's words: a handle used as a Tcl word becomes one Tcl list (a callback script).",
    TC + "__get__": """
Stored on a class, a handle binds like a method: read through an instance, it
is a bound method whose call passes the instance as the first word.
""",
    N + "TempTclCommand.__enter__": _temp_enter,
    N + "TempTclCommand.__exit__": _temp_exit,
    # ---- TclNamespace ---------------------------------------------------------
    NS + "children": "The child namespaces, optionally those matching a glob ``pattern``, as a tuple.",
    NS + "code": "``namespace code``: the script wrapped so that it runs in this namespace later.",
    NS + "current": "The name of Tcl's current namespace (``namespace current``).",
    NS + "create": """
Create the namespace (an empty ``namespace eval``).  The handle of the current
namespace (empty name) raises :exc:`ValueError`.
""",
    NS + "delete": "Delete the namespace with everything in it.",
    NS + "eval": """
Run a script inside the namespace.  Further arguments make ``tclcmd`` the
first of several words, written as one correctly quoted script.
""",
    NS + "call": """
Run one command inside the namespace, given as words (``tclcmd`` and the
further arguments), each passed to Tcl as one word.
""",
    NS + "exists": "Whether the namespace exists.",
    NS + "export": """
``namespace export``: with patterns, add them to the export list (with
``clear`` true, replace it); with neither, return the export list.  ``clear``
comes first: pass patterns after it, or pass it by keyword.
""",
    NS + "forget": "``namespace forget``: remove imported commands matching the patterns.",
    NS + "import_": """
``namespace import`` into this namespace; ``force`` replaces existing
commands.  Named with a trailing underscore because ``import`` is a Python
keyword.
""",
    NS + "origin": "The fully qualified name of the original command behind ``command``.",
    NS + "which": """
``namespace which``: the fully qualified name of the command (``command=True``)
or variable (``variable=True``) that ``name`` resolves to here, or ``""``.
""",
    NS + "is_absolute": "Whether the name starts with ``::`` (the empty name itself when empty).",
    NS + "is_relative": "Whether the name does not start with ``::`` (the empty name itself when empty).",
    NS + "absolute": "The fully qualified name: joined to Tcl's current namespace when relative.",
    NS + "make_absolute": "Replace the handle's name by :meth:`absolute`.",
    NS + "__str__": "The namespace's name.",
    NS + "qualifiers": "Everything before the last ``::`` of a name: ``qualifiers('::a::b')`` is ``'::a'``.",
    NS + "tail": "The part after the last ``::`` of a name: ``tail('::a::b')`` is ``'b'``.",
    NS + "join": """
Join names into one normalised name; an absolute part replaces what comes
before it: ``join('::a', 'b', 'c')`` is ``'::a::b::c'``.
""",
    NS + "split": "The components of a name: ``split('::a::b')`` is ``['', 'a', 'b']``.",
    NS + "normalize": """
A name with its runs of colons reduced to ``::`` and no trailing separator:
``normalize('::a::::b::')`` is ``'::a::b'``.  An odd run of colons raises
:exc:`ValueError`.
""",
    N + "TempTclNamespace.__enter__": "Enter the ``with`` block: creates the namespace and returns the handle.",
    N + "TempTclNamespace.__exit__": _temp_exit.replace("removes what the handle names", "deletes the namespace"),
    # ---- views ----------------------------------------------------------------
    VV + "byref": "A :class:`~movarn.tcl.namespace.TclVariable` handle on the variable ``var_name`` of this namespace.",
    VV + "array_byref": "A :class:`~movarn.tcl.namespace.TclArrayVariable` handle on the array ``var_name``.",
    VV + "get": "The variable's value as Tcl text.",
    VV + "set": "Set the variable (or element) to ``value``.",
    VV + "unset": "Unset the variable (or element).",
    VV + "array_get": "The array ``var_name`` as a dict, values as Tcl text.",
    VV + "array_set": "Set elements of the array ``var_name`` from a mapping.",
    VV + "array_unset": "Unset the array, or its elements matching ``pattern``.",
    VV + "array_names": "The array's element names as a tuple.",
    VV + "is_array": "Whether the variable is an array.",
    VV + "exists": "Whether the variable (or element) exists.",
    VV + "__getitem__": "The variable's value; a missing variable raises :exc:`KeyError` whose cause is Tcl's error.",
    VV + "__contains__": "Whether the variable exists.",
    VV + "__setitem__": "Set the variable.",
    VV + "__delitem__": "Unset the variable; a missing one raises :exc:`KeyError`.",
    VV + "__len__": "The number of names iteration lists, asked anew each time.",
    VV + "__iter__": "The names Tcl's ``info vars`` lists inside the namespace (globals visible there included).",
    OV + "get": "The variable's (or element's) value in object form.",
    OV + "array_get": "The array ``var_name`` as a dict, values in object form.",
    CV + "byref": "A :class:`~movarn.tcl.namespace.TclCommand` handle on the command ``cmd_name`` of this namespace.",
    CV + "exists": "Whether the command exists.",
    CV + "createcommand": "Register the Python callable ``func`` as the command ``cmd_name``.",
    CV + "delete": "Delete the command.",
    CV + "rename": "Rename the command; a relative ``new_name`` stays in this namespace.",
    CV + "origin": "The original command behind ``cmd_name`` (``namespace origin``).",
    CV + "proc_body": "The body of the procedure ``cmd_name``.",
    CV + "proc_args": "The argument names of the procedure ``cmd_name``.",
    CV + "proc_arg_default": "The default of the procedure's argument ``arg_name``, or ``None``.",
    CV + "__getitem__": "A handle on the command; no existence check (calling a missing command raises ``TclError``).",
    CV + "__contains__": "Whether the command exists.",
    CV + "__setitem__": "Register the Python callable ``func`` as the command.",
    CV + "__delitem__": "Delete the command; a missing one raises :exc:`KeyError`.",
    CV + "__len__": "The number of names iteration lists.",
    CV + "__iter__": """
The names Tcl's ``info commands`` lists inside the namespace, as Tcl gives
them: built-in commands visible from the namespace are included.
""",
    PV + "exists": "Whether ``cmd_name`` is a procedure.",
    PV + "__iter__": "The procedure names Tcl's ``info procs`` lists inside the namespace.",
    # ---- vesk -----------------------------------------------------------------
    V + "Vesk.__getattr__": "Start a command name: ``root.ns`` is a :class:`Vesk_Code` holding ``['ns']``.",
    V + "Vesk.__call__": """
The root names no command: calling it raises ``TclError`` (``invalid command
name ""``) without sending anything to Tcl.
""",
    V + "Vesk_Code.__getattr__": "Add one part to the command name and return the same object.",
    V + "Vesk_Code.__call__": """
Run the command ``part::part::...`` with the positional arguments (each one
word, through :func:`~movarn.tcl.zendra.zendra`) and the keyword arguments
as ``-key value``.  The words are appended to the interpreter's ``history``.
The result goes through the interpreter's ``cast_any``; with ``cast_=False``
it is the result's text.  A Tcl error is raised again as ``TclError`` of
the caught error's class, with its details, whose text is Tcl's
``::errorInfo`` trace (after Tcl's message and a newline when the trace
lacks it).
""",
    V + "Vesk_Code.__str__": "``<tcl.Vesk magic, referring Tcl code ::ns::proc>``.",
}

DESCRIPTIONS.update({
    "movarn.tcl.TkApp.__getattr__": "Any other member is tkinter's own, read from the application object.",
    "movarn.datastructures.AttrDict.__getattr__": "``d.name`` is ``d['name']``; a missing key raises :exc:`AttributeError`.",
})
