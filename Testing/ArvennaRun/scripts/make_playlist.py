# Run by Arvenna's RunScript: writes, from the saved capture project, the
# play-list project of the print run.
#   arg 0: the capture project; arg 1: the play-list project to write;
#   arg 2: the play list as "id[:trim_in-trim_out],..."; arg 3: PLInPoint.
import sys
import xml.etree.ElementTree as ET

DT_NS = "urn:schemas-microsoft-com:datatypes"
ET.register_namespace("dt", DT_NS)


def typed_int(parent, name, value):
    node = ET.SubElement(parent, name)
    node.set("{%s}dt" % DT_NS, "int")
    node.text = str(value)
    return node


# The four arguments are the last four (the runner may or may not put the
# script's own name first).
source, target, listing, plin = sys.argv[-4:]
plin = int(plin)
tree = ET.parse(source)
root = tree.getroot()
ids = {int(clip.find("Id").text) for clip in root.find("BinList")}
root.find("PLInPoint").text = str(plin)
play_list = root.find("PlayList")
for entry in list(play_list):
    play_list.remove(entry)
for item in listing.split(","):
    clip_id, _, trim = item.partition(":")
    if int(clip_id) not in ids:
        raise SystemExit("the capture project has no clip %s" % clip_id)
    entry = ET.SubElement(play_list, "ClipEntry")
    typed_int(entry, "Id", int(clip_id))
    if trim:
        first, last = trim.split("-")
        typed_int(entry, "trim_in", int(first))
        typed_int(entry, "trim_out", int(last))
tree.write(target, encoding="utf-8", xml_declaration=True)
print("play list of %d entries written to %s" % (len(play_list), target))
