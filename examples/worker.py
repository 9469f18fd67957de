#!/usr/bin/env python3
"""A leaseq worker in Python (standard library only): takes the tasks of one queue and runs
a command for each, with the take's answer on its standard input. Exit status 0 finishes the
task; any other leaves it to come back once its lease runs out.

    examples/worker.py QUEUE COMMAND [ARG...]

LEASEQ_URL names the service (http://localhost:1239), LEASEQ_TOKEN a bearer token. Runs
until it is stopped; a service that restarts or fails is waited for, never fatal.
"""
import json
import os
import subprocess
import sys
import time
import urllib.error
import urllib.request

BASE = os.environ.get("LEASEQ_URL", "http://localhost:1239").rstrip("/")
TOKEN = os.environ.get("LEASEQ_TOKEN", "")
FINISH_RETRY_SECONDS = 60


def log(line):
    print("worker: " + line, file=sys.stderr, flush=True)


def call(path, headers, body=b""):
    headers = dict(headers)
    if TOKEN:
        headers["Authorization"] = "Bearer " + TOKEN
    req = urllib.request.Request(BASE + path, data=body, headers=headers, method="POST")
    with urllib.request.urlopen(req, timeout=90) as resp:  # longer than the take's wait
        return resp.read()


def take(queue):
    """The next task of the queue, waiting for one however long it takes."""
    while True:
        try:
            task = json.loads(call("/api/v1/take", {"queue": queue, "wait": "30"}))["task"]
        except (OSError, ValueError) as e:  # a 500, a restart, no service: try again soon
            log(f"take failed ({e}); trying again in 1 s")
            time.sleep(1)
            continue
        if task is not None:  # else nothing came within 30 s
            return task


def finish(task):
    """Finishes the task while this lease holds. The attempt fences it: sent again after
    a lost answer, it cannot delete the task under a later lease, so it is retried."""
    body = json.dumps({"id": task["id"], "attempt": task["attempt"]}).encode()
    deadline = time.monotonic() + FINISH_RETRY_SECONDS
    pause = 0.5
    while True:
        try:
            call("/api/v1/finish", {}, body)
            return
        except urllib.error.HTTPError as e:
            if e.code == 409:
                log(f"task {task['id']}: the lease ran out and another worker holds it")
                return
            if e.code < 500:
                log(f"task {task['id']}: finish refused ({e.code})")
                return
            failure = f"answered {e.code}"
        except OSError as e:  # the service restarts, or is gone for now
            failure = str(e)
        if time.monotonic() >= deadline:
            log(f"task {task['id']}: finish failed ({failure}); the task comes back")
            return
        log(f"task {task['id']}: finish failed ({failure}); trying again")
        time.sleep(pause)
        pause = min(pause * 2, 5)


def main():
    if len(sys.argv) < 3 or sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        sys.exit(0 if len(sys.argv) > 1 and sys.argv[1] in ("-h", "--help") else 1)
    queue, command = sys.argv[1], sys.argv[2:]
    while True:
        task = take(queue)
        done = subprocess.run(command, input=json.dumps({"task": task}).encode())
        if done.returncode == 0:
            finish(task)
        # else the lease runs out and the task is handed out again


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
