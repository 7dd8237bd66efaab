"""Writes the man page's JSON section, a help2man include, from the page
that documents rawdump's JSON, so the two never disagree.

The page's text after its first HTML comment is paragraphs and tables of
member | type | what; code spans and links are its only markup, and other
markup fails the build.
Usage: man_page_json.py JSON_MD OUTPUT
"""
import re
import sys


def code_span(match):
    # Bold; \% before each word keeps it whole, as a member's name split at a
    # line's end would read as two.
    return "\\fB" + re.sub(r"\s+", r"\g<0>\\%", match[1]) + "\\fR"


def roff_text(markdown):
    """Inline markdown as roff: code spans bold, links their text alone."""
    text = markdown.replace("\\", "\\e").replace("-", "\\-")
    text = re.sub(r"\[([^]]*)\]\([^)]*\)", r"\1", text)
    text = re.sub(r"`([^`]*)`", code_span, text)
    # A \% inside a word marks where it may break: it goes before the word
    # that a code span starts in, "(" and all.
    return re.sub(r"(^|\s)(?=\S*\\fB)", r"\1\\%", text)


def roff_line(markdown):
    # Markup of other kinds would reach the man page as it is: refused, so
    # the page and the section cannot part silently.
    plain = re.sub(r"`[^`]*`", "", markdown)
    if re.match(r"(#|[-*>] |```|\d+\. )", plain) or re.search(r"[*<]", plain):
        sys.exit(f"man_page_json: markup the man page cannot show: {markdown!r}")
    # A line that starts with a dot or a quote would be taken for a request.
    text = roff_text(markdown)
    return "\\&" + text if text[:1] in (".", "'") else text


def table_row(line):
    cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
    if len(cells) != 3:
        sys.exit(f"man_page_json: a row of other than 3 cells: {line!r}")
    return cells


def section(markdown):
    if "-->" not in markdown:
        sys.exit("man_page_json: no comment ends where the section starts")
    body = markdown.split("-->", 1)[1]
    out = ["[JSON]"]
    for block in re.split(r"\n\s*\n", body.strip()):
        lines = block.splitlines()
        if lines[0].startswith("|"):
            # The header row and the rule under it name the columns alone.
            for line in lines[2:]:
                member, kind, what = table_row(line)
                out += [".TP", f".BR {roff_text(member.strip('`'))} \" ({roff_text(kind)})\"",
                        roff_line(what)]
            continue
        if len(out) > 1:
            out.append(".PP")
        out += [roff_line(line.strip()) for line in lines]
    if len(out) == 1:
        sys.exit("man_page_json: nothing after the comment")
    return "\n".join(out) + "\n"


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: man_page_json.py JSON_MD OUTPUT")
    with open(sys.argv[1], encoding="utf-8") as page:
        text = section(page.read())
    with open(sys.argv[2], "w", encoding="utf-8") as output:
        output.write(text)


if __name__ == "__main__":
    main()
