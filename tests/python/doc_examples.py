"""The examples of the user guide that show their output, as the pages mark them.

A page marks an example with an HTML comment on its own line before the block (invisible
on the rendered page):

- `<!-- example: NAME -->` before a ```python block: the code, run after the page's earlier
  examples in one namespace (one process per page, in a fresh folder). What it prints is
  the next code block of the page after it, which must carry no marker of its own.
  Warnings show as `Category: message`, the message wrapped to WRAP columns.
- `<!-- example: NAME -->` before a block of `$ ` lines: commands, `pipidecay ...` (run
  as python3 -m pipidecay) or `python3 ...`, each followed by what it prints: its
  standard output, then the lines of its standard error that start with `pipidecay: `
  (errors and warnings; progress bars are left out). A line ending in `\\` goes on.
- `<!-- file: NAME -->` before any block: the block is written to the file NAME of the
  page's folder, at that point of the page, for the examples after it.

An example may add `tol=X` after its name: numbers then match within X times
max(1, |number shown|), for the full-precision numbers that the rounding of the linear
algebra moves in their last digits; otherwise every line must be as shown.

In a shown output, `…` stands for any text within a line (timings, build digests), and a
line of `...` alone for any number of lines.

The pages' folders start with copies of the source tree's input_params/ and examples/.
To see what the examples of a page print now:

    PYTHONPATH=build-tests/python /usr/bin/python3 tests/python/doc_examples.py docs/results.md
"""

import contextlib
import io
import json
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import textwrap
import traceback
import warnings

WRAP = 92
PYTHON = "/usr/bin/python3"
MARKER = re.compile(r"^<!--\s*(example|file):\s*(\S+)((?:\s+\w+=\S+)*)\s*-->\s*$")
FENCE = re.compile(r"^(\s*)(```+|~~~+)\s*([\w+-]*)\s*$")
NUMBER = re.compile(r"[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?")
ELLIPSIS = "…"
ANY_LINES = "..."


class PageError(ValueError):
    """A page whose markers or blocks do not make examples."""


def code_blocks(lines):
    """The code blocks of a Markdown page: (first line, line after the end, info, text),
    fenced (the info is the word after the fence) and indented by four spaces."""
    out, i = [], 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if m:
            indent, fence, info = m.groups()
            j = i + 1
            while j < len(lines) and not lines[j].strip().startswith(fence[:3]):
                j += 1
            body = [line[len(indent):] if line.startswith(indent) else line.lstrip()
                    for line in lines[i + 1:j]]
            out.append((i, j + 1, info, "\n".join(body)))
            i = j + 1
            continue
        if lines[i].startswith("    ") and (i == 0 or not lines[i - 1].strip()):
            j = i
            while j < len(lines) and (lines[j].startswith("    ") or not lines[j].strip()):
                j += 1
            while not lines[j - 1].strip():
                j -= 1
            out.append((i, j, "", "\n".join(line[4:] for line in lines[i:j])))
            i = j
            continue
        i += 1
    return out


def commands(text, where):
    """[(command line, expected output lines)] of a block of `$ ` lines."""
    out, lines = [], text.splitlines()
    i = 0
    if not lines or not lines[0].startswith("$ "):
        raise PageError(f"{where}: the block does not start with a '$ ' line")
    while i < len(lines):
        command = lines[i][2:]
        while command.endswith("\\"):
            i += 1
            command = command[:-1] + " " + lines[i].strip()
        i += 1
        shown = []
        while i < len(lines) and not lines[i].startswith("$ "):
            shown.append(lines[i])
            i += 1
        out.append((command.strip(), shown))
    return out


def steps(page):
    """The marked steps of a page in its order: dicts with "kind" ("python", "commands"
    or "file"), "name", "line" and, for examples, "expected" (lines)."""
    lines = pathlib.Path(page).read_text(encoding="utf-8").splitlines()
    blocks = code_blocks(lines)
    marked, names = {}, set()
    for n, line in enumerate(lines):
        m = MARKER.match(line.strip())
        if not m:
            if re.match(r"<!--\s*(example|file):", line.strip()):
                raise PageError(f"{page}:{n + 1}: a marker not of the form "
                                "<!-- example: NAME [tol=X] --> or <!-- file: NAME -->")
            continue
        kind, name, options = m.groups()
        after = [b for b in blocks if b[0] > n]
        if not after or any(lines[k].strip() for k in range(n + 1, after[0][0])):
            raise PageError(f"{page}:{n + 1}: the marker of {name} is not right before a "
                            "code block")
        options = dict(o.split("=", 1) for o in options.split())
        if set(options) - {"tol"}:
            raise PageError(f"{page}:{n + 1}: unknown options {sorted(options)} of {name}")
        if name in names:
            raise PageError(f"{page}:{n + 1}: a second example named {name}")
        names.add(name)
        marked[after[0][0]] = {"kind": kind, "name": name, "line": n + 1,
                               "tol": float(options.get("tol", 0.0))}
    out = []
    for k, (start, end, info, text) in enumerate(blocks):
        step = marked.get(start)
        if step is None:
            continue
        where = f"{page}:{step['line']} ({step['name']})"
        if step["kind"] == "file":
            out.append({**step, "text": text + "\n"})
        elif info == "python":
            following = blocks[k + 1] if k + 1 < len(blocks) else None
            if following is None or following[0] in marked:
                raise PageError(f"{where}: no block of its output follows the example")
            out.append({**step, "kind": "python", "code": text + "\n",
                        "expected": following[3].splitlines()})
        else:
            out.append({**step, "kind": "commands", "commands": commands(text, where)})
    return out


def line_matches(shown, printed, tol):
    """Whether a printed line is the line shown: `…` for any text, numbers within tol."""
    pattern, numbers = [], []
    for k, part in enumerate(shown.rstrip().split(ELLIPSIS)):
        if k:
            pattern.append("(?:.*?)")
        at = 0
        for m in NUMBER.finditer(part) if tol else ():
            pattern.append(re.escape(part[at:m.start()]))
            pattern.append(f"({NUMBER.pattern})")
            numbers.append(float(m.group()))
            at = m.end()
        pattern.append(re.escape(part[at:]))
    m = re.fullmatch("".join(pattern), printed.rstrip())
    if not m:
        return False
    return all(abs(float(got) - want) <= tol * max(1.0, abs(want))
               for got, want in zip(m.groups(), numbers))


def differences(shown, printed, tol=0.0):
    """The lines where the printed output is not the one shown ([] when it is)."""
    shown = list(shown)
    while shown and not shown[-1].strip():
        shown.pop()
    printed = printed.rstrip("\n").splitlines() if printed.strip() else []

    def match(i, j):
        # Shown lines from i against printed lines from j, `...` lines skipping.
        if i == len(shown):
            return j == len(printed)
        if shown[i].strip() == ANY_LINES:
            return any(match(i + 1, k) for k in range(j, len(printed) + 1))
        return j < len(printed) and line_matches(shown[i], printed[j], tol) and \
            match(i + 1, j + 1)

    if match(0, 0):
        return []
    out = []
    for k in range(max(len(shown), len(printed))):
        a = shown[k] if k < len(shown) else "<nothing>"
        b = printed[k] if k < len(printed) else "<nothing>"
        if a.strip() == ANY_LINES or not line_matches(a, b, tol):
            out.append(f"  line {k + 1}: shown   {a}\n          printed {b}")
            if len(out) == 5:
                break
    return out


def check(page, outputs):
    """Every difference between the page's shown outputs and those printed."""
    problems = []
    for step in steps(page):
        if step["kind"] == "python":
            pairs = [("", step["expected"], outputs.get(step["name"]))]
        elif step["kind"] == "commands":
            pairs = [(f" $ {c}", shown, outputs.get(f"{step['name']}: {c}"))
                     for c, shown in step["commands"]]
        else:
            continue
        for label, shown, printed in pairs:
            where = f"{pathlib.Path(page).name}:{step['line']} {step['name']}{label}"
            if printed is None:
                problems.append(f"{where}: did not run (an example before it failed)")
                continue
            lines = differences(shown, printed, step["tol"])
            if lines:
                problems.append(f"{where}:\n" + "\n".join(lines) +
                                f"\n  printed in full:\n{textwrap.indent(printed, '    ')}")
    return problems


# --- running a page (in a child process: python3 doc_examples.py --run STEPS OUT) ---

def show_warning(message, category, filename, lineno, file=None, line=None):
    text = f"{category.__name__}: {' '.join(str(message).split())}"
    print(textwrap.fill(text, WRAP, break_long_words=False, break_on_hyphens=False))


def run_command(command, env):
    words = shlex.split(command)
    if words[0] == "pipidecay":
        argv = [PYTHON, "-m", "pipidecay", *words[1:]]
    elif words[0] == "python3":
        argv = [PYTHON, *words[1:]]
    else:
        raise PageError(f"{command}: only pipidecay and python3 commands are run")
    r = subprocess.run(argv, capture_output=True, text=True, timeout=600, env=env,
                       stdin=subprocess.DEVNULL)
    return r.stdout + "".join(line + "\n" for line in r.stderr.splitlines()
                              if line.startswith("pipidecay: "))


def run_steps(page_steps):
    """{name: printed output} of the steps run in order in this process's folder; the
    first step that raises ends the run (its output ends with the exception)."""
    outputs, namespace = {}, {"__name__": "__main__"}
    env = dict(os.environ)
    for step in page_steps:
        if step["kind"] == "file":
            pathlib.Path(step["name"]).write_text(step["text"], encoding="utf-8")
            continue
        if step["kind"] == "commands":
            for command, _ in step["commands"]:
                outputs[f"{step['name']}: {command}"] = run_command(command, env)
            continue
        out = io.StringIO()
        try:
            with contextlib.redirect_stdout(out), warnings.catch_warnings():
                warnings.showwarning = show_warning
                exec(compile(step["code"], f"<example {step['name']}>", "exec"), namespace)
        except Exception:
            outputs[step["name"]] = out.getvalue() + traceback.format_exc()
            break
        outputs[step["name"]] = out.getvalue()
    return outputs


def prepare_folder(folder, source):
    for name in ("input_params", "examples"):
        shutil.copytree(pathlib.Path(source) / name, pathlib.Path(folder) / name)


def run_page(page, folder, env, timeout=600):
    """{name: printed output} of the page's examples, run in a child process in folder."""
    page_steps = steps(page)
    steps_file, result = pathlib.Path(folder) / ".steps.json", pathlib.Path(folder) / ".out.json"
    steps_file.write_text(json.dumps(page_steps), encoding="utf-8")
    r = subprocess.run([PYTHON, str(pathlib.Path(__file__).resolve()), "--run", str(steps_file),
                        str(result)], cwd=folder, env=env, capture_output=True, text=True,
                       timeout=timeout, stdin=subprocess.DEVNULL)
    if r.returncode != 0:
        raise RuntimeError(f"the examples of {page} did not run: {r.stderr[-3000:]}")
    return json.loads(result.read_text(encoding="utf-8"))


def main(argv):
    if argv[:1] == ["--run"]:
        page_steps = json.loads(pathlib.Path(argv[1]).read_text(encoding="utf-8"))
        outputs = run_steps(page_steps)
        pathlib.Path(argv[2]).write_text(json.dumps(outputs), encoding="utf-8")
        return 0
    source = pathlib.Path(__file__).resolve().parents[2]
    env = {**os.environ, "OMP_NUM_THREADS": "2", "OPENBLAS_NUM_THREADS": "2",
           "MPLBACKEND": "Agg"}
    if env.get("PYTHONPATH"):
        env["PYTHONPATH"] = os.pathsep.join(
            os.path.abspath(p) for p in env["PYTHONPATH"].split(os.pathsep) if p)
    for page in argv:
        with tempfile.TemporaryDirectory() as folder:
            prepare_folder(folder, source)
            outputs = run_page(pathlib.Path(page).resolve(), folder, env)
        for name, text in outputs.items():
            print(f"--- {name}\n{text}", end="" if text.endswith("\n") else "\n")
        for problem in check(page, outputs):
            print(f"DIFFERS {problem}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
