"""Score the Parquet files that land in a folder as one stream, and survive being killed at any point.

A producer drops files into INBOX by atomic rename (written elsewhere on the same file system, then
renamed in), named so that they sort in the order they are to be scored. This loop takes them in name
order, one at a time:

1. consume: read the next file after the last one done;
2. combine: its rows, in the file's row order, through one call of one ``opix.Stream``, which carries
   every flow on from the files before;
3. write: the file's rows with their "probability" and "label" to OUTBOX under the file's name
   (a temporary file, fsync, rename);
4. checkpoint: the name of the file just done (the consumer's offset) and the stream's state, in one
   file: a temporary file, fsync, rename over the old checkpoint, fsync of its folder.

Killed anywhere, a restart reads the checkpoint and carries on with the file after the one it names. A
file whose results were written but not yet checkpointed is scored again from the same state, which
gives the same results, and they replace the first ones: no row is lost or written twice. The models,
their trust and the settings are those of the stream that wrote the checkpoint.

    python3 examples/stream_folder.py INBOX OUTBOX --checkpoint FILE [--models forest,svm,bayes]
        [--trust 0.92,0.85,0.60] [--flow flow] [--follow SECONDS]

Without ``--follow`` it stops when no file is left; with it, it looks for new files every SECONDS.
Needs pandas and PyArrow.
"""

import argparse
import json
import os
import pathlib
import time

import pandas as pd

import opix


def write_atomically(path, write):
    """``write(file)`` into a temporary file beside ``path``, made durable, then renamed over ``path``:
    a reader (or a restart) sees the old file or the new one, never a part of one."""
    temporary = path.with_name(f".{path.name}.tmp")
    with open(temporary, "wb") as file:
        write(file)
        file.flush()
        os.fsync(file.fileno())
    os.replace(temporary, path)
    folder = os.open(path.parent, os.O_RDONLY)
    try:
        os.fsync(folder)  # the rename itself survives a crash of the machine
    finally:
        os.close(folder)


def load(checkpoint, models, trust):
    """The stream and the name of the last file done, from the checkpoint if there is one."""
    if not checkpoint.exists():
        return opix.Stream(trust, names=models), ""
    header, state = checkpoint.read_bytes().split(b"\n", 1)
    return opix.Stream.restore(state), json.loads(header)["done"]


def save(checkpoint, stream, done):
    header = json.dumps({"done": done}).encode() + b"\n"
    write_atomically(checkpoint, lambda file: file.write(header + stream.checkpoint()))


def consume(inbox, outbox, checkpoint, stream, done, models, flow):
    """Scores every file in ``inbox`` after ``done``, the last one done; returns the last one done now."""
    for path in sorted(inbox.glob("*.parquet")):
        if path.name <= done:
            continue
        batch = pd.read_parquet(path)
        proba = stream.combine(batch[models], flow_ids=batch[flow].to_numpy())
        scored = batch.assign(probability=proba, label=(proba >= 0.5).astype("uint8"))
        write_atomically(outbox / path.name, scored.to_parquet)
        save(checkpoint, stream, path.name)
        done = path.name
    return done


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("inbox", type=pathlib.Path)
    parser.add_argument("outbox", type=pathlib.Path)
    parser.add_argument("--checkpoint", type=pathlib.Path, required=True)
    parser.add_argument("--models", default="forest,svm,bayes", help="the model columns, comma-separated")
    parser.add_argument("--trust", default="0.92,0.85,0.60", help="each model's MCC, comma-separated")
    parser.add_argument("--flow", default="flow", help="the column of flow ids")
    parser.add_argument("--follow", type=float, metavar="SECONDS", help="keep looking for new files")
    arguments = parser.parse_args()
    models = arguments.models.split(",")
    trust = [float(value) for value in arguments.trust.split(",")]
    arguments.outbox.mkdir(parents=True, exist_ok=True)
    stream, done = load(arguments.checkpoint, models, trust)
    while True:
        done = consume(arguments.inbox, arguments.outbox, arguments.checkpoint, stream, done, models, arguments.flow)
        print(f"done up to {done or 'nothing'}", flush=True)
        if arguments.follow is None:
            return
        time.sleep(arguments.follow)


if __name__ == "__main__":
    main()
