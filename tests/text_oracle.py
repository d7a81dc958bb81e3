#!/usr/bin/python3
"""Expected results for the Unicode tables and the tokeniser, computed from
Python's own unicodedata (Unicode 14.0) with no code shared with the engine.
Run by tests/cpp/unicode_test.cc and tests/cpp/text_test.cc through
/usr/bin/python3; every line is space- or tab-separated hexadecimal.

  text_oracle.py chars
      One line per code point assigned in Unicode 14.0 (surrogates excluded):
      "cp category nfd lower fold ccc", sequences as code points joined by
      "." ("-" when empty). fold = NFD, marks (M*) dropped, then str.lower()
      of each remaining character on its own.

  text_oracle.py pipeline SEED COUNT
      COUNT random mixed-script texts: "text<TAB>fold<TAB>words<TAB>terms";
      text and fold as UTF-8 hex, words the "start-end" byte ranges of the
      maximal runs of L*/N* characters in the text itself, terms the UTF-8
      hex of the emitted terms joined by "," ("-" when none).

  text_oracle.py pipeline-ascii SEED COUNT
      The same for COUNT random texts of ASCII letters, digits, separators
      and punctuation only, up to 200 characters long.
"""

import random
import re
import sys
import unicodedata

def hexs(s):
    return "".join("%02x" % b for b in s.encode("utf-8"))


def cps(s):
    return ".".join("%x" % ord(c) for c in s) or "-"


def fold(text):
    decomposed = unicodedata.normalize("NFD", text)
    kept = (c for c in decomposed if not unicodedata.category(c).startswith("M"))
    return "".join(c.lower() for c in kept)


def assigned(cp):
    return not (0xD800 <= cp <= 0xDFFF) and unicodedata.category(chr(cp)) != "Cn"


def chars():
    out = []
    for cp in range(0x110000):
        if not assigned(cp):
            continue
        c = chr(cp)
        out.append(
            "%x %s %s %s %s %d"
            % (cp, unicodedata.category(c), cps(unicodedata.normalize("NFD", c)),
               cps(c.lower()), cps(fold(c)), unicodedata.combining(c)))
    sys.stdout.write("\n".join(out) + "\n")


def is_word_char(c):
    return unicodedata.category(c)[0] in "LN"


def word_ranges(text):
    """(start, end) byte offsets of the maximal runs of letters and numbers."""
    ranges = []
    offset = 0
    start = None
    for c in text:
        if is_word_char(c):
            if start is None:
                start = offset
        elif start is not None:
            ranges.append((start, offset))
            start = None
        offset += len(c.encode("utf-8"))
    if start is not None:
        ranges.append((start, offset))
    return ranges


def terms(text):
    if "<" in text:
        text = re.sub(r"<[^>]*>", " ", text)
    folded = fold(text).encode("utf-8")
    words = word_ranges(folded.decode("utf-8"))
    groups = []
    for start, end in words:
        if groups:
            prev_end = groups[-1][-1][1]
            if start == prev_end + 1 and folded[prev_end:start] in (b"-", b".", b"/"):
                groups[-1].append((start, end))
                continue
        groups.append([(start, end)])
    result = []
    for group in groups:
        parts = [folded[s:e] for s, e in group]
        if len(parts) > 1 and any(re.search(rb"[0-9]", p) for p in parts):
            result.append(b"".join(parts))
        else:
            result.extend(p for p in parts if len(p) >= 2)
    return result


def alphabet():
    """Pools of characters to draw from, weighted towards the hard cases."""
    pools = [
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789",
        "     --..//<<>>,;:!?_'\"\t\n",
        "àáâãäåçèéêëìíîïñòóôõöùúûüýÿÀÁÂÃÄÅÇÈÉÊËÌÍÎÏÑÒÓÔÕÖÙÚÛÜÝßẞǅǈĀĞİıŁŒŠŽ",
        "\u0300\u0301\u0302\u0308\u0327\u0345\u20dd\u0903\u093f\u302a\u3099\ufe0f\U000e0100",
        "ΑΒΓΔΕΣσςΟΩάέήίΐΰᾈᾼῼΆ",
        "АБВГДЕЁЖЗИЙКЛМНабвгдеёжзийклмнѐЍ",
        "日本語中文字漢一二三龥かなカナガパヴ",
        "".join(chr(c) for c in range(0xAC00, 0xD7A4, 397)) + "\u1100\u1161\u11a8",
        "ＡＢＣａｂｃ０１２²³¹½ⅫⅻⓐⒶﬁﬂ\u212a\u2126\u212b\u00b5\u0149",
        "٠١٢३४५\u0e51สวัสดี\u0627\u0644\u0639\u064e\u05d0\u05b8",
        "\u00a0\u2003\u3000\u200d\u00ad\u2028\U0001f600\U0001d400\U0001d7ce",
    ]
    return [list(p) for p in pools]


def random_text(rng, pools, all_assigned, longest=40):
    n = rng.randint(0, longest)
    out = []
    for _ in range(n):
        if all_assigned and rng.random() < 0.08:
            out.append(chr(rng.choice(all_assigned)))
        else:
            out.append(rng.choice(rng.choice(pools)))
    return "".join(out)


def pipeline(seed, count, ascii_only=False):
    rng = random.Random(seed)
    pools = alphabet()[:2] if ascii_only else alphabet()
    all_assigned = [] if ascii_only else [cp for cp in range(0x110000) if assigned(cp)]
    out = []
    for _ in range(count):
        text = random_text(rng, pools, all_assigned, 200 if ascii_only else 40)
        words = ",".join("%d-%d" % r for r in word_ranges(text)) or "-"
        emitted = ",".join(t.hex() for t in terms(text)) or "-"
        out.append("%s\t%s\t%s\t%s" % (hexs(text) or "-", hexs(fold(text)) or "-", words, emitted))
    sys.stdout.write("\n".join(out) + "\n")


def main(argv):
    if argv[1:2] == ["chars"]:
        chars()
    elif argv[1:2] == ["pipeline"] and len(argv) == 4:
        pipeline(int(argv[2]), int(argv[3]))
    elif argv[1:2] == ["pipeline-ascii"] and len(argv) == 4:
        pipeline(int(argv[2]), int(argv[3]), ascii_only=True)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
