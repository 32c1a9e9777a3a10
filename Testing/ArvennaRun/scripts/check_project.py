#!/usr/bin/env python3
"""Checks an Arvenna project file against what a run expects of it.

usage: check_project.py PROJECT.xml EXPECTATION.json

The expectation names the clips of the bin (id, IN and OUT as frame counts
of the clip's time-code mode, whether each must be online with its export
points) and the play list (clip ids in order, trim ranges) with its start.
Prints one line per problem; the exit status is 0 only when all held.
"""
import json
import sys
import xml.etree.ElementTree as ET

DT = "{urn:schemas-microsoft-com:datatypes}dt"


def typed(parent, name, kind, problems, where):
    node = parent.find(name)
    if node is None:
        problems.append(f"{where}: no {name}")
        return None
    if node.get(DT) != kind:
        problems.append(f"{where}: {name} is not typed {kind}")
    text = (node.text or "").strip()
    if kind == "int":
        try:
            return int(text)
        except ValueError:
            problems.append(f"{where}: {name} holds {text!r}, not a number")
            return None
    return text


def clip_record(clip):
    """The clip record's keys, whatever the container's element form."""
    info = clip.find("clipinfo")
    values = {}
    if info is not None:
        for child in info:
            values[child.tag] = (child.text or "").strip()
    return values


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[2])
        return 2
    problems = []
    try:
        root = ET.parse(sys.argv[1]).getroot()
    except (ET.ParseError, OSError) as error:
        print(f"{sys.argv[1]}: {error}")
        return 1
    with open(sys.argv[2], encoding="utf-8") as f:
        want = json.load(f)
    if root.tag != "ArvennaProject":
        problems.append(f"the root is {root.tag}, not ArvennaProject")
    version = typed(root, "Version", "int", problems, "project")
    if version != 14393:
        problems.append(f"project: Version {version}, expected 14393")
    order = [child.tag for child in root]
    expected_order = ["Version", "Path", "Settings", "PLInPoint", "BinList", "PlayList"]
    if order != expected_order:
        problems.append(f"project: children {order}, expected {expected_order}")
    if "plinpoint" in want:
        plin = typed(root, "PLInPoint", "int", problems, "project")
        if plin != want["plinpoint"]:
            problems.append(f"project: PLInPoint {plin}, expected {want['plinpoint']}")

    bin_list = root.find("BinList")
    clips = {}
    for clip in (bin_list if bin_list is not None else []):
        cid = typed(clip, "Id", "int", problems, "a bin clip")
        where = f"clip {cid}"
        record = clip_record(clip)
        clips[cid] = (clip, record)
        typed(clip, "Name", "string", problems, where)
        for key in ("export_in", "export_out"):
            typed(clip, key, "int", problems, where)
    want_clips = want.get("clips", [])
    if sorted(clips) != sorted(c["id"] for c in want_clips):
        problems.append(f"BinList: clip ids {sorted(clips)}, expected {sorted(c['id'] for c in want_clips)}")
    for c in want_clips:
        if c["id"] not in clips:
            continue
        clip, record = clips[c["id"]]
        where = f"clip {c['id']}"
        for key, value in (("in_point", c["in"]), ("out_point", c["out"])):
            if record.get(key) != str(value):
                problems.append(f"{where}: {key} {record.get(key)}, expected {value}")
        if "reel" in c and record.get("reel") != c["reel"]:
            problems.append(f"{where}: reel {record.get('reel')!r}, expected {c['reel']!r}")
        if c.get("online"):
            for key, value in (("export_in", c["in"]), ("export_out", c["out"])):
                node = clip.find(key)
                got = None if node is None else (node.text or "").strip()
                if got != str(value):
                    problems.append(f"{where}: {key} {got}, expected {value} (captured)")

    play_list = root.find("PlayList")
    entries = []
    for entry in (play_list if play_list is not None else []):
        eid = typed(entry, "Id", "int", problems, "a play-list entry")
        trim = None
        if entry.find("trim_in") is not None or entry.find("trim_out") is not None:
            trim = [typed(entry, "trim_in", "int", problems, f"entry of clip {eid}"),
                    typed(entry, "trim_out", "int", problems, f"entry of clip {eid}")]
        entries.append({"id": eid, "trim": trim})
    want_entries = [{"id": e["id"], "trim": e.get("trim")} for e in want.get("playlist", [])]
    if entries != want_entries:
        problems.append(f"PlayList: {entries}, expected {want_entries}")
    for entry in entries:
        if entry["id"] not in clips:
            problems.append(f"PlayList: clip {entry['id']} is not in the bin")

    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
