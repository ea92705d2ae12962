"""Sphinx configuration of the documentation site: MyST Markdown for the
pages, autodoc and autosummary for the reference, napoleon for the
docstrings' NumPy-style sections ("Raises", "Returns")."""

import importlib
import os
import pathlib
import sys
import types

DOCS = pathlib.Path(__file__).resolve().parent
ROOT = DOCS.parent

# The reference documents the modules as the suites import them
# (conftest.py): from the build's python/ folder and the source tree's
# packages, unless the installed ones are asked for.
if os.environ.get("VANTREL_INSTALLED_MODULES") != "1":
    sys.path.insert(0, os.path.join(os.environ.get("VANTREL_BUILD_DIR", str(ROOT / "build")), "python"))
    for folder in ("calibration", "example_data"):
        sys.path.insert(0, str(ROOT / "python" / folder))


def _register_submodules(module):
    """pybind11's submodules (`_shaper_core.control`, ...) are attributes of
    their module, not entries of sys.modules: registered there, autodoc and
    autosummary import them by their dotted names as any package's."""
    for name in dir(module):
        value = getattr(module, name)
        if isinstance(value, types.ModuleType) and value.__name__.startswith(module.__name__ + "."):
            sys.modules.setdefault(value.__name__, value)
            _register_submodules(value)


for _extension in ("_shaper_core", "_tracker_core", "impulse_shaper"):
    _register_submodules(importlib.import_module(_extension))

project = "vantrel core"
author = "the vantrel core developers"
copyright = "the vantrel core developers"

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.napoleon",
]

source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
exclude_patterns = ["_build", "_templates", "tests", "**/__pycache__"]
# A class's page documents it and its members once, through autodoc's
# options below, without the default template's tables of them.
templates_path = ["_templates"]
root_doc = "index"

# Links to a section of another page ([...](page.md#section)) resolve
# through the headings' anchors.
myst_heading_anchors = 3
myst_enable_extensions = ["dollarmath"]

autosummary_generate = True
autodoc_default_options = {"members": True, "undoc-members": True, "show-inheritance": True}
autodoc_member_order = "bysource"
# The docstrings are written in NumPy's style (a "Raises" section under a
# rule); none uses Google's.
napoleon_google_docstring = False
napoleon_numpy_docstring = True

html_theme = "alabaster"
html_title = "vantrel core"

# Sphinx resolves the short type names of the modules' signatures (`N` of
# an array's shape, `JointTrajectory`, which two modules define) to every
# object of that name; an ambiguous one is shown unlinked instead of failing
# the build.
suppress_warnings = ["ref.python"]

# Messages of the plain docutils parse below that only Sphinx's roles and
# directives would resolve: not a fault of the docstring.
_SPHINX_ONLY = ("Unknown interpreted text role", "No role entry", "Unknown directive type", "No directive entry")
_PUNCTUATION = set("\\*`|_[]<>:")


def _rst_problems(lines):
    """The docutils messages, at warning level or above, that parsing
    `lines` as reStructuredText gives. The parse knows no directive and no
    role: Sphinx's would record the objects they describe (napoleon's
    `.. attribute::`) in the documentation being built."""
    import docutils.frontend
    import docutils.nodes
    import docutils.parsers.rst
    import docutils.utils
    from docutils.parsers.rst import directives, roles

    parser = docutils.parsers.rst.Parser()
    settings = docutils.frontend.get_default_settings(docutils.parsers.rst.Parser)
    settings.report_level = 5
    settings.halt_level = 5
    document = docutils.utils.new_document("<docstring>", settings)
    problems = []
    document.reporter.attach_observer(lambda message: problems.append(message) if message["level"] >= 2 else None)
    looked_up = directives.directive, roles.role
    directives.directive = lambda *arguments: (None, [])
    roles.role = lambda *arguments: (None, [])
    try:
        parser.parse("\n".join(lines), document)
    finally:
        directives.directive, roles.role = looked_up
    # `|x|` parses as a substitution, which fails only when it is resolved.
    problems += list(document.findall(docutils.nodes.substitution_reference))
    return [p for p in problems if not p.astext().startswith(_SPHINX_ONLY)]


def _escaped(text):
    return "".join("\\" + c if c in _PUNCTUATION else c for c in text)


def _verbatim_unless_rst(app, what, name, obj, options, lines):
    """Shows a docstring that is not reStructuredText as it stands: the
    modules' docstrings are written for help(), where `|x|` is an absolute
    value and an indented line a continuation. Its first paragraph stays
    prose (the reference's tables show it as the summary), the rest a
    literal block."""
    if not lines or not _rst_problems(lines):
        return
    end = next((i for i, line in enumerate(lines) if not line.strip()), len(lines))
    first = " ".join(line.strip() for line in lines[:end])
    first = _escaped(first)
    if first[:1] in "-+#=0123456789":
        first = "\\" + first
    rest = [line for line in lines[end:]]
    while rest and not rest[0].strip():
        rest.pop(0)
    lines[:] = [first] + (["", "::", ""] + ["    " + line for line in rest] if rest else [])


def setup(app):
    # After napoleon (priority 500): its sections are reStructuredText by then.
    app.connect("autodoc-process-docstring", _verbatim_unless_rst, priority=600)
