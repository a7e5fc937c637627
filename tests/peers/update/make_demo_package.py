#!/usr/bin/env -S python3 -I
"""Packs the update the demo's update service offers.

The archive holds Panelhost (the new program) and update.sh, which the
updater runs in the folder it unpacks the archive into
(<install>/update/<version>/Panelhost) with /bin/sh: it puts the program over
the installed one, records the new version in version.ini (the updater reads
the installed version there) and reports success with update_ok.
"""
import argparse
import json
import os
import re
import zipfile

SCRIPT = """#!/bin/sh
# Installs the Panelhost of this package over the installed one.
set -e
root="$(cd ../../.. && pwd)"
cp Panelhost "$root/Panelhost.new"
chmod 755 "$root/Panelhost.new"
mv -f "$root/Panelhost.new" "$root/Panelhost"
ini="$root/version.ini"
if [ -f "$ini" ] && grep -q '^version=' "$ini"; then
  sed -i 's/^version=.*/version=@VERSION@/' "$ini"
elif [ -f "$ini" ] && grep -q '^\\[Panelhost\\]' "$ini"; then
  sed -i 's/^\\[Panelhost\\]$/[Panelhost]\\nversion=@VERSION@/' "$ini"
else
  printf '[Panelhost]\\nversion=@VERSION@\\n' >> "$ini"
fi
echo 1 > update_ok
"""


def add(zf, name, data, mode):
    info = zipfile.ZipInfo(name, date_time=(2026, 1, 1, 0, 0, 0))
    info.external_attr = (0o100000 | mode) << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    zf.writestr(info, data)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--panelhost", required=True)
    p.add_argument("--version", required=True, help="four-part version of the new program")
    p.add_argument("--zip", required=True)
    p.add_argument("--json", required=True)
    a = p.parse_args()
    if not re.fullmatch(r"\d+(\.\d+){3}", a.version):
        raise SystemExit("version must have four numeric parts: " + a.version)
    parts = [int(x) for x in a.version.split(".")]
    name = "%d.%d.%d" % tuple(parts[:3])
    tmp = a.zip + ".part"
    with zipfile.ZipFile(tmp, "w") as zf:
        add(zf, "update.sh", SCRIPT.replace("@VERSION@", a.version), 0o755)
        with open(a.panelhost, "rb") as f:
            add(zf, "Panelhost", f.read(), 0o755)
    os.replace(tmp, a.zip)
    with open(a.json + ".part", "w") as f:
        # The updater's version code: minor * 10 + patch.
        json.dump({"versionName": name, "versionCode": str(parts[1] * 10 + parts[2]),
                   "fileVersion": a.version}, f)
    os.replace(a.json + ".part", a.json)


if __name__ == "__main__":
    main()
