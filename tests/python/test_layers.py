"""The package's imports run one way: no import of python/pipidecay, at the top of a module
or inside a function, runs around a circle, and each module of pipidecay.analysis imports
only modules of its own layer or below, the layers as docs/library.md lists them.

The imports are read from the source with ast, so that lazy imports count as much as the
others, and followed as Python runs them: importing the module P.m runs P.m and the
packages around it (P's __init__), but not those the importing module sits in itself,
which are running already; `from P import n` imports the module P.n where there is one,
and otherwise takes the name n that P's __init__ binds, which makes P a dependency even
of a module inside P. A module imported by importlib under a computed name is not seen.
"""

import ast
import importlib.machinery
import pathlib
import re

import pytest

import pipidecay
from conftest import SOURCE_DIR

PACKAGE = SOURCE_DIR / "python" / "pipidecay"
LIBRARY = SOURCE_DIR / "docs" / "library.md"
LAYERS_HEADING = "### The analysis package in layers"
ANALYSIS = "pipidecay.analysis"
# What the analysis may import of pipidecay outside itself: the model and the version
# file the build writes, below it.
BELOW_ANALYSIS = frozenset({"pipidecay._model", "pipidecay._version"})


def modules(root):
    """{dotted name: path} of the Python files of the package whose folder is root."""
    out = {}
    for path in sorted(root.rglob("*.py")):
        parts = path.relative_to(root.parent).with_suffix("").parts
        if parts[-1] == "__init__":
            parts = parts[:-1]
        out[".".join(parts)] = path
    return out


def extension_modules(built):
    """Dotted names of the compiled modules of the built package in the folder built (for
    pipidecay its core, which the source tree does not hold)."""
    suffixes = sorted(importlib.machinery.EXTENSION_SUFFIXES, key=len, reverse=True)
    out = set()
    for path in built.rglob("*"):
        suffix = next((x for x in suffixes if path.name.endswith(x)), None)
        if suffix and path.is_file():
            parts = path.relative_to(built.parent).parts
            out.add(".".join(parts[:-1] + (path.name[:-len(suffix)],)))
    return frozenset(out)


EXTENSIONS = extension_modules(pathlib.Path(pipidecay.__file__).resolve().parent)


def _around(module):
    """The packages that enclose a dotted module name."""
    parts = module.split(".")
    return {".".join(parts[:k]) for k in range(1, len(parts))}


def imports(name, path, known, extensions=frozenset()):
    """[(imported module, line)] of module `name` (file `path`) among the modules `known`,
    every import statement of the file included, those inside functions too; extensions:
    compiled modules (imported like the others, importing nothing of the package)."""
    tree = ast.parse(path.read_text(encoding="utf-8"), filename=str(path))
    is_package = path.name == "__init__.py"
    package = name.split(".") if is_package else name.split(".")[:-1]
    running = _around(name) | ({name} if is_package else set())
    found = []

    def module(target, line):
        found.append((target, line))
        found.extend((p, line) for p in sorted(_around(target) - running))

    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            for alias in node.names:
                module(alias.name, node.lineno)
        elif isinstance(node, ast.ImportFrom):
            if node.level:
                up = node.level - 1
                if up > len(package) - 1:
                    raise ValueError(f"{path}:{node.lineno}: a relative import above the "
                                     "package")
                source = ".".join(package[:len(package) - up]
                                  + ([node.module] if node.module else []))
            else:
                source = node.module
            for alias in node.names:
                sub = f"{source}.{alias.name}"
                if sub in known or sub in extensions:
                    module(sub, node.lineno)
                else:
                    module(source, node.lineno)
    return [(t, line) for t, line in found if t in known and t != name]


def import_graph(root, extensions=EXTENSIONS):
    """{module: {imported module: first line}} of the package under root."""
    known = modules(root)
    graph = {}
    for name, path in known.items():
        edges = graph.setdefault(name, {})
        for target, line in imports(name, path, known, extensions):
            edges.setdefault(target, line)
    return graph


def circles(graph):
    """[(modules, circle)] for every group of modules that import each other around (a
    strongly connected component of more than one module): its modules, sorted, and the
    shortest circle [m0, m1, ..., m0] from the first of them."""
    index, low, on_stack, stack, groups = {}, {}, set(), [], []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = set()
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.add(w)
                if w == v:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return sorted((group, _shortest_circle(graph, group)) for group in groups)


def _shortest_circle(graph, group):
    start = group[0]
    before, frontier = {start: None}, [start]
    while frontier:
        following = []
        for v in frontier:
            for w in sorted(graph[v]):
                if w == start:
                    path = [v]
                    while before[path[-1]] is not None:
                        path.append(before[path[-1]])
                    return path[::-1] + [start]
                if w in group and w not in before:
                    before[w] = v
                    following.append(w)
        frontier = following
    raise AssertionError(f"no circle through {start}")


def describe(graph, found):
    group, circle = found
    way = " -> ".join([circle[0]] + [f"{b} (line {graph[a][b]})"
                                     for a, b in zip(circle, circle[1:])])
    return f"{way}; importing each other around: {', '.join(group)}"


def analysis_layers(library=LIBRARY):
    """{module: (rank, layer)} of the analysis modules from the table under LAYERS_HEADING
    in docs/library.md (rows bottom-up; first column the layer, second the module)."""
    lines = library.read_text(encoding="utf-8").splitlines()
    if LAYERS_HEADING not in lines:
        raise ValueError(f"{library}: no heading {LAYERS_HEADING!r}")
    rows = []
    for line in lines[lines.index(LAYERS_HEADING) + 1:]:
        if line.startswith("#"):
            break
        if line.startswith("|") and not set(line) <= set("|-: "):
            rows.append([cell.strip() for cell in line.strip().strip("|").split("|")])
    if not rows or rows[0][:2] != ["layer", "module"]:
        raise ValueError(f"{library}: the table under {LAYERS_HEADING!r} does not start "
                         "with the columns layer | module")
    order, table = [], {}
    for layer, cell, *_ in rows[1:]:
        if layer not in order:
            order.append(layer)
        elif order[-1] != layer:
            raise ValueError(f"{library}: the rows of layer {layer!r} are not together")
        files = re.findall(r"`([A-Za-z_][A-Za-z0-9_]*)\.py`", cell)
        if not files:
            raise ValueError(f"{library}: no module named in the row {cell!r}")
        for stem in files:
            name = ANALYSIS if stem == "__init__" else f"{ANALYSIS}.{stem}"
            if name in table:
                raise ValueError(f"{library}: {stem}.py is in two rows")
            table[name] = (len(order) - 1, layer)
    return table


def layer_breaches(graph, layers):
    """Imports of the analysis modules that run up the layers or outside the analysis
    (other than to the model): ["module (layer) imports target (...) at line n"]."""
    out = []
    for name in sorted(m for m in graph if m == ANALYSIS or m.startswith(ANALYSIS + ".")):
        rank, layer = layers.get(name, (None, None))
        for target, line in sorted(graph[name].items()):
            if target in layers:
                if rank is not None and layers[target][0] > rank:
                    out.append(f"{name} ({layer}) imports {target} ({layers[target][1]}) "
                               f"at line {line}")
            elif target.startswith(ANALYSIS + "."):
                continue        # a module missing in the table: the table's test says so
            elif target not in BELOW_ANALYSIS:
                out.append(f"{name} imports {target}, outside the analysis and not below "
                           f"it, at line {line}")
    return out


def analysis_modules(root):
    return {m for m in modules(root) if m == ANALYSIS or m.startswith(ANALYSIS + ".")}


def test_no_import_runs_around_a_circle():
    graph = import_graph(PACKAGE)
    found = circles(graph)
    assert not found, "imports around a circle:\n" + "\n".join(
        describe(graph, c) for c in found)


def test_the_layer_table_names_each_analysis_module_once():
    listed = set(analysis_layers())
    tree = analysis_modules(PACKAGE)
    assert not tree - listed, f"modules missing in {LIBRARY.name}: {sorted(tree - listed)}"
    assert not listed - tree, f"rows of {LIBRARY.name} without a module: {sorted(listed - tree)}"


def test_analysis_modules_import_only_their_layer_and_below():
    breaches = layer_breaches(import_graph(PACKAGE), analysis_layers())
    assert not breaches, "imports against the layers:\n" + "\n".join(breaches)


def test_analysis_modules_open_with_one_line_saying_what_they_hold():
    for name in sorted(analysis_modules(PACKAGE)):
        path = modules(PACKAGE)[name]
        doc = ast.get_docstring(ast.parse(path.read_text(encoding="utf-8")))
        assert doc, f"{path.name}: no docstring"
        assert doc.split("\n")[1:2] in ([], [""]), \
            f"{path.name}: the docstring's first line runs on: {doc.splitlines()[:2]}"


def _package(root, files):
    for relative, text in files.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
    return root / "pipidecay"


def test_the_checks_see_lazy_relative_and_absolute_imports(tmp_path):
    """A small package with the faults the checks are for: a circle closed by an import
    inside a function, one through the package's front (`from .. import`), an import up
    the layers (relative) and one out of the analysis (absolute)."""
    root = _package(tmp_path, {
        "pipidecay/__init__.py": "from .analysis import fit\nfrom . import _model\n",
        "pipidecay/_model.py": "import numpy\nfrom . import _core\n",
        "pipidecay/cli.py": "import json\n",
        "pipidecay/analysis/__init__.py": "from .fit import fit\nfrom .band import band\n",
        "pipidecay/analysis/table.py": "def read():\n    from .fit import minimise\n",
        "pipidecay/analysis/fit.py": ("from .table import read\n"
                                      "def fit():\n    import pipidecay.cli\n"),
        "pipidecay/analysis/band.py": ("from .._model import numpy\n"
                                       "def band():\n    from .. import Model\n"),
    })
    graph = import_graph(root, extensions={"pipidecay._core"})
    # The compiled core is a module: _model does not take names of the package's front.
    assert graph["pipidecay._model"] == {}
    assert import_graph(root, extensions=())["pipidecay._model"] == {"pipidecay": 2}
    assert graph["pipidecay"] == {"pipidecay.analysis": 1, "pipidecay.analysis.fit": 1,
                                  "pipidecay._model": 2}
    assert graph["pipidecay.analysis.table"] == {"pipidecay.analysis.fit": 2}
    assert graph["pipidecay.analysis.band"] == {"pipidecay._model": 1, "pipidecay": 3}
    assert [describe(graph, c) for c in circles(graph)] == [
        "pipidecay -> pipidecay.analysis (line 1) -> pipidecay.analysis.band (line 2) "
        "-> pipidecay (line 3); importing each other around: pipidecay, "
        "pipidecay.analysis, pipidecay.analysis.band",
        "pipidecay.analysis.fit -> pipidecay.analysis.table (line 1) "
        "-> pipidecay.analysis.fit (line 2); importing each other around: "
        "pipidecay.analysis.fit, pipidecay.analysis.table"]
    layers = {"pipidecay.analysis.table": (0, "data"), "pipidecay.analysis.fit": (1, "fits"),
              "pipidecay.analysis.band": (2, "on results"), "pipidecay.analysis": (3, "front")}
    assert layer_breaches(graph, layers) == [
        "pipidecay.analysis.band imports pipidecay, outside the analysis and not below it, "
        "at line 3",
        "pipidecay.analysis.fit imports pipidecay.cli, outside the analysis and not below "
        "it, at line 3",
        "pipidecay.analysis.table (data) imports pipidecay.analysis.fit (fits) at line 2"]


def test_a_layer_table_out_of_order_or_without_a_module_is_refused(tmp_path):
    page = tmp_path / "library.md"
    head = f"{LAYERS_HEADING}\n\n| layer | module | holds |\n|---|---|---|\n"
    for rows, message in (
            ("| data | `table.py` | t |\n| fits | `fit.py` | f |\n| data | `generate.py` | "
             "g |\n", "not together"),
            ("| data | `table.py` | t |\n| fits | `fit.py`, `table.py` | f |\n", "two rows"),
            ("| data | table | t |\n", "no module"),
    ):
        page.write_text(head + rows, encoding="utf-8")
        with pytest.raises(ValueError, match=message):
            analysis_layers(page)
    page.write_text(head + "| data | `table.py` | t |\n| fits | `fit.py` | f |\n\n## Next\n"
                    "| x | `band.py` |\n", encoding="utf-8")
    assert analysis_layers(page) == {"pipidecay.analysis.table": (0, "data"),
                                     "pipidecay.analysis.fit": (1, "fits")}
