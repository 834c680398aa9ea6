"""The launcher's live progress block (/dev/shm/_Quillmoor_Progress), decoded from its
bytes at the offsets its documentation gives, independently of quillmoor-status: the
tests hold what quillmoor-status says against what the block itself holds."""
import struct

from quillmoor.errors import check, fail

PROGRESS_BLOCK = "/dev/shm/_Quillmoor_Progress"
HEADER_SIZE, RECORD_SIZE = 360, 288  # version 1: the least a reader takes
HEADER_SIZE_V2, RECORD_SIZE_V2 = 640, 344  # the fall-back mark; the degraded mark
DEGRADED_CAUSES = {1: "state", 2: "link"}
ROAD_OFFSET, ROAD_END = 288, 328  # the last road's five times, from version 2 on
ROAD_POINTS = ("startCommand", "starting", "startOk", "closeCommand", "closed")
FLOWS = ("start", "close")


def _name(data, offset):
    return data[offset:offset + 256].split(b"\0", 1)[0].decode("latin-1")


def _read_between_writes(path, tries=500):
    """The bytes as they stood between two writes: the sequence number (offset 8) is even
    and the same before and after the copy."""
    for _ in range(tries):
        with open(path, "rb") as block:
            before = struct.unpack("<Q", block.read(16)[8:16])[0]
            if before % 2:
                continue
            block.seek(0)
            data = block.read()
            block.seek(8)
            after = struct.unpack("<Q", block.read(8))[0]
        if after == before and struct.unpack_from("<Q", data, 8)[0] == before:
            return data
    fail(f"{path}: every copy met a write")


def read_progress_block(path=PROGRESS_BLOCK):
    data = _read_between_writes(path)
    check(len(data) >= HEADER_SIZE and data[:4] == b"QMPG", f"{path} is no progress block: {data[:8]!r}")
    version, _seq, size, header, record, capacity, changes, change_time, stage, stage_time = \
        struct.unpack_from("<IQIIIIQqi4xq", data, 4)
    check(version >= 1 and header >= HEADER_SIZE and record >= RECORD_SIZE and len(data) >= size,
          f"{path}: version {version}, header {header}, record {record}, size {size} of {len(data)}")
    block = {"stage": stage, "stageTime": stage_time, "changes": changes, "changeTime": change_time}
    for index, flow in enumerate(FLOWS):
        count, order = struct.unpack_from("<Ii", data, 64 + 8 * index)
        servers = []
        for i in range(min(count, capacity)):
            at = header + (index * capacity + i) * record
            state, command, state_time, command_time, count_in_row = struct.unpack_from("<iIqqI", data, at + 256)
            server = {"name": _name(data, at), "state": state, "stateTime": state_time,
                      "command": command, "commandTime": command_time, "commandCount": count_in_row,
                      "degraded": None,
                      "road": dict(zip(ROAD_POINTS, struct.unpack_from("<5q", data, at + ROAD_OFFSET)))
                      if record >= ROAD_END else None}
            if record >= RECORD_SIZE_V2:
                cause, degraded_state, degraded_since = struct.unpack_from("<Iiq", data, at + 328)
                if cause:
                    server["degraded"] = {"cause": DEGRADED_CAUSES.get(cause, cause), "state": degraded_state,
                                          "since": degraded_since}
            servers.append(server)
        block[flow] = {"count": count, "order": order, "servers": servers}
    stall_flow, order, state, stall_stage, since = struct.unpack_from("<Iiiiq", data, 80)
    block["stall"] = None if stall_flow == 0 else {
        "flow": FLOWS[stall_flow - 1], "order": order, "state": state, "stage": stall_stage,
        "since": since, "server": _name(data, 104)}
    block["fallBack"] = None
    if header >= HEADER_SIZE_V2:
        fall_flow, order, state, fall_stage, since = struct.unpack_from("<Iiiiq", data, 360)
        if fall_flow:
            block["fallBack"] = {"flow": FLOWS[fall_flow - 1], "order": order, "state": state,
                                 "stage": fall_stage, "since": since, "server": _name(data, 384)}
    return block


def server_record(block, flow, full_name):
    for record in block[flow]["servers"]:
        if record["name"] == full_name:
            return record
    fail(f"the progress block's {flow} flow has no {full_name}: {block[flow]}")
