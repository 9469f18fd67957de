#pragma once

namespace leaseq {

// Reads the settings, writes the start-up line (the connection string with the password
// masked) to standard error, opens the client pool and sets `Database`.
//
//   MONGO_PASSWORD       password of the user "mongo"; when unset or empty, the content
//                        of the file named by MONGO_PASSWORD_FILE (default
//                        /etc/leaseq/mongo-password) without its trailing newline
//   MONGO_HOST           server host, default "localhost"; the port is always 27017
//
// Contacts no server. Does not return when the settings cannot make a client (no
// password, a connection string the client rejects, a password SASLprep refuses):
// writes one fatal line to standard error and exits with status 2.
void Connect();

}  // namespace leaseq
