"""The user guide stays true: its relative links resolve, the front page's first example
runs as written, and the tutorial notebook executes without a cell error."""

import json
import os
import re
import shutil
import subprocess
import unicodedata

import pytest

from conftest import SOURCE_DIR

README = SOURCE_DIR / "README.md"
DOCS = SOURCE_DIR / "docs"
TUTORIAL = DOCS / "tutorial.ipynb"
PYTHON = "/usr/bin/python3"

# [text](target) and ![alt](target), target up to the first space or closing parenthesis.
LINK = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
FENCE = re.compile(r"^(```|~~~)")
EXTERNAL = re.compile(r"^[a-zA-Z][a-zA-Z0-9+.-]*:")   # http:, https:, mailto:, ...


def markdown_pages():
    return [README, *sorted(DOCS.glob("*.md"))]


def notebook_markdown(path):
    cells = json.loads(path.read_text(encoding="utf-8"))["cells"]
    return "\n\n".join("".join(c["source"]) for c in cells if c["cell_type"] == "markdown")


def prose(text):
    """text without fenced code blocks, indented code blocks and inline code spans."""
    out, fenced = [], False
    for line in text.splitlines():
        if FENCE.match(line.lstrip()):
            fenced = not fenced
            continue
        if fenced or line.startswith("    ") or line.startswith("\t"):
            continue
        out.append(re.sub(r"`[^`]*`", "", line))
    return "\n".join(out)


def slug(heading):
    """The anchor a Markdown renderer gives a heading: lower case, punctuation dropped,
    spaces to hyphens."""
    text = re.sub(r"`([^`]*)`", r"\1", heading.strip().lower())
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)
    kept = "".join(ch for ch in text
                   if ch in " -_" or unicodedata.category(ch)[0] in "LN")
    return kept.replace(" ", "-")


def anchors(path):
    """Anchors of the headings of a Markdown page (repeated headings get -1, -2, ...)."""
    text = (notebook_markdown(path) if path.suffix == ".ipynb"
            else path.read_text(encoding="utf-8"))
    seen, out = {}, set()
    for line in prose(text).splitlines():
        m = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
        if not m:
            continue
        base = slug(m.group(1))
        n = seen.get(base, 0)
        seen[base] = n + 1
        out.add(base if n == 0 else f"{base}-{n}")
    return out


def relative_links(path):
    text = (notebook_markdown(path) if path.suffix == ".ipynb"
            else path.read_text(encoding="utf-8"))
    for target in LINK.findall(prose(text)):
        if not EXTERNAL.match(target):
            yield target


def broken_links(path):
    broken = []
    for target in relative_links(path):
        file_part, _, anchor = target.partition("#")
        dest = path if not file_part else (path.parent / file_part).resolve()
        if not dest.exists():
            broken.append(f"{target}: no file {dest}")
        elif anchor and dest.suffix in (".md", ".ipynb") and anchor not in anchors(dest):
            broken.append(f"{target}: no heading #{anchor} in {dest.name}")
    return broken


@pytest.mark.parametrize("page", [*markdown_pages(), TUTORIAL],
                         ids=lambda p: str(p.relative_to(SOURCE_DIR)))
def test_relative_links_resolve(page):
    if not page.exists():
        pytest.fail(f"{page} is missing")
    broken = broken_links(page)
    assert not broken, "\n".join(broken)


def test_link_checker_sees_broken_links(tmp_path):
    # The checker itself: a missing file and a missing heading are reported, code is not
    # read as links, existing targets and anchors pass.
    (tmp_path / "other.md").write_text("# Other page\n\n## The model (C++)\n")
    page = tmp_path / "page.md"
    page.write_text(
        "# Top\n\n[ok](other.md) [ok](other.md#the-model-c) [ok](#top) "
        "![img](missing.png)\n[bad](other.md#nowhere) [web](https://example.org/x.md)\n\n"
        "    [code](not-a-link.md)\n\n```\n[code](also-not.md)\n```\n`[x](inline.md)`\n")
    broken = broken_links(page)
    assert len(broken) == 2
    assert broken[0].startswith("missing.png") and broken[1].startswith("other.md#nowhere")


def test_front_page_links_every_page_of_the_guide():
    linked = {(README.parent / t.partition("#")[0]).resolve()
              for t in relative_links(README) if t.partition("#")[0]}
    pages = {p.resolve() for p in [*DOCS.glob("*.md"), TUTORIAL]}
    assert sorted(str(p) for p in pages - linked) == []
    assert len(README.read_text(encoding="utf-8").splitlines()) <= 160


def first_example():
    """The first ```python block of the README and the heading above it."""
    lines = README.read_text(encoding="utf-8").splitlines()
    start = next(i for i, line in enumerate(lines) if line.strip() == "```python")
    end = next(i for i in range(start + 1, len(lines)) if lines[i].strip() == "```")
    heading = next(lines[i] for i in range(start - 1, -1, -1)
                   if lines[i].strip() and not lines[i].startswith("<!--"))
    return heading, "\n".join(lines[start + 1:end]) + "\n"


def child_environment():
    """The test's environment for a child run in another folder (PYTHONPATH made
    absolute), with two threads unless set."""
    env = dict(os.environ)
    if env.get("PYTHONPATH"):
        env["PYTHONPATH"] = os.pathsep.join(
            os.path.abspath(p) for p in env["PYTHONPATH"].split(os.pathsep) if p)
    env.setdefault("OMP_NUM_THREADS", "2")
    env.setdefault("OPENBLAS_NUM_THREADS", "2")
    env["MPLBACKEND"] = "Agg"
    return env


def test_readme_first_example_runs_as_written(tmp_path):
    heading, code = first_example()
    assert heading == "## First example"
    assert len(code.splitlines()) <= 15
    script = tmp_path / "example.py"
    script.write_text(code, encoding="utf-8")
    run = subprocess.run([PYTHON, str(script)], cwd=tmp_path, env=child_environment(),
                         capture_output=True, text=True, timeout=300,
                         stdin=subprocess.DEVNULL)
    assert run.returncode == 0, run.stdout + run.stderr
    # A front-page example that warns (literal solver, meaningless parameters) misleads.
    assert "Warning" not in run.stderr, run.stderr
    assert run.stdout.strip(), "the example prints nothing"


def test_tutorial_is_stored_without_outputs():
    nb = json.loads(TUTORIAL.read_text(encoding="utf-8"))
    assert nb["nbformat"] == 4
    assert nb["metadata"]["kernelspec"]["name"] == "python3"
    code = [c for c in nb["cells"] if c["cell_type"] == "code"]
    assert code, "the tutorial has no code cells"
    assert [c for c in code if c.get("outputs") or c.get("execution_count")] == []


def nbconvert_command():
    """jupyter nbconvert (Debian's jupyter-nbconvert), which the test set-up installs."""
    path = shutil.which("jupyter-nbconvert")
    if path:
        return [path]
    jupyter = shutil.which("jupyter")
    if jupyter and subprocess.run([jupyter, "nbconvert", "--version"],
                                  capture_output=True, timeout=60).returncode == 0:
        return [jupyter, "nbconvert"]
    pytest.fail("jupyter nbconvert is missing: install jupyter-nbconvert and "
                "python3-ipykernel (bash scripts/run_tests.sh installs them)")


def test_tutorial_executes_without_cell_errors(tmp_path):
    # Run in a copy so that whatever the notebook writes stays out of the source tree.
    notebook = tmp_path / "tutorial.ipynb"
    shutil.copyfile(TUTORIAL, notebook)
    out = tmp_path / "executed.ipynb"
    run = subprocess.run(
        [*nbconvert_command(), "--to", "notebook", "--execute",
         "--ExecutePreprocessor.timeout=600", "--ExecutePreprocessor.kernel_name=python3",
         "--output-dir", str(tmp_path), "--output", out.name, str(notebook)],
        cwd=tmp_path, env=child_environment(), capture_output=True, text=True,
        timeout=1800, stdin=subprocess.DEVNULL)
    assert run.returncode == 0, run.stdout + run.stderr[-5000:]
    executed = json.loads(out.read_text(encoding="utf-8"))
    code = [c for c in executed["cells"] if c["cell_type"] == "code"]
    errors = [o for c in code for o in c.get("outputs", []) if o["output_type"] == "error"]
    assert errors == []
    assert all(c.get("execution_count") for c in code), "a code cell did not run"
    images = [o for c in code for o in c.get("outputs", [])
              if "image/png" in o.get("data", {})]
    assert images, "the tutorial shows no figure"
