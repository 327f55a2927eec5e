#!/usr/bin/env python3
"""The rules of references.py, each on a small tree made for it: what counts as a link, an
anchor and a path a document names, and what makes each of them broken."""

import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import references  # noqa: E402

TREE = {
    "CMakePresets.json": '{"configurePresets": [{"name": "base", "hidden": true},'
    ' {"name": "release", "inherits": "base"}]}',
    "CMakeLists.txt": "add_executable(telemetry telemetry/main.cpp)\n",
    "tools/report/CMakeLists.txt": "add_executable(telemetry-report main.cpp)\nadd_library(report_core x.cpp)\n",
    "scripts/test": "",
    "deploy/debian/changelog": "telemetry (1.2.3) bookworm; urgency=medium\n",
    "deploy/debian/telemetry.1": "",
    "docs/log.md": "# The log\n\n## The line\n\n## The `--follow` mode, and more\n\n## Again\n\n## Again\n\n"
    "```sh\n# not a heading\n```\n",
}

# (what the case shows, README.md's text, the problems expected)
CASES = [
    (
        "links that resolve",
        "# Quick start\n[log](docs/log.md), [line](docs/log.md#the-line), [here](#quick-start),\n"
        "[dir](scripts), [web](https://example.org/x), [mail](mailto:a@b.c) ![pic](docs/log.md)\n"
        '[ref]: docs/log.md#the-line "title"\n',
        [],
    ),
    (
        "a link to a missing file, alone and as a reference",
        "[log](docs/logs.md)\n\n[ref]: docs/gone.md\n",
        ["README.md:1: link to docs/logs.md: no docs/logs.md", "README.md:3: link to docs/gone.md: no docs/gone.md"],
    ),
    (
        "a link to a missing anchor, in another document and in this one",
        "# Top\n[a](docs/log.md#the-lines) [b](#tops)\n",
        [
            "README.md:2: link to docs/log.md#the-lines: no heading #the-lines in docs/log.md",
            "README.md:2: link to #tops: no heading #tops in README.md",
        ],
    ),
    (
        "anchors as GitHub makes them: code marks and punctuation dropped, repeats numbered, fences skipped",
        "[a](docs/log.md#the---follow-mode-and-more) [b](docs/log.md#again-1) [c](docs/log.md#not-a-heading)\n",
        ["README.md:1: link to docs/log.md#not-a-heading: no heading #not-a-heading in docs/log.md"],
    ),
    (
        "a link inside code is no link",
        "`[x](nowhere.md)`\n```\n[y](nowhere.md)\n```\n",
        [],
    ),
    (
        "paths named in code spans and fenced blocks that exist",
        "Run `scripts/test release` or `./scripts/test`, `$PWD/scripts/test`; see `deploy/debian/*.1`,\n"
        "`deploy/NAME/telemetry.1`.\n"
        "```sh\nsudo deploy/debian/telemetry.1 --x=scripts/test \"scripts/test\" | scripts/\n```\n",
        [],
    ),
    (
        "a renamed script, a glob that matches nothing, a path after = and in a fence",
        "Run `scripts/tset`; see `deploy/debian/*.5`, `deploy/NAME/telemetry.5`.\n```sh\nbench/load --binary=scripts/gone\n```\n"
        "A span over lines: `scripts/test\nscripts/tests` and `scripts/\ntest`.\n",
        [
            "README.md:1: scripts/tset: no such file or directory",
            "README.md:1: deploy/debian/*.5: matches nothing",
            "README.md:1: deploy/NAME/telemetry.5: matches nothing",
            "README.md:3: scripts/gone: no such file or directory",
            "README.md:5: scripts/tests: no such file or directory",
        ],
    ),
    (
        "what is not a path a document names: prose, other first components, absolute paths",
        "scripts/missing in prose, `lib/missing`, `/usr/bin/missing`, `telemetry-report --top 0`\n",
        [],
    ),
    (
        "build outputs named by their preset and target, and the package by its version",
        "`build/release`, `build/release/telemetry`, `build/release/tools/report/telemetry-report`, `build/PRESET`,\n"
        "`cd build/release && cpack`, `./build/release/telemetry_1.2.3_amd64.deb`\n",
        [],
    ),
    (
        "build outputs that name nothing",
        "`build/fast/telemetry`, `build/release/tools/report/telemetry-reprot`, `build/release/report_core`,\n"
        "`build/release/telemetry_1.0.0_amd64.deb`\n",
        [
            "README.md:1: build/fast/telemetry: no configure preset fast",
            "README.md:1: build/release/tools/report/telemetry-reprot: "
            "no add_executable(telemetry-reprot ...) in tools/report/CMakeLists.txt",
            "README.md:1: build/release/report_core: no add_executable(report_core ...) in CMakeLists.txt",
            "README.md:2: build/release/telemetry_1.0.0_amd64.deb: the package is telemetry_1.2.3_*.deb",
        ],
    ),
]


def make_tree(root, files):
    for path, text in files.items():
        os.makedirs(os.path.dirname(os.path.join(root, path)) or root, exist_ok=True)
        with open(os.path.join(root, path), "w", encoding="utf-8") as file:
            file.write(text)


class References(unittest.TestCase):
    def test_cases(self):
        for what, readme, expected in CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as root:
                make_tree(root, TREE | {"README.md": readme})
                self.assertEqual(references.problems(root), expected)

    def test_links_resolve_from_the_document_directory(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, TREE | {"docs/a.md": "[b](log.md#the-line) [up](../scripts/test) [no](scripts/test)\n"})
            self.assertEqual(references.problems(root), ["docs/a.md:1: link to scripts/test: no docs/scripts/test"])

    def test_checks_every_document_and_fails_on_none(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, TREE | {"README.md": "`scripts/x`\n", "docs/b.md": "`scripts/y`\n"})
            out = io.StringIO()
            with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
                self.assertEqual(references.main(["references.py", root]), 1)
            self.assertEqual(
                out.getvalue().splitlines(),
                ["README.md:1: scripts/x: no such file or directory", "docs/b.md:1: scripts/y: no such file or directory"],
            )
        with tempfile.TemporaryDirectory() as root, contextlib.redirect_stderr(io.StringIO()):
            self.assertEqual(references.main(["references.py", root]), 1)


if __name__ == "__main__":
    unittest.main()
