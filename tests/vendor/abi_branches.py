#!/usr/bin/env python3
"""abi_branches.py: proves what the agent asks of each driver branch against
NVIDIA's nvml.h of every release, oldest first.

- Fields: each entry of src/nvml_fields.def names its id as every header of a
  branch it claims does (a macro defined as another name counts as that one),
  and some header proves it.
- R580: where R580's headers disagree on an id, no entry that R580 asks has it.
- Operations: the first header that declares each symbol of
  src/nvml_operations.def, as a table; and the "needs" table of doc/admin.md
  against it. A claim Rn agrees when n is after the branch of the header before
  the first declaring one, and no later than that one's; a claim of the oldest
  branch or older agrees where the oldest header declares the operation. Every
  operation that the oldest header lacks needs a claim.

usage: abi_branches.py SOURCE_DIR VERSION:BRANCH:NVML_H...
Prints the tables; exits 1, naming each, on any disagreement.
"""
import re
import sys


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def read_fields(path):
    text = strip_comments(open(path, encoding="utf-8").read())
    entries = []
    for name, number, nvml_name, unit, first, last in re.findall(
            r"^\s*NVML_FIELD\(\s*(\w+)\s*,\s*(\d+)\s*,\s*(\w+)\s*,\s*(\w+)\s*,\s*(\d+)\s*,\s*(\d+)\s*\)",
            text, re.M):
        entries.append({"name": name, "id": int(number), "nvml_name": nvml_name, "unit": unit,
                        "first": int(first), "last": int(last)})
    if not entries:
        print(f"MISMATCH: no entry read from {path}")
        sys.exit(1)
    return entries


def holds_on(entry, branch):
    return entry["first"] <= branch and (entry["last"] == 0 or branch <= entry["last"])


def field_ids(text):
    """NVML_FI_ name -> id, each macro defined as another name taken as that one's."""
    raw = dict(re.findall(r"^\s*#\s*define\s+(NVML_FI_\w+)\s+(\w+)", text, re.M))
    ids = {}
    for name in raw:
        value, seen = raw[name], {name}
        while value in raw and value not in seen:
            seen.add(value)
            value = raw[value]
        if value.isdigit():
            ids[name] = int(value)
    return ids


def read_symbols(path):
    text = strip_comments(open(path, encoding="utf-8").read())
    symbols = re.findall(r"^\s*NVML_(?:LIFECYCLE|OPERATION)\((?:[^,]+,){1,2}\s*(\w+)\s*,", text, re.M)
    symbols += re.findall(r"^\s*NVML_FALLBACK\(\s*\w+\s*,\s*(\w+)\s*\)", text, re.M)
    return symbols


def read_claims(path):
    """The operations table of the guide's driver-branch section: symbol -> n of "Rn"."""
    text = open(path, encoding="utf-8").read()
    section = re.search(r"^### What each operation needs\n(.*?)(?=^#)", text, re.S | re.M)
    if section is None:
        print(f"MISMATCH: {path} has no section 'What each operation needs'")
        sys.exit(1)
    return {symbol: int(n) for symbol, n in
            re.findall(r"^\|\s*`(nvml\w+)`\s*\|\s*R(\d+)\b", section.group(1), re.M)}


def main():
    if len(sys.argv) < 3:
        print("usage: abi_branches.py SOURCE_DIR VERSION:BRANCH:NVML_H...", file=sys.stderr)
        sys.exit(2)
    source = sys.argv[1]
    headers = []
    for argument in sys.argv[2:]:
        version, branch, path = argument.split(":", 2)
        text = strip_comments(open(path, encoding="utf-8", errors="replace").read())
        headers.append({"version": version, "branch": int(branch), "text": text,
                        "fields": field_ids(text)})
    mismatches = []

    entries = read_fields(f"{source}/src/nvml_fields.def")
    branches = sorted({h["branch"] for h in headers})
    print("fields asked, by branch (R" + ", R".join(map(str, branches)) + "):")
    for entry in entries:
        proved = [h for h in headers if holds_on(entry, h["branch"])]
        marks = " ".join("x" if holds_on(entry, b) else "-" for b in branches)
        print(f"  {entry['id']:>4} {entry['nvml_name']:<56} {marks}")
        if not proved:
            mismatches.append(f"field {entry['id']} ({entry['name']}): no header of its branches")
        for header in proved:
            given = header["fields"].get(entry["nvml_name"])
            if given != entry["id"]:
                names = sorted(n for n, i in header["fields"].items() if i == entry["id"])
                mismatches.append(
                    f"field {entry['id']} ({entry['name']}): {header['version']} "
                    f"(R{header['branch']}) gives {entry['nvml_name']} as {given}, and "
                    f"{entry['id']} as {', '.join(names) or 'nothing'}")

    # R580: the ids its headers name differently.
    r580 = [h for h in headers if h["branch"] == 580]
    if len(r580) >= 2:
        def names_by_id(header):
            by_id = {}
            for name, number in header["fields"].items():
                by_id.setdefault(number, set()).add(name)
            return by_id
        views = [names_by_id(h) for h in r580]
        disputed = {i for i in set().union(*views) if len({frozenset(v.get(i, ())) for v in views}) > 1}
        print(f"R580: {len(disputed)} field ids that {' and '.join(h['version'] for h in r580)} "
              f"name differently")
        for entry in entries:
            if holds_on(entry, 580) and entry["id"] in disputed:
                mismatches.append(f"field {entry['id']} ({entry['name']}) is asked on R580, whose "
                                  f"headers disagree on it")

    symbols = read_symbols(f"{source}/src/nvml_operations.def")
    claims = read_claims(f"{source}/doc/admin.md")
    print("operations, by the first header that declares them:")
    for symbol in symbols:
        declared = [i for i, h in enumerate(headers)
                    if re.search(rf"nvmlReturn_t\s+DECLDIR\s+{symbol}\s*\(", h["text"])]
        if not declared:
            print(f"  {symbol:<48} in no header")
            continue
        first = declared[0]
        header = headers[first]
        claim = claims.get(symbol)
        print(f"  {symbol:<48} {header['version']} (R{header['branch']})"
              + (f", the guide: R{claim}" if claim is not None else ""))
        if claim is None:
            if first > 0:
                mismatches.append(f"operation {symbol}: first in {header['version']}, and the "
                                  f"guide says nothing of what it needs")
            continue
        earlier = headers[first - 1]["branch"] if first > 0 else 0
        if not (claim <= header["branch"] and (first == 0 or claim > earlier)):
            mismatches.append(f"operation {symbol}: the guide says R{claim}, and it is first "
                              f"declared in {header['version']} (R{header['branch']})"
                              + (f", after {headers[first - 1]['version']} (R{earlier})"
                                 if first > 0 else ""))
    for symbol in claims:
        if symbol not in symbols:
            mismatches.append(f"the guide's operation {symbol} is none the agent calls")

    for line in mismatches:
        print(f"MISMATCH {line}")
    print(f"{len(entries)} fields and {len(symbols)} operations against {len(headers)} headers: "
          f"{len(mismatches)} mismatches")
    sys.exit(1 if mismatches else 0)


if __name__ == "__main__":
    main()
