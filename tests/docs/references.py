#!/usr/bin/env python3
"""Checks that the documents point at things that exist, so that a renamed file or heading
cannot leave README.md or docs/*.md pointing nowhere.

Usage: references.py ROOT        prints each broken reference; exits 1 if there is one.

What is checked, in README.md and every docs/*.md under ROOT:
- Links: every inline link or image `[text](target)` and reference definition `[label]: target`
  outside code, whose target has no scheme (http:, mailto:, ...), names a file or directory
  relative to the document; `#anchor` (alone or after a .md file) names a heading of that
  document, by the anchor GitHub makes for it: the heading's text with code marks, emphasis
  marks and link targets taken out, lower-cased, every character but letters, digits, "_",
  "-" and blanks dropped, blanks turned into "-", and "-1", "-2", ... after repeats.
- Paths: a path that a document names is a word of a code span or a fenced code block whose
  first component is a top-level directory of ROOT (such as `scripts/test`, `bench/load`,
  `tests/e2e/isolated`, `deploy/debian/*.1`), words being split at blanks and at the shell's
  quotes, operators, "=", ":" and ","; a leading "./" or "$PWD/" is dropped. It must exist: a
  glob must match something, and a component in capitals (`fuzz/corpus/TARGET/`) stands for
  any name, as "*" does. Under build/, which is no part of the tree, a word must be
  `build/PRESET` with a configure preset of CMakePresets.json (or that placeholder), optionally followed by
  `DIR/NAME` (or `NAME`), where NAME is a target that DIR/CMakeLists.txt (or the top one)
  declares by name with add_executable; or by `telemetry_VERSION_ARCH.deb`, the package that
  cpack makes, whose VERSION must be the top entry of deploy/debian/changelog.
"""

import glob
import json
import os
import re
import sys

_FENCE = re.compile(r"^\s*(```|~~~)")
_HEADING = re.compile(r"^#{1,6}\s+(.*?)\s*#*\s*$")
_CODE_SPAN = re.compile(r"(`+)(.+?)\1", re.DOTALL)
_LINK = re.compile(r"!?\[[^\]]*\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
_REFERENCE = re.compile(r"^\s{0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s.*)?$")
_SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")
_WORD_BREAKS = re.compile(r"[\s\"'`()<>|;&=:,]+")
_PACKAGE = re.compile(r"^telemetry_(.+)_[a-z0-9]+\.deb$")
_PLACEHOLDER = re.compile(r"^[A-Z][A-Z_]*$")


def documents(root):
    """README.md and docs/*.md, as paths relative to root, in a fixed order."""
    found = ["README.md"] if os.path.isfile(os.path.join(root, "README.md")) else []
    return found + sorted(os.path.relpath(p, root) for p in glob.glob(os.path.join(root, "docs", "*.md")))


def split_code(text):
    """The document's prose lines (code spans blanked out) and its code: each code span (which
    may run over lines of its paragraph) and each line of a fenced block, with the line number
    where it begins."""
    prose, code, fenced, paragraph = [], [], False, []

    def end_paragraph():
        if not paragraph:
            return
        first, joined = paragraph[0][0], "\n".join(line for _, line in paragraph)
        for span in _CODE_SPAN.finditer(joined):
            code.append((first + joined.count("\n", 0, span.start()), span.group(2).replace("\n", " ")))
        blanked = _CODE_SPAN.sub(lambda span: " " + "\n" * span.group(0).count("\n"), joined)
        prose.extend(zip(range(first, first + len(paragraph)), blanked.split("\n")))
        paragraph.clear()

    for number, line in enumerate(text.splitlines(), 1):
        if _FENCE.match(line) or fenced or not line.strip():
            end_paragraph()
            if _FENCE.match(line):
                fenced = not fenced
            elif fenced:
                code.append((number, line))
            prose.append((number, ""))
            continue
        paragraph.append((number, line))
    end_paragraph()
    prose.sort()
    return prose, code


def anchors(text):
    """The anchors that GitHub makes for the document's headings."""
    prose, _ = split_code(text)
    lines = text.splitlines()
    made, seen = set(), {}
    for number, line in prose:
        if not line:
            continue
        heading = _HEADING.match(lines[number - 1])
        if not heading:
            continue
        title = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading.group(1))
        title = title.replace("`", "").replace("*", "")
        slug = re.sub(r"[^\w\- ]", "", title.lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        made.add(slug if count == 0 else f"{slug}-{count}")
    return made


def link_problems(root, document, text):
    problems = []
    prose, _ = split_code(text)
    for number, line in prose:
        targets = [m.group(1) for m in _LINK.finditer(line)]
        reference = _REFERENCE.match(line)
        if reference:
            targets.append(reference.group(1))
        for target in targets:
            if not target or _SCHEME.match(target):
                continue
            path, _, anchor = target.partition("#")
            where = os.path.normpath(os.path.join(os.path.dirname(document), path)) if path else document
            full = os.path.join(root, where)
            if not os.path.exists(full):
                problems.append(f"{document}:{number}: link to {target}: no {where}")
            elif anchor and where.endswith(".md"):
                with open(full, encoding="utf-8") as linked:
                    if anchor not in anchors(linked.read()):
                        problems.append(f"{document}:{number}: link to {target}: no heading #{anchor} in {where}")
    return problems


def top_directories(root):
    return {
        name
        for name in os.listdir(root)
        if os.path.isdir(os.path.join(root, name)) and name not in (".git", "build")
    }


def presets(root):
    with open(os.path.join(root, "CMakePresets.json"), encoding="utf-8") as file:
        return {p["name"] for p in json.load(file)["configurePresets"] if not p.get("hidden")}


def declares_executable(root, directory, name):
    lists = os.path.join(root, directory, "CMakeLists.txt")
    if not os.path.isfile(lists):
        return False
    with open(lists, encoding="utf-8") as file:
        return re.search(r"\badd_executable\(\s*" + re.escape(name) + r"[\s)]", file.read()) is not None


def package_version(root):
    with open(os.path.join(root, "deploy", "debian", "changelog"), encoding="utf-8") as file:
        top = re.match(r"telemetry \(([^)]+)\)", file.readline())
    return top.group(1) if top else None


def build_problem(root, word):
    """Why the build output `word` (build/...) names nothing, or None."""
    parts = word.rstrip("/").split("/")
    if len(parts) < 2 or not (_PLACEHOLDER.match(parts[1]) or parts[1] in presets(root)):
        return f"no configure preset {parts[1] if len(parts) > 1 else '(none)'}"
    if len(parts) == 2 or _PLACEHOLDER.match(parts[-1]):
        return None
    directory, name = "/".join(parts[2:-1]), parts[-1]
    package = _PACKAGE.match(name)
    if package and not directory:
        version = package_version(root)
        return None if package.group(1) == version else f"the package is telemetry_{version}_*.deb"
    if declares_executable(root, directory, name):
        return None
    return f"no add_executable({name} ...) in {os.path.join(directory, 'CMakeLists.txt')}"


def path_problems(root, document, text):
    problems = []
    tops = top_directories(root) | {"build"}
    _, code = split_code(text)
    for number, snippet in code:
        for word in _WORD_BREAKS.split(snippet):
            word = re.sub(r"^(\./|\$PWD/)", "", word)
            if "/" not in word or word.split("/")[0] not in tops:
                continue
            if word.startswith("build/"):
                problem = build_problem(root, word)
                if problem:
                    problems.append(f"{document}:{number}: {word}: {problem}")
            elif any(c in word for c in "*?[") or any(_PLACEHOLDER.match(c) for c in word.split("/")):
                pattern = "/".join("*" if _PLACEHOLDER.match(c) else c for c in word.split("/"))
                if not glob.glob(os.path.join(root, pattern)):
                    problems.append(f"{document}:{number}: {word}: matches nothing")
            elif not os.path.exists(os.path.join(root, word)):
                problems.append(f"{document}:{number}: {word}: no such file or directory")
    return problems


def problems(root):
    """Every broken reference in the documents under root, one text each."""
    found = []
    for document in documents(root):
        with open(os.path.join(root, document), encoding="utf-8") as file:
            text = file.read()
        found += link_problems(root, document, text) + path_problems(root, document, text)
    return found


def main(argv):
    if len(argv) != 2:
        print("usage: references.py ROOT", file=sys.stderr)
        return 2
    found = problems(argv[1])
    for problem in found:
        print(problem)
    checked = len(documents(argv[1]))
    print(f"{checked} documents checked, {len(found)} broken references", file=sys.stderr)
    return 1 if found or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
