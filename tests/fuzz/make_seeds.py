#!/usr/bin/env python3
"""Writes the seeds that reach the hourly account into corpus/.

Each seed is what request_fuzzer reads: two bytes giving the length of the
requests, the requests, then the answers of fuzznvml and the clock's steps in
the order the agent makes its calls. Run it again after a change to that order
(python3 tests/fuzz/make_seeds.py).
"""
import os
import struct

OK = b"\x00"            # a result byte below 192: success
NO_PERMISSION = b"\xc1"  # 193: results[193 % 10], 4, as a clear by a non-root caller
SAME = b"\x00"           # a clock step that stays in the same second


def later(minutes):  # a clock step of 10 minutes to 18 h 40
    return bytes([127 + minutes // 10])


def days(n):  # a clock step of whole days: the same hour of another day
    return bytes([239 + n])


NO_LOCAL_TIME = b"\xff"


def readings():
    """Handle, name, PCI record, fan, clock, memory, utilization."""
    name = b"NVIDIA A100-SXM4-40GB"
    return (OK + OK + bytes([len(name) + 1]) + name + b"\x00" +
            OK + b"0000:3B:00.0".ljust(68, b"\x00") +
            OK + struct.pack("<I", 30) + OK + struct.pack("<I", 1410) +
            OK + struct.pack("<QQQ", 40 << 30, 38 << 30, 2 << 30) +
            OK + struct.pack("<II", 7, 2))


ECC_ON = OK + b"\x01\x01"
TOTALS = OK + struct.pack("<Q", 3) + OK + struct.pack("<Q", 1)
TEMPERATURE = OK + struct.pack("<I", 44)


def report(account):
    """One GPU's report: the count, its readings, the account's calls, the
    volatile totals and the temperature."""
    return OK + b"\x01" + readings() + account + ECC_ON + TOTALS + TEMPERATURE


NO_FABRIC = b"\xc0"          # 192: results[192 % 10], 3: the fabric query of --health
NONE_WAITING = b"\x60"      # the event wait: a byte of 96 or more, a timeout
INSUFFICIENT_SIZE = b"\xc2"  # 194: results[194 % 10], 7


NO_ID = b"\xff"  # an instance id of 192 or more: none, 0xFFFFFFFF


def xid_event(gpu, xid, gi=NO_ID, ci=NO_ID):
    """An Xid event for the GPU's handle (index + 1), and the MIG instance it
    hit (an id below 192 is that id modulo 8)."""
    return OK + bytes([gpu + 1]) + OK + struct.pack("<Q", xid) + gi + ci


def health(register):
    uuid = b"GPU-6f2c9a48-0d3e-4c1b-9a7e-1b2c3d4e5f60"
    serial = b"1654922012345"
    return (OK + bytes([len(uuid)]) + uuid + OK + bytes([len(serial)]) + serial +
            OK + struct.pack("<IIII", 2, 0, 1, 0) +         # a row remap pending
            OK + struct.pack("<I", 0) +                     # no retired page pending
            OK + b"\x01" + OK + struct.pack("<Q", 1) +       # recovery action: GPU reset
            (OK if register else b""))


def use():
    return (INSUFFICIENT_SIZE + struct.pack("<I", 3) +     # three processes
            OK + struct.pack("<I", 251000) + OK + struct.pack("<I", 700000) +
            OK + struct.pack("<I", 2) + OK + struct.pack("<Q", 0x44) +  # power cap, HW thermal
            OK + struct.pack("<II", 0, 0) +                                # MIG mode
            OK + struct.pack("<Q", 123456789))                              # energy, mJ


def group_report(account, drain, first=False):
    """A report under --health and --use: the count, at the first the event
    set made (and nothing to drain, no GPU being registered yet), else the
    drain; one GPU's standard answers, then its health and use answers."""
    return (OK + b"\x01" + (OK if first else drain) + readings() + account + ECC_ON +
            TOTALS + TEMPERATURE + NO_FABRIC + health(first) + use())


def group_seed(reports, groups=0xC000, set_freed=True, at_quit=b""):
    """Reports with the groups whose bits are given (0x8000 --use, 0x4000
    --health, 0x2000 --mig, 0x1000 --links, 0x0800 --activity); under --health
    the first registers the GPU, and the set is freed before the shutdown;
    at_quit, the answers of the calls made at quit before those."""
    requests = b"\n" * len(reports) + b"quit\n"
    # Under --health --mig the effective user comes first: root. Under
    # --activity the driver's version follows the init: 590.48.01.
    user = b"\x00" if groups & 0x6000 == 0x6000 else b""
    driver = OK + b"\x00" if groups & 0x0800 else b""
    answers = (user + OK + driver + b"".join(reports) + at_quit + (OK if set_freed else b"") +
               OK)  # init ... shutdown
    # The top five bits ask for the groups; the rest, modulo what follows the
    # two bytes, gives the requests' length: below 0x800, padded until it is.
    while True:
        size = 2 + len(requests) + len(answers)
        low = (len(requests) - 1 - groups) % (size - 2)
        if low < 0x800:
            return struct.pack("<H", groups + low) + requests + answers
        answers += OK


NOT_FOUND = b"\xc2"  # the handle query's 7 (results[194 % 10]) stands for an empty slot
UNKNOWN = b"\xc7"    # 199: results[199 % 10], 999


def mig_device(slot):
    uuid = b"MIG-0c1d2e3f-0000-4000-8000-00000000000" + bytes([48 + slot])
    name = b"NVIDIA A100-SXM4-40GB MIG 3g.20gb"
    return (OK + bytes([len(uuid)]) + uuid + OK + bytes([len(name)]) + name +
            OK + struct.pack("<I", slot + 1) + OK + struct.pack("<I", 0) +  # gi, ci
            OK + struct.pack("<8IQ", 42, 1, 2, 0, 0, 0, 3, 3, 19968) +       # attributes
            OK + struct.pack("<QQQ", 20 << 30, 19 << 30, 1 << 30) +           # memory
            INSUFFICIENT_SIZE + struct.pack("<I", 2))                         # two processes


def mig_report(account, last_slot=NOT_FOUND):
    """A report under --mig alone: one MIG-enabled GPU with 4 slots, devices
    in 0 and 2, slots 1 and 3 empty, or slot 3 answering last_slot."""
    return (OK + b"\x01" + readings() + account + ECC_ON + TOTALS + TEMPERATURE +
            OK + struct.pack("<II", 1, 1) +  # MIG mode: enabled
            OK + b"\x00\x04" +               # four slots
            OK + NOT_FOUND + OK + last_slot + mig_device(0) + mig_device(2))




def arm(step, clear=OK):
    return step + ECC_ON + clear


def new_hour(step, clear=OK):
    return step + ECC_ON + TOTALS + clear


def seed(reports, requests=None):
    requests = requests or b"\n" * len(reports) + b"quit\n"
    answers = OK + b"".join(report(r) for r in reports) + OK  # init ... shutdown
    return struct.pack("<H", len(requests) - 1) + requests + answers


SEEDS = {
    # Armed at 22:00, the same hour, then 23:00: capture, lines and a clear.
    "account_armed_then_new_hour": [arm(SAME), SAME, new_hour(later(60))],
    # The clear refused at the new hour, then retried an hour on.
    "account_failed_clear_retried": [arm(SAME), new_hour(later(60), NO_PERMISSION),
                                     new_hour(later(60))],
    # Arming refused: never armed, no lines.
    "account_arming_refused": [arm(SAME, NO_PERMISSION), arm(later(60), NO_PERMISSION)],
    # Past midnight into hour 0, then the same hour a day later.
    "account_midnight_then_next_day": [arm(SAME), new_hour(later(150)), days(1)],
    # Local time that cannot be had: the account leaves the device alone.
    "account_no_local_time": [arm(SAME), NO_LOCAL_TIME, new_hour(later(60))],
}

GROUP_SEEDS = {
    # Every key of both groups; the second report drains an Xid for the GPU
    # and one for a handle no GPU has.
    "groups_health_and_use": [
        group_report(arm(SAME), b"", first=True),
        group_report(SAME, xid_event(0, 79) + xid_event(9, 13) + NONE_WAITING)],
    # One event more than the drain's bound of 64 in one report: the last
    # waits for the next.
    "groups_drain_bound": [
        group_report(arm(SAME), b"", first=True),
        group_report(SAME, b"".join(xid_event(0, 1 + i) for i in range(64))),
        group_report(SAME, xid_event(0, 65) + NONE_WAITING)],
}

def mig_xids_report(account, drain, first=False):
    """A report under --health and --mig: the drain (the set made at the
    first), the standard and health answers, then the MIG part of
    mig_report: devices in slots 0 (gi 1) and 2 (gi 3), each with ci 0."""
    return (OK + b"\x01" + (OK if first else drain) + readings() + account + ECC_ON +
            TOTALS + TEMPERATURE + NO_FABRIC + health(first) +
            OK + struct.pack("<II", 1, 1) + OK + b"\x00\x04" +
            OK + NOT_FOUND + OK + NOT_FOUND + mig_device(0) + mig_device(2))


def links_report(account, blackwell=False):
    """A report under --links alone: Gen5 x8 in a x16 link while busy, 4
    NVLinks (one down) on a GPU with MIG off, their errors as its generation
    counts them (Hopper, or Blackwell with a UUID of its own, asked then), a
    C2C link, registered with its fabric (the v3 record), in slot 3, tray 1 of
    its rack."""
    fabric = (bytes(range(16)) + struct.pack("<iI", 0, 32766) + b"\x03\x00\x00\x00" +
              struct.pack("<I", 0) + b"\x01\x00\x00\x00")
    uuid = b"GPU-6f2c9a48-0d3e-4c1b-9a7e-1b2c3d4e5f6" + (b"b" if blackwell else b"a")
    ull = lambda v: b"\x03" + OK + struct.pack("<Q", v)  # a field's type, result, value
    links = (OK + bytes([len(uuid)]) + uuid +                       # the UUID
             OK + ull(4) + ull(1) + ull(1) + ull(5) + ull(6) +      # 4 NVLinks, one C2C link
             OK + struct.pack("<II", 0, 0) +                        # MIG mode: disabled
             b"".join(OK + struct.pack("<I", a) for a in (1, 1, 0, 1)) +  # their states
             OK + (b"\x02" if blackwell else b"\x01"))              # Blackwell, or Hopper
    if blackwell:  # every link's four fields in one call
        links += OK + b"".join(ull(v) for link in range(4) for v in (7, 1, 3, 2))
    else:  # each link's four counters
        links += b"".join(OK + struct.pack("<Q", v) for link in range(4) for v in (2, 1, 0, 1))
    return (OK + b"\x01" + readings() + account + ECC_ON + TOTALS + TEMPERATURE +
            OK + fabric +                                   # the fabric query, v3
            links +
            b"".join(OK + struct.pack("<I", v) for v in (5, 8, 5, 16, 2)) +  # PCIe
            OK + struct.pack("<Q", 4) +                      # clocks event reasons: busy
            OK + bytes(range(16)) + b"1821324000123".ljust(16, b"\x00") +  # the platform record
            bytes([3, 1, 0, 2, 5, 0, 0, 0]))


def seconds(n):  # a monotonic clock step of 1 to 80 s
    return bytes([143 + n])


def activity(step, utilization, energy, counters, first=False):
    """The activity answers of one GPU: the monotonic clock's step, the
    UUID, a sample of each utilisation (step, value) pair list, the energy,
    the five throttle counters (unsigned long long, ns), GPM support and two
    samples at the first report, a sample, and from the second its metrics."""
    uuid = b"GPU-6f2c9a48-0d3e-4c1b-9a7e-1b2c3d4e5f60"
    answers = step + OK + bytes([len(uuid)]) + uuid
    for pairs in utilization:
        answers += OK + b"\x00" + bytes([len(pairs)]) + b"".join(bytes(p) for p in pairs)
    answers += OK + struct.pack("<Q", energy)
    answers += OK + b"".join(b"\x03" + OK + struct.pack("<Q", c) for c in counters)
    if first:
        return answers + OK + b"\x01" + OK + OK + OK  # supported, two samples, one taken
    metrics = b"".join(OK + bytes([v]) for v in (63, 55, 104, 22, 111))  # 104: 3.5; 111: NaN
    return answers + OK + OK + metrics


def activity_report(account, step, utilization, energy, counters, first=False):
    """A report under --activity alone: one GPU's standard answers, then its activity."""
    return (OK + b"\x01" + readings() + account + ECC_ON + TOTALS + TEMPERATURE +
            activity(step, utilization, energy, counters, first))


def instances(first):
    """The GPM answers of a MIG-enabled GPU's two GPU instances (slots 0 and 2,
    gi 1 and 3): each device's UUID and id, then each instance's two samples
    at the first report, its sample, and from the second its metrics."""
    answers = b""
    for slot in (0, 2):
        uuid = b"MIG-0c1d2e3f-0000-4000-8000-00000000000" + bytes([48 + slot])
        answers += OK + bytes([len(uuid)]) + uuid + OK + struct.pack("<I", slot + 1)
    for slot in (0, 2):
        if first:
            answers += OK + OK + OK
        else:
            answers += OK + OK + b"".join(OK + bytes([v]) for v in (80 + slot, 70, 60, 50, 40))
    return answers


def mig_activity_report(account, step, first=False):
    """A report under --mig --activity: the MIG part of mig_report read first,
    then the activity of the GPU and its instances, then the MIG lines."""
    return (OK + b"\x01" + readings() + account + ECC_ON + TOTALS + TEMPERATURE +
            OK + struct.pack("<II", 1, 1) + OK + b"\x00\x04" +
            OK + NOT_FOUND + OK + NOT_FOUND +
            activity(step, [[(10, 50)], [(5, 20)]], 1000000, [0] * 5, first) +
            instances(first) + mig_device(0) + mig_device(2))


MIG_SEEDS = {
    # Every key of the MIG group, over two reports.
    "groups_mig": [mig_report(arm(SAME)), mig_report(SAME)],
    # A slot that fails: the devices written, no count.
    "groups_mig_failed_slot": [mig_report(arm(SAME), UNKNOWN), mig_report(SAME, UNKNOWN)],
}

# Under --health --mig: Xids for slot 0's instance (gi 1, ci 0), for every
# instance of slot 2's GPU instance (gi 3, no ci), and for none.
MIG_XID_SEEDS = {
    "groups_mig_xids": [
        mig_xids_report(arm(SAME), b"", first=True),
        mig_xids_report(SAME, xid_event(0, 13, b"\x01", b"\x00") + xid_event(0, 43, b"\x03") +
                        xid_event(0, 79) + NONE_WAITING)],
}

if __name__ == "__main__":
    corpus = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    for name, reports in SEEDS.items():
        with open(os.path.join(corpus, name), "wb") as f:
            f.write(seed(reports))
    for name, reports in GROUP_SEEDS.items():
        with open(os.path.join(corpus, name), "wb") as f:
            f.write(group_seed(reports))
    for name, reports in MIG_XID_SEEDS.items():
        with open(os.path.join(corpus, name), "wb") as f:
            f.write(group_seed(reports, groups=0x6000))
    for name, reports in MIG_SEEDS.items():
        with open(os.path.join(corpus, name), "wb") as f:
            f.write(group_seed(reports, groups=0x2000, set_freed=False))
    # Every key of the activity group: the starts, 10 s, then 20 s.
    with open(os.path.join(corpus, "groups_activity"), "wb") as f:
        second = 1000000000
        f.write(group_seed([
            activity_report(arm(SAME), SAME, [[(10, 50)], [(5, 20)]], 1000000, [0] * 5,
                            first=True),
            activity_report(SAME, seconds(10), [[(10, 40), (10, 60)], [(7, 30)]], 3500000,
                            [2 * second, 0, 3 * second, 10 * second, 20 * second]),
            activity_report(SAME, seconds(20), [[(3, 70)], [(1, 10), (1, 12)]], 4500000,
                            [3 * second, 0, 6 * second, 12 * second, 20 * second])],
            groups=0x0800, set_freed=False, at_quit=OK + OK))
    # The MIG devices' activity lines: the starts, then 10 s.
    with open(os.path.join(corpus, "groups_mig_activity"), "wb") as f:
        f.write(group_seed([mig_activity_report(arm(SAME), SAME, first=True),
                            mig_activity_report(SAME, seconds(10))],
                           groups=0x2800, set_freed=False, at_quit=OK * 6))
    # Every key of the links group, over two reports.
    with open(os.path.join(corpus, "groups_links"), "wb") as f:
        f.write(group_seed([links_report(arm(SAME)), links_report(SAME, blackwell=True)], groups=0x1000,
                           set_freed=False))
