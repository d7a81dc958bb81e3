"""add_batch counts terms on several threads: the data files it writes are
the same, byte for byte, as with one thread (BRINDLEX_INDEX_THREADS=1), and
so are the answers. (The snapshot lists hash maps in an order that differs
between processes; tests/cpp/batch_terms_test.cc compares its bytes within
one process.)"""
import json
import os
import random

from brindlex import Brindlex

DATA_FILES = ["docs.bin", "ids.bin", "titles.bin", "metadata.bin", "ids_offsets.bin", "titles_offsets.bin",
              "meta_offsets.bin"]
QUERIES = ["alpha", "w17 w18", "日本語", "cafe", "ssss", "same", "bold", "x86/64", "v1.2.3", "ok"]


def batches():
    rng = random.Random(7)
    words = ["alpha", "Beta", "gamma-2", "x86/64", "<b>bold</b>", "Ünïcödé", "日本語", "ß", "e.g", "v1.2.3",
             "naïve", "CAFÉ", "a", "zz", "ΣΊΣΥΦΟΣ", "🙂ok"] + ["w%d" % i for i in range(4000)]
    docs = []
    for i in range(2500):
        n = rng.randrange(0, 400)
        content = " ".join(rng.choice(words) for _ in range(n))
        title = rng.choice([None, "", "Title %d %s" % (i, rng.choice(words)), " ".join(rng.choice(words) for _ in range(8))])
        docs.append(("d%d" % (i % 2400), content, title, json.dumps({"n": i % 17, "tag": rng.choice(words)})))
    # More occurrences of one term than a frequency holds.
    docs.append(("many", "same " * 70000, "same same", "{}"))
    sizes = [1, 7, 1000, 300, len(docs)]
    out, at = [], 0
    for size in sizes:
        out.append(docs[at:at + size])
        at += size
    return out


def build(path, threads, monkeypatch):
    monkeypatch.setenv("BRINDLEX_INDEX_THREADS", str(threads))
    store = Brindlex(path)
    for part in batches():
        if not part:
            continue
        store.add_batch([d[0] for d in part], [d[1] for d in part], titles=[d[2] for d in part],
                        metadatas=[d[3] for d in part])
    # An id the store holds already, and a repeat inside the batch.
    store.add_batch(["d3", "new", "new"], ["again", "fresh words", "other"])
    store.persist()
    answers = [store.search(q, limit=50) for q in QUERIES] + [store.search_bm25(q, limit=50) for q in QUERIES]
    del store
    files = {}
    for name in DATA_FILES:
        with open(os.path.join(path, name), "rb") as f:
            files[name] = f.read()
    return answers, files


def test_threaded_batches_write_the_same_bytes(tmp_path, monkeypatch):
    one_answers, one = build(str(tmp_path / "one"), 1, monkeypatch)
    many_answers, many = build(str(tmp_path / "many"), 5, monkeypatch)
    for name in DATA_FILES:
        assert one[name] == many[name], name
    assert one_answers == many_answers
    assert any(one_answers)
    store = Brindlex(str(tmp_path / "many"))
    assert store.count() == 2402
    assert store.search("same")[0][0] == "many"
