"""An outside reading of a saved document, for the XML layer's tests.

  dom_oracle.py list FILE        one line per element in document order:
                                 depth, name, data type ("-" when untyped)
                                 and, for an element holding only text, the text
  dom_oracle.py indent IN OUT    IN rewritten with two-space indentation
"""
import sys
import xml.dom.minidom

DATATYPES = "urn:schemas-microsoft-com:datatypes"


def elements(node, depth):
    for child in node.childNodes:
        if child.nodeType == child.ELEMENT_NODE:
            yield depth, child
            yield from elements(child, depth + 1)


def listing(path):
    document = xml.dom.minidom.parse(path)
    lines = []
    for depth, element in elements(document, 0):
        data_type = element.getAttributeNS(DATATYPES, "dt") or "-"
        kinds = {c.nodeType for c in element.childNodes}
        text = ""
        if kinds and kinds <= {element.TEXT_NODE, element.CDATA_SECTION_NODE}:
            text = "".join(c.data for c in element.childNodes).strip()
        lines.append(f"{depth} {element.tagName} {data_type} {text}".rstrip())
    return "\n".join(lines) + "\n"


def main():
    if sys.argv[1] == "list":
        sys.stdout.write(listing(sys.argv[2]))
    elif sys.argv[1] == "indent":
        document = xml.dom.minidom.parse(sys.argv[2])
        with open(sys.argv[3], "w", encoding="utf-8") as out:
            out.write(document.toprettyxml(indent="  "))
    else:
        sys.exit("unknown command")


if __name__ == "__main__":
    main()
