"""The example examples/index_files.py runs to its end over a folder whose
files the test wrote, so the counts it prints are known: the text files it
indexes (not the binary, the non-UTF-8 or the oversized one), the hits of
its query and their pages, the small files its filtered delete removes, and
a follower that sees one write by a refresh and the next, after the
checkpoint, by reopening."""

import pathlib
import re
import subprocess
import sys

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "index_files.py"


def test_the_example_walks_every_step_over_a_folder_of_text_files(tmp_path):
    root = tmp_path / "docs"
    licences = {0: "GPL-2+", 1: "GPL-3", 2: "BSD-3-clause"}
    for i in range(130):
        folder = root / f"pkg{i % 7}"
        folder.mkdir(parents=True, exist_ok=True)
        body = f"Package number {i}\nLicense: {licences[i % 3]}\n" + "Some words of the copyright text.\n" * 3
        (folder / f"copyright{i}").write_text(body)
    (root / "pkg0" / "short1").write_text("a brief note\n")
    (root / "pkg1" / "short2").write_text("a small note\n")
    (root / "pkg2" / "binary.gz").write_bytes(b"\x1f\x8b\x08\x00\xff\xfe")
    (root / "pkg3" / "latin1").write_bytes("caf\xe9 GPL-2".encode("latin-1"))
    (root / "pkg4" / "large").write_text("gpl-2 " * 200_000)
    hits = sum(1 for i in range(130) if i % 3 == 0)

    done = subprocess.run([sys.executable, str(EXAMPLE), str(root), "gpl-2"], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    out = done.stdout
    assert re.search(r"^indexed 132 files in \d+\.\d\d s; the store holds 132$", out, re.M), out
    assert f"\n{hits} hits for 'gpl-2' in 3 pages of up to 20\n" in out
    assert "deleted by filter, files under 100 bytes: 2\n" in out
    assert "the store holds 129\nreopened: 129 documents, the replacement kept\n" in out
    assert "follower: saw 'note-1' by refresh_readonly(); it holds 130\n" in out
    assert "follower: saw 'note-2' after a reopen; it holds 131\n" in out
    assert "vacuum() compacted: True; verify_integrity()['ok']: True" in out
    # The filtered search keeps to the top folder of the best hit.
    filtered = out.split(">>> store.search_bm25('gpl-2', filter='")[1].split("\n>>>")[0]
    top = re.match(r'\{"top": "(pkg\d)"', filtered).group(1)
    assert re.findall(r"'(pkg\d)'", filtered) and set(re.findall(r"'(pkg\d)'", filtered)) == {top}
