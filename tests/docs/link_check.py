"""Every link of the README and of the documents resolves: a relative link
names a file or directory of the source tree, and a link to a heading
(#anchor, as GitHub makes them) names a heading of its page. The README
stays short enough to read as a door to the documents.

Usage: link_check.py SOURCE_DIR
"""
import re
import sys
from pathlib import Path

README_MAX_LINES = 250

source = Path(sys.argv[1]).resolve()
pages = [source / "README.md", source / "CHANGELOG.md", source / "python" / "README.md"]
pages += sorted((source / "docs").rglob("*.md"))

LINK = re.compile(r"(?<!!)\[[^\]]*\]\(([^)\s]+)\)|!\[[^\]]*\]\(([^)\s]+)\)")


def prose(path):
    """The page's lines outside fenced code blocks."""
    inside = False
    for number, line in enumerate(path.read_text().splitlines(), 1):
        if line.lstrip().startswith("```"):
            inside = not inside
            continue
        if not inside:
            yield number, line


def without_code(line):
    """The line with the insides of its code spans blanked, so that what
    looks like a link inside `code` is not taken for one."""
    return re.sub(r"`[^`]*`", lambda m: "`" + " " * (len(m.group(0)) - 2) + "`", line)


def anchors(path):
    """The anchors GitHub gives the headings of a page."""
    seen, result = {}, set()
    for _, line in prose(path):
        match = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
        if not match:
            continue
        slug = re.sub(r"[^\w\- ]", "", match.group(1).replace("`", "").lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        result.add(slug if count == 0 else f"{slug}-{count}")
    return result


problems = []
for page in pages:
    for number, line in prose(page):
        for match in LINK.finditer(without_code(line)):
            target = match.group(1) or match.group(2)
            if re.match(r"^[a-z]+:", target):  # http:, https:, mailto:
                continue
            file_part, _, anchor = target.partition("#")
            resolved = (page.parent / file_part).resolve() if file_part else page
            where = f"{page.relative_to(source)}:{number}: {target}"
            if not resolved.exists():
                problems.append(f"{where}: no such file")
            elif anchor and resolved.suffix == ".md" and anchor not in anchors(resolved):
                problems.append(f"{where}: no heading '{anchor}' in {resolved.relative_to(source)}")

readme_lines = len((source / "README.md").read_text().splitlines())
if readme_lines >= README_MAX_LINES:
    problems.append(f"README.md has {readme_lines} lines; the details belong in docs/")

for problem in problems:
    print("FAIL:", problem)
print(f"{len(pages)} pages checked")
sys.exit(1 if problems else 0)
