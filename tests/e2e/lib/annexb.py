"""Annex B byte streams cut into NAL units, for the end-to-end scripts."""


def nal_units(data):
    """The units in stream order, each with its start code; a zero byte just
    before 00 00 01 (a four-byte start code) goes with the unit it starts."""
    starts, i = [], data.find(b'\x00\x00\x01')
    while i >= 0:
        starts.append(i - 1 if i > 0 and data[i - 1] == 0 else i)
        i = data.find(b'\x00\x00\x01', i + 3)
    return [data[s:e] for s, e in zip(starts, starts[1:] + [len(data)])]


def read_units(path):
    with open(path, 'rb') as f:
        return nal_units(f.read())


def payload(unit):
    """The unit without its start code: header byte first."""
    return unit[unit.index(b'\x00\x00\x01') + 3:]


def unit_type(unit):
    return payload(unit)[0] & 31


SLICE_TYPES = (1, 5)
PARAMETER_SET_TYPES = (7, 8)
