"""The outputs the user guide shows are what the examples print now: every example a page
marks (tests/python/doc_examples.py says how) runs as written, the page's in order in a
fresh folder, and each line it prints is compared with the line shown."""

import pytest

import doc_examples
from conftest import SOURCE_DIR
from test_docs import child_environment

PAGES = ["README.md", "docs/results.md", "docs/real-data.md", "docs/tables.md", "docs/command-line.md",
         "docs/studies.md"]


@pytest.mark.parametrize("page", PAGES)
def test_shown_outputs_are_printed_now(page, tmp_path):
    path = SOURCE_DIR / page
    assert doc_examples.steps(path), f"{page} marks no example"
    doc_examples.prepare_folder(tmp_path, SOURCE_DIR)
    outputs = doc_examples.run_page(path, tmp_path, child_environment())
    problems = doc_examples.check(path, outputs)
    assert not problems, "\n".join(problems)


def test_every_marked_page_is_run():
    marked = [str(p.relative_to(SOURCE_DIR)) for p in
              [SOURCE_DIR / "README.md", *sorted((SOURCE_DIR / "docs").glob("*.md"))]
              if doc_examples.steps(p)]
    assert sorted(marked) == sorted(PAGES)


PAGE = """# A page

<!-- example: sum -->
```python
print(f"{0.1 + 0.2:.3f}")
print("done in 0.52 s")
```
```
{shown}
done in … s
```

<!-- file: numbers.txt -->

    1.5 2.5

<!-- example: commands tol=1e-9 -->

    $ python3 -c "print(sum(map(float, open('numbers.txt').read().split())) / 3)"
    {mean}
    $ python3 -c "print(1); print(2); print(3)"
    1
    ...
"""


@pytest.mark.parametrize("shown, mean, expected", [
    ("0.300", "1.3333333333333333", []),
    ("0.300", "1.33333333334", []),                  # within tol=1e-9
    ("0.301", "1.3333333333333333", ["sum"]),        # a digit changed
    ("0.300", "1.3333334", ["commands $ python3"]),  # outside tol
])
def test_a_changed_digit_is_found(tmp_path, shown, mean, expected):
    page = tmp_path / "page.md"
    page.write_text(PAGE.replace("{shown}", shown).replace("{mean}", mean))
    folder = tmp_path / "run"
    folder.mkdir()
    outputs = doc_examples.run_page(page, folder, child_environment())
    problems = doc_examples.check(page, outputs)
    assert len(problems) == len(expected), problems
    for problem, name in zip(problems, expected):
        assert "page.md:" in problem and name in problem, problem


@pytest.mark.parametrize("shown, printed, same", [
    (["a = 1.25", "..."], "a = 1.25\nb\nc\n", True),
    (["a = 1.25", "...", "c"], "a = 1.25\nc\n", True),
    (["a = 1.25", "...", "d"], "a = 1.25\nb\nc\n", False),
    (["x … y"], "x 12 ms y\n", True),
    (["x … y"], "x 12 ms z\n", False),
    (["a", "b"], "a\n", False),
    (["a"], "a\nb\n", False),
    (["a  ", ""], "a\n", True),                      # trailing blanks of the page
])
def test_abbreviations_match_what_they_stand_for(shown, printed, same):
    assert (doc_examples.differences(shown, printed) == []) == same


def test_a_failing_example_is_reported_with_its_exception(tmp_path):
    page = tmp_path / "page.md"
    page.write_text("<!-- example: one -->\n```python\nprint(1 / 0)\n```\n```\n1\n```\n\n"
                    "<!-- example: two -->\n```python\nprint(2)\n```\n```\n2\n```\n")
    outputs = doc_examples.run_page(page, tmp_path, child_environment())
    problems = doc_examples.check(page, outputs)
    assert len(problems) == 2
    assert "ZeroDivisionError" in problems[0] and "did not run" in problems[1]


@pytest.mark.parametrize("text, message", [
    ("<!-- example: a -->\n\ntext\n\n```python\nprint(1)\n```\n```\n1\n```\n",
     "not right before a code block"),
    ("<!-- example: a -->\n```python\nprint(1)\n```\n", "no block of its output"),
    ("<!-- example: a -->\n```python\nprint(1)\n```\n<!-- file: f -->\n```\n1\n```\n",
     "no block of its output"),
    ("<!-- example: a speed=1 -->\n```python\nprint(1)\n```\n```\n1\n```\n",
     "unknown options"),
    ("<!-- example: a -->\n\n    $ x\n    1\n\n<!-- example: a -->\n\n    $ y\n", "a second"),
    ("<!-- example: a silent -->\n```python\nprint(1)\n```\n```\n1\n```\n", "not of the form"),
    ("<!-- example: a -->\n```\nx\n```\n", "does not start with a '\\$ ' line"),
])
def test_markers_that_make_no_example_are_refused(tmp_path, text, message):
    page = tmp_path / "page.md"
    page.write_text(text)
    with pytest.raises(doc_examples.PageError, match=message):
        doc_examples.steps(page)
