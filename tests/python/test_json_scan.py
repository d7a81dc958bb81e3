"""scan_json_chunk, scan_json_text and scan_json_texts against an independent
byte-at-a-time scanner written from the rules: commas, opening brackets and
colons are counted outside string literals; a double quote opens or closes a
literal; inside one, a backslash makes the next byte literal."""

import random
import threading

import pytest

from brindlex import scan_json_chunk, scan_json_text, scan_json_texts

STATE_MESSAGE = "JSON scanner state must be in 0..=3"
UNLOCKED = 16384  # inputs this long are scanned with the interpreter lock released


def oracle(data, state=0):
    in_string = bool(state & 1)
    escaped = in_string and bool(state & 2)
    commas = containers = colons = 0
    for b in data:
        if in_string:
            if escaped:
                escaped = False
            elif b == ord("\\"):
                escaped = True
            elif b == ord('"'):
                in_string = False
        elif b == ord('"'):
            in_string = True
        elif b == ord(","):
            commas += 1
        elif b == ord(":"):
            colons += 1
        elif b in b"[{":
            containers += 1
    return commas, containers, colons, (1 if in_string else 0) | (2 if escaped else 0)


def test_documented_examples():
    assert scan_json_text('{"a":[1,2],"b":"x,:{"}') == (2, 2, 2)
    assert scan_json_text(r'["a\"b",1]') == (1, 1, 0)
    first = scan_json_chunk(b'{"a":"xx')
    assert first == (0, 1, 1, 1)
    second = scan_json_chunk(b'y","b":2}', first[3])
    assert second == (1, 0, 1, 0)
    joined = scan_json_text('{"a":"xxy","b":2}')
    assert tuple(a + b for a, b in zip(first[:3], second[:3])) == joined
    assert scan_json_texts(["[1,2]", '{"a":1}']) == (1, 2, 1)
    assert scan_json_texts([]) == (0, 0, 0)


TRICKY = [
    (b"", 0), (b"", 1), (b"", 2), (b"", 3),
    (b'["ab\\', 0),                  # ends escaped inside a literal: state 3
    (b'",1]', 3),                    # the escaped quote keeps the literal open
    (b'x",1]', 3),
    (b'\\\\",[', 1),                 # an escaped backslash, then the quote closes
    (b'\\",:', 0),                   # a backslash outside a literal is nothing
    (b',:[{', 2),                    # state 2 is taken as 0
    (b',:[{', 3),
    (b']]}}', 0),                    # closing brackets count nothing
    (b'"",:""', 0),
    (b'"\\"",:', 0),
    (b'"\\\\",:', 0),
    ('{"é":"ü,",\u2028:[]}'.encode(), 0),
    (b'\x00,\xff:\x80[\xc3{', 0),
    (b'"\x00\xff,\\\xe2\x80",:', 0),
] + [
    # quotes and backslashes on each side of 16- and 32-byte blocks
    (b'"' + b"x" * n + tail + b',:[', state)
    for n in (13, 14, 15, 16, 17, 30, 31, 32, 33, 47, 48)
    for tail in (b'"', b'\\"', b'\\\\"', b"\\")
    for state in (0, 1, 3)
]


@pytest.mark.parametrize("data,state", TRICKY)
def test_tricky_inputs(data, state):
    assert scan_json_chunk(data, state) == oracle(data, state)


JSONISH = [b'"'] * 6 + [b"\\"] * 4 + [b",", b":", b"[", b"{", b"]", b"}", b" ", b"a", b"1", b"\x00", b"\xff",
                                        "é".encode(), "€".encode()]


def jsonish(rng, n):
    return b"".join(rng.choice(JSONISH) for _ in range(n))


def test_random_inputs_and_states():
    rng = random.Random(7)
    for _ in range(3000):
        data = jsonish(rng, rng.randrange(0, 80))
        state = rng.randrange(4)
        assert scan_json_chunk(data, state) == oracle(data, state), (data, state)


def test_long_inputs_scanned_unlocked():
    rng = random.Random(11)
    for n in (UNLOCKED - 1, UNLOCKED, 3 * UNLOCKED + 5):
        # Long literals, so the scan jumps inside them.
        parts = []
        while sum(map(len, parts)) < n:
            parts.append(jsonish(rng, rng.randrange(1, 30)) + b"x" * rng.randrange(0, 700))
        data = b"".join(parts)[:n]
        for state in range(4):
            assert scan_json_chunk(data, state) == oracle(data, state)
        text = data.decode("utf-8", "replace")
        assert scan_json_text(text) == oracle(text.encode())[:3]


def test_chunked_stream_counts_as_whole():
    rng = random.Random(3)
    for _ in range(300):
        data = jsonish(rng, rng.randrange(0, 200))
        cuts = sorted(rng.randrange(len(data) + 1) for _ in range(rng.randrange(0, 6)))
        state, totals = 0, [0, 0, 0]
        for start, end in zip([0] + cuts, cuts + [len(data)]):
            *counts, state = scan_json_chunk(data[start:end], state)
            totals = [t + c for t, c in zip(totals, counts)]
        assert (*totals, state) == oracle(data)


def test_texts_match_oracle():
    rng = random.Random(5)
    for _ in range(300):
        texts = [jsonish(rng, rng.randrange(0, 40)).decode("utf-8", "replace") for _ in range(rng.randrange(0, 5))]
        want = [0, 0, 0]
        for t in texts:
            want = [w + c for w, c in zip(want, oracle(t.encode())[:3])]
        assert scan_json_text("".join(texts[:1])) == tuple(oracle("".join(texts[:1]).encode())[:3])
        # Each text starts from state 0: an unterminated literal does not run on.
        assert scan_json_texts(texts) == tuple(want)
        assert scan_json_texts(iter(texts)) == tuple(want)


def test_texts_with_long_items():
    item = '{"a":[1,2],"s":"' + "q" * UNLOCKED + '\\""}'
    assert scan_json_texts([item, "[", item]) == (4, 5, 4)


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def test_state_values():
    assert scan_json_chunk(b',"', True) == scan_json_chunk(b',"', 1) == (0, 0, 0, 0)
    assert scan_json_chunk(b',', Index(3)) == (0, 0, 0, 1)
    assert scan_json_chunk(b',', state=2) == scan_json_chunk(b',') == (1, 0, 0, 0)
    for bad in (4, -1, 255, 2**63, 2**64 + 1, -2**70, Index(-3)):
        with pytest.raises(ValueError) as info:
            scan_json_chunk(b"[]", bad)
        assert type(info.value) is ValueError and str(info.value) == STATE_MESSAGE


class Chunk(bytes):
    pass


class Text(str):
    pass


def test_argument_kinds():
    assert scan_json_chunk(Chunk(b"[,]")) == (1, 1, 0, 0)
    assert scan_json_text(Text('{"a":1}')) == (0, 1, 1)
    with pytest.raises(UnicodeEncodeError):
        scan_json_text("[\ud800]")
    for bad in (bytearray(b"[]"), memoryview(b"[]"), "[]"):
        with pytest.raises(TypeError, match="^argument 'data': "):
            scan_json_chunk(bad)


def test_texts_refuses_a_string():
    for s in ("[1,2]", Text("[]"), ""):
        with pytest.raises(TypeError) as info:
            scan_json_texts(s)
        assert str(info.value) == "scan_json_texts expects an iterable of strings, not a string"


def test_texts_item_and_iteration_errors():
    taken = []

    def items():
        for item in ["[1]", 2, "[3]"]:
            taken.append(item)
            yield item
    with pytest.raises(TypeError) as info:
        scan_json_texts(items())
    assert str(info.value) == "'int' object cannot be converted to 'str'"
    assert taken == ["[1]", 2]  # the iteration stops at the bad item

    with pytest.raises(TypeError, match="'int' object cannot be converted"):
        scan_json_texts(b"[1]")  # bytes iterate as ints
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        scan_json_texts(5)
    with pytest.raises(UnicodeEncodeError):
        scan_json_texts(["ok", "\udcff"])

    def failing():
        yield "[1]"
        raise LookupError("advance failed")
    with pytest.raises(LookupError, match="advance failed"):
        scan_json_texts(failing())

    class NoIterator:
        def __iter__(self):
            raise KeyError("no iterator")
    with pytest.raises(KeyError):
        scan_json_texts(NoIterator())

    assert scan_json_texts({'{"a":1}': 0, "[,]": 1}) == (1, 2, 1)  # any iterable


def test_threads_scan_long_inputs_together():
    unit = b'{"a":[1,2],"s":"' + b"q" * 40000 + b'\\""}'
    data = unit * 25
    want = (2 * 25, 2 * 25, 2 * 25, 0)
    results = []

    def work():
        for _ in range(5):
            results.append(scan_json_chunk(data))
    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [want] * 20
