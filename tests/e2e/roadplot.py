"""The picture quillmoor-status --plot draws, read back with a real XML parser: its rows,
its bars and its red marks, by the data attributes the bars carry."""
import xml.etree.ElementTree as ET

from quillmoor.errors import check, fail

SVG = "{http://www.w3.org/2000/svg}"


def read_road_svg(path):
    try:
        root = ET.parse(path).getroot()
    except (ET.ParseError, OSError) as error:
        fail(f"{path} is no well-formed XML: {error}")
    check(root.tag == SVG + "svg", f"{path}: the root element is {root.tag}, not svg")

    def group(name):
        found = [g for g in root.iter(SVG + "g") if g.get("id") == name]
        check(len(found) == 1, f"{path}: {len(found)} groups with id {name}")
        return found[0]

    def bars(name):
        return [{"server": r.get("data-server"), "kind": r.get("data-kind"), "from": int(r.get("data-from")),
                 "to": int(r.get("data-to")), "open": r.get("data-open") == "1"}
                for r in group(name).findall(SVG + "rect")]

    rows = [t.get("data-server") for t in root.iter(SVG + "text") if t.get("class") == "row"]
    marks = [{"server": t.get("data-server"), "what": t.get("data-what"), "at": int(t.get("data-at")),
              "text": "".join(t.itertext())}
             for t in group("marks").iter(SVG + "text") if t.get("class") == "mark"]
    return {"rows": rows, "start": bars("start-bars"), "close": bars("close-bars"), "marks": marks,
            "markFill": group("marks").get("fill")}
