"""Writes one benchmark's figures into bench/README.md between its markers."""
import os

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "README.md")


def write_section(begin, end, text, intro=""):
    """Replaces what stands between `begin` and `end`; appends `intro` and the
    markers at the end of the file when they are not there yet."""
    if not text.endswith("\n"):
        text += "\n"
    with open(README) as readme:
        doc = readme.read()
    if begin in doc and end in doc:
        head, rest = doc.split(begin, 1)
        doc = head + begin + "\n" + text + end + rest.split(end, 1)[1]
    else:
        doc = doc.rstrip("\n") + "\n\n" + intro + begin + "\n" + text + end + "\n"
    with open(README, "w") as readme:
        readme.write(doc)
