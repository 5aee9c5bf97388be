#!/usr/bin/env python3
# The app's database file as another process sees it: set-up scripts, reads, and a lock held
# from outside the app.
#   sqlite_file.py script FILE      runs the SQL script read from standard input
#   sqlite_file.py rows FILE QUERY  prints the rows as a JSON array of arrays (blobs as hex)
#   sqlite_file.py hold FILE        holds an exclusive lock, prints "held", ends when stdin closes
import json
import sqlite3
import sys


def connect(path):
    return sqlite3.connect(path, isolation_level=None)


def script(path):
    connection = connect(path)
    connection.executescript(sys.stdin.read())
    connection.close()


def rows(path, query):
    connection = connect(path)
    found = connection.execute(query).fetchall()
    connection.close()
    plain = [[value.hex() if isinstance(value, bytes) else value for value in row] for row in found]
    print(json.dumps(plain))


def hold(path):
    connection = connect(path)
    # Exclusive locking mode keeps the file lock until the connection closes, even in WAL mode,
    # so other processes cannot read either.
    connection.execute("PRAGMA locking_mode = EXCLUSIVE")
    connection.execute("BEGIN EXCLUSIVE")
    connection.execute("SELECT count(*) FROM sqlite_master").fetchone()
    print("held", flush=True)
    sys.stdin.read()
    connection.execute("ROLLBACK")
    connection.close()


if __name__ == "__main__":
    command, path, *rest = sys.argv[1:]
    {"script": script, "rows": rows, "hold": hold}[command](path, *rest)
