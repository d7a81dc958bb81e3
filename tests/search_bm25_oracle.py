#!/usr/bin/python3
"""Expected search_bm25 rankings, computed from the documents themselves with
no code shared with the engine. Run by tests/cpp/search_bm25_test.cc through
/usr/bin/python3.

  search_bm25_oracle.py FILE

FILE holds one JSON object: {"docs": [{"id", "title", "content", "live"}],
"queries": [{"q", "match_any", "avgdl_over_candidates"}]}, a document's row
being its position. Texts are ASCII words of letters and digits separated by
spaces (so a term is a lower-cased word of two or more characters). For each
query one line: every live row holding all of its distinct tokens (any one
with match_any) in title or content, ranked by score descending and equal
scores by larger row first, as "id:bits" joined by spaces, bits being the
32-bit float score in hexadecimal.

BM25 with k1 = 1.2 and b = 0.75 over the live documents, every operation
rounded to a 32-bit float, the natural logarithm taken in single precision
(libm's logf): idf = ln((N - df + 0.5) / (df + 0.5) + 1) per field, avgdl =
max(total length / N, 1) (with avgdl_over_candidates: over the candidates
alone), a row's length being its number of terms, 0 read as 1; contributions
((2.2 tf) idf) / (tf + K) summed per token in first-seen order, title first.
"""

import ctypes
import json
import re
import struct
import sys

_libm = ctypes.CDLL("libm.so.6")
_libm.logf.restype = ctypes.c_float
_libm.logf.argtypes = [ctypes.c_float]


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def bits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


K1 = f32(1.2)
K1_PLUS_1 = f32(K1 + 1.0)


def terms(text):
    return [w for w in re.findall(r"[a-z0-9]+", text.lower()) if len(w) >= 2]


def idf(n, df):
    if n == 0 or df == 0:
        return 0.0
    m = min(n, df)
    return f32(_libm.logf(f32(f32(f32(n - m) + 0.5) / f32(f32(m) + 0.5)) + 1.0))


def avg_length(total, n):
    return max(f32(f32(total) / f32(max(n, 1))), 1.0)


def rank(docs, query):
    tokens = []
    for t in terms(query["q"]):
        if t not in tokens:
            tokens.append(t)
    if not tokens:
        return []
    live = [i for i, d in enumerate(docs) if d["live"]]
    fields = {i: (terms(docs[i]["title"]), terms(docs[i]["content"])) for i in live}
    length = {i: len(fields[i][0]) + len(fields[i][1]) for i in live}

    def holds(i, t):
        return t in fields[i][0] or t in fields[i][1]

    want = any if query.get("match_any") else all
    candidates = [i for i in live if want(holds(i, t) for t in tokens)]
    n = len(live)
    idfs = [(idf(n, sum(t in fields[i][0] for i in live)), idf(n, sum(t in fields[i][1] for i in live)))
            for t in tokens]
    if query.get("avgdl_over_candidates"):
        avgdl = avg_length(sum(max(length[i], 1) for i in candidates), len(candidates))
    else:
        avgdl = avg_length(sum(length.values()), n)
    hits = []
    for i in candidates:
        dl = max(length[i], 1)
        k = f32(f32(f32(f32(f32(dl) / avgdl) * 0.75) + 0.25) * K1)
        score = 0.0
        for t, (title_idf, body_idf) in zip(tokens, idfs):
            for words, w in ((fields[i][0], title_idf), (fields[i][1], body_idf)):
                tf = f32(min(words.count(t), 65535))
                if tf == 0:
                    continue
                score = f32(score + f32(f32(f32(K1_PLUS_1 * tf) * w) / f32(tf + k)))
        hits.append((score, i))
    hits.sort(key=lambda h: (-h[0], -h[1]))
    return ["%s:%08x" % (docs[i]["id"], bits(s)) for s, i in hits]


def main():
    with open(sys.argv[1]) as f:
        spec = json.load(f)
    for query in spec["queries"]:
        print(" ".join(rank(spec["docs"], query)))


if __name__ == "__main__":
    main()
