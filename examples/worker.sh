#!/usr/bin/env bash
# A leaseq worker in shell (curl and sed): takes the tasks of one queue and runs a command
# for each, with the take's answer on its standard input. Exit status 0 finishes the task;
# any other leaves it to come back once its lease runs out.
#   examples/worker.sh QUEUE COMMAND [ARG...]
# LEASEQ_URL names the service (http://localhost:1239), LEASEQ_TOKEN a bearer token.
# Runs until it is stopped.
set -u
if [[ ${1:-} == --help || ${1:-} == -h ]]; then
  sed -n '2,7s/^# \{0,1\}//p' "$0"
  exit 0
elif [[ $# -lt 2 ]]; then
  echo "usage: $0 QUEUE COMMAND [ARG...] (--help says more)" >&2
  exit 1
fi
queue=$1
shift
base=${LEASEQ_URL:-http://localhost:1239}
auth=()
[[ -n ${LEASEQ_TOKEN:-} ]] && auth=(-H "Authorization: Bearer $LEASEQ_TOKEN")

while :; do
  task=$(curl -sf "${auth[@]}" -X POST -H "queue: $queue" -H 'wait: 30' "$base/api/v1/take") ||
    { sleep 1; continue; }  # a 500, a restart, no service: try again soon
  # The answer begins {"task":{"id":"<24 hex digits>","attempt":N,: the lease token is read
  # there, anchored, and never from the payload after it, which may hold an "id" of its own.
  token=$(printf '%s' "$task" |
    sed -n 's/^{"task":{"id":"\([0-9a-f]\{24\}\)","attempt":\([0-9]\{1,\}\),.*/\1 \2/p')
  [[ -n $token ]] || continue  # {"task":null}: nothing came within 30 s
  id=${token% *}
  attempt=${token#* }
  printf '%s\n' "$task" | "$@" || continue  # failed: the lease runs out, the task comes back
  # With its attempt the finish deletes the task only while this lease holds, so sending it
  # again (curl retries while the service restarts) is harmless.
  curl -sSf "${auth[@]}" -o /dev/null --retry 10 --retry-connrefused --retry-max-time 60 \
    -d "{\"id\":\"$id\",\"attempt\":$attempt}" "$base/api/v1/finish" ||
    echo "worker: finish of $id (attempt $attempt) failed: a 409 means another worker holds it" >&2
done
