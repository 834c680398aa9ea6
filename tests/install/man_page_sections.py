"""Every man page made from docs/ has the sections a reader of man pages looks
for, NAME first, then SYNOPSIS and DESCRIPTION, SEE ALSO last:
  man_page_sections.py FOLDER [PROGRAM...]
FOLDER holds PROGRAM.1.gz (the build's man/, or /usr/share/man/man1); without
programs, every page there. Exit 0 when all have them, 1 naming what lacks."""
import gzip
import pathlib
import re
import sys

REQUIRED = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "FILES", "SEE ALSO"]


def sections(page):
    """The .SH headings of a page, in order, without quotes."""
    text = gzip.decompress(page.read_bytes()).decode("utf-8", "replace")
    return [m.group(1).strip().strip('"') for m in re.finditer(r"^\.SH (.*)$", text, re.MULTILINE)]


def problems(page):
    found = sections(page)
    missing = [name for name in REQUIRED if name not in found]
    out = [f"{page.name}: no {name} section" for name in missing]
    if not missing and (found[:3] != REQUIRED[:3] or found[-1] != "SEE ALSO"):
        out.append(f"{page.name}: NAME, SYNOPSIS, DESCRIPTION come first and SEE ALSO last, not {found}")
    return out


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    folder = pathlib.Path(argv[1])
    pages = [folder / f"{name}.1.gz" for name in argv[2:]] or sorted(folder.glob("*.1.gz"))
    if not pages:
        print(f"no man pages in {folder}", file=sys.stderr)
        return 1
    found = []
    for page in pages:
        if not page.exists():
            found.append(f"{page}: missing")
            continue
        found += problems(page)
    for line in found:
        print(line, file=sys.stderr)
    print(f"{len(pages)} man page(s) checked, {len(found)} problem(s)")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
