#pragma once

#include <cstdint>

#include "app/storage/mongo/client.h"

namespace leaseq {

// Reads the database's settings, writes the start-up line (the connection string with the
// password masked) to standard error and opens the client pool of the database "queues".
//
//   MONGO_URI            a whole connection string, used instead of the two below
//   MONGO_PASSWORD       password of the user "mongo"; when unset or empty, the content
//                        of the file named by MONGO_PASSWORD_FILE (default
//                        /etc/leaseq/mongo-password) without its trailing newline
//   MONGO_HOST           server host, default "localhost"; the port is always 27017
//
// `timeoutMs` (LEASEQ_DB_TIMEOUT_MS, 0 for none) bounds each operation's waits. Contacts
// no server. Does not return when the settings cannot make a client (no password, a
// connection string the client rejects, a password SASLprep refuses, unacknowledged
// writes): writes one fatal line to standard error and exits with status 2.
// `clock` is this process's (tests give one that is off).
DatabaseHandle OpenDatabase(int32_t timeout_ms, Clock clock = SystemNow);

// libmongoc publishes its statistics counters as /dev/shm/mongoc-<pid> when it loads and
// removes the name only at a clean exit. This service ends by being killed, and a name left
// behind makes a later process with the same pid warn on standard error, so the name goes
// at start; the counters stay mapped. (MONGOC_DISABLE_SHM=1 in the environment keeps
// libmongoc from creating it at all.)
void DropDriverCounterName();

}  // namespace leaseq
