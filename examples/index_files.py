"""Indexes the text files below a directory and walks through the store's
methods: the three searches with a filter, paging, highlights, a delete, a
replaced document, a reopen, and a second process that follows the store
read-only across a checkpoint.

    python3 examples/index_files.py DIRECTORY [QUERY] [--store PATH]
    PYTHONPATH=build/python python3 examples/index_files.py /usr/share/doc gpl-2

Every file that reads as UTF-8 and is below 1 MiB becomes a document: its
path below DIRECTORY is the id, its first line the title, and its metadata
holds the top folder, the size and the number of lines. QUERY (default
"license") is searched. The store goes into a temporary directory, removed
at the end, unless --store names one (which should be empty or missing).
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time
from typing import Dict, Iterator, List, Optional, Tuple, Union

from brindlex import Brindlex, TransientStateError

MAX_FILE_BYTES = 1 << 20
BATCH = 500
Metadata = Dict[str, Union[str, int]]
Document = Tuple[str, str, str, Metadata]


def text_files(root: pathlib.Path) -> Iterator[Document]:
    """(id, content, title, metadata) of each text file below root."""
    for folder, dirs, names in os.walk(root):
        dirs.sort()
        for name in sorted(names):
            path = pathlib.Path(folder, name)
            try:
                if not path.is_file() or path.stat().st_size > MAX_FILE_BYTES:
                    continue
                content = path.read_text(encoding="utf-8")
            except (OSError, UnicodeDecodeError):
                continue
            relative = path.relative_to(root)
            title = next((line.strip() for line in content.splitlines() if line.strip()), "")[:100]
            metadata: Metadata = {"top": relative.parts[0], "bytes": len(content.encode()),
                                  "lines": content.count("\n")}
            yield relative.as_posix(), content, title, metadata


def index(store: Brindlex, root: pathlib.Path) -> int:
    """add_batch in batches: one call and one log commit per batch."""
    started, total = time.perf_counter(), 0
    batch: List[Document] = []
    for document in text_files(root):
        batch.append(document)
        if len(batch) == BATCH:
            total += add(store, batch)
    total += add(store, batch)
    print(f"indexed {total} files in {time.perf_counter() - started:.2f} s; the store holds {store.count()}")
    return total


def add(store: Brindlex, batch: List[Document]) -> int:
    store.add_batch([d[0] for d in batch], [d[1] for d in batch], titles=[d[2] or None for d in batch],
                    metadatas=[json.dumps(d[3]) for d in batch])
    added = len(batch)
    batch.clear()
    return added


def show(call: str, hits: List[Tuple[str, float, str, str, Optional[str], Optional[str]]]) -> None:
    print(f"\n>>> store.{call}")
    for id_, score, title, metadata, _content, highlight in hits:
        print(f"  {score:8.4f}  {id_}  {json.loads(metadata)['top']!r}  {title[:50]!r}")
        if highlight is not None:  # HTML: matches in <em>, the text escaped
            print(f"            {' '.join(highlight.split())[:160]}")


def searches(store: Brindlex, query: str) -> List[str]:
    """The three searches, one with a filter; returns the BM25 ranking's ids."""
    best = store.search_bm25(query, limit=5, highlight=True, highlight_window=12)
    show(f"search_bm25({query!r}, limit=5, highlight=True, highlight_window=12)", best)
    if best:
        # A filter is the text of a JSON object: json.dumps of a dict.
        top = json.loads(best[0][3])["top"]
        flt = json.dumps({"top": top, "lines": {"$gte": 5}})
        show(f"search_bm25({query!r}, filter={flt!r})", store.search_bm25(query, filter=flt, limit=3))
    language = f"title:({query})^2 OR ({query})"
    show(f"search_query({language!r}, default_operator='and', limit=3)",
         store.search_query(language, default_operator="and", limit=3))
    show(f"search({query!r}, fuzzy_dist=1, match_any=True, limit=3)",
         store.search(query, fuzzy_dist=1, match_any=True, limit=3))
    return [hit[0] for hit in store.search_bm25(query, limit=1_000_000)]


def pages(store: Brindlex, query: str, ranking: List[str], size: int = 20) -> None:
    """Page by page through the BM25 ranking, until a page comes back empty."""
    seen: List[str] = []
    page = 0
    while hits := store.search_bm25(query, page=page, page_size=size):
        seen += [hit[0] for hit in hits]
        page += 1
    assert seen == ranking, "the pages do not add up to the ranking"
    print(f"\n{len(ranking)} hits for {query!r} in {page} pages of up to {size}")


def delete_and_replace(store: Brindlex, query: str, ranking: List[str]) -> Tuple[str, str]:
    """Deletes the best hit for the query; replaces the next document (an
    add of a stored id keeps the old document, so delete it first). Returns
    the replaced id and its new body."""
    if ranking:
        store.delete(ranking[0])
        assert store.get_content(ranking[0]) is None
        assert ranking[0] not in [hit[0] for hit in store.search_bm25(query, limit=len(ranking))]
        print(f"\ndeleted {ranking[0]!r}; deleted by filter, files under 100 bytes: "
              f"{store.delete_by_filter(json.dumps({'bytes': {'$lt': 100}}))}")
    kept = [id_ for id_ in ranking[1:] if store.get_content(id_) is not None]
    replaced = kept[0] if kept else store.retrieve_items("{}")[0][0]
    content = "a replaced document about quokkas"
    store.add(replaced, content)
    assert store.get_content(replaced) != content, "add of a stored id keeps the old document"
    store.delete(replaced)
    store.add(replaced, content, title="replaced", metadata=json.dumps({"top": "replaced"}))
    assert [hit[0] for hit in store.search_bm25("quokkas")] == [replaced]
    print(f"replaced {replaced!r}; the store holds {store.count()}")
    return replaced, content


def open_follower(path: str) -> Brindlex:
    """A read-only handle; its open retries while a checkpoint is being
    published."""
    while True:
        try:
            return Brindlex(path, open_readonly_wal=True)
        except TransientStateError:
            time.sleep(0.01)


def follow(path: str, ids: List[str]) -> None:
    """The second process: waits for each id to appear. refresh_readonly()
    brings in what the writer logged; once the writer has checkpointed it
    returns False, and the handle is opened again."""
    follower = open_follower(path)
    print("following", flush=True)
    deadline = time.monotonic() + 60
    for id_ in ids:
        how = "by refresh_readonly()"
        while follower.get_content(id_) is None:
            if time.monotonic() > deadline:
                raise SystemExit(f"the follower never saw {id_!r}")
            time.sleep(0.01)
            if not follower.refresh_readonly():
                follower.close()
                follower = open_follower(path)
                how = "after a reopen"
        print(f"saw {id_!r} {how}; it holds {follower.count()}", flush=True)
    follower.close()


def followed(store: Brindlex, path: str) -> None:
    """Starts a follower, writes a document, checkpoints, writes another,
    and shows what the follower saw."""
    child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--follow", path, "note-1", "note-2"],
                             stdout=subprocess.PIPE, text=True)
    assert child.stdout is not None
    print()
    lines = iter(child.stdout.readline, "")
    try:
        assert next(lines) == "following\n"
        store.add("note-1", "written while a second process follows")
        print("follower:", next(lines).strip())
        store.persist()  # a checkpoint: the follower must reopen
        store.add("note-2", "written after the checkpoint")
        print("follower:", next(lines).strip())
    finally:
        if child.wait(timeout=60) != 0:
            raise SystemExit("the follower failed")


def tour(root: pathlib.Path, query: str, path: str) -> None:
    # The with block closes the store at its end (it commits nothing: every
    # write is in the log when it returns).
    with Brindlex(path) as store:
        if index(store, root) == 0:
            raise SystemExit(f"no text files below {root}")
        ranking = searches(store, query)
        pages(store, query, ranking)
        replaced, content = delete_and_replace(store, query, ranking)
        count = store.count()
    with Brindlex(path) as store:
        assert store.count() == count and store.get_content(replaced) == content
        print(f"reopened: {store.count()} documents, the replacement kept")
        followed(store, path)
        print(f"\nvacuum() compacted: {store.vacuum()}; verify_integrity()['ok']: {store.verify_integrity()['ok']}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0] if __doc__ else None)
    parser.add_argument("directory", nargs="?")
    parser.add_argument("query", nargs="?", default="license")
    parser.add_argument("--store", help="the store's directory (default: a temporary one)")
    parser.add_argument("--follow", nargs="+", metavar=("STORE", "ID"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.follow:
        follow(args.follow[0], args.follow[1:])
    elif args.directory is None:
        parser.error("DIRECTORY is required")
    elif args.store:
        tour(pathlib.Path(args.directory), args.query, args.store)
    else:
        with tempfile.TemporaryDirectory() as scratch:
            tour(pathlib.Path(args.directory), args.query, os.path.join(scratch, "store"))


if __name__ == "__main__":
    main()
