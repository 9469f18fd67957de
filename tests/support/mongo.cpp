/*
 * Gives tests direct access to MongoDB over a libmongoc client of their own. Queries and single
 * inserts run through findOn and insertOn, which work on whatever collection they are given: Find
 * and Insert pass the handle kept for queues.tasks, while FindIn and InsertIn open one for the
 * call. Fail points are built as configureFailPoint documents and sent by AdminCommand. Failures
 * leave the driver's message in the optional error string, which only the query path clears on
 * success.
 */
#include "support/mongo.h"

#include <cstdio>
#include <cstdlib>

namespace leaseq::test {
namespace {

void setError(std::string* out, const bson_error_t& e) {
  if (out != nullptr) *out = e.message;
}

// Documents read before a cursor failure are still returned, so a non-empty result doesn't prove
// success; `error` does.
std::vector<leaseq::BsonPtr> findOn(mongoc_collection_t* coll, const bson_t& filter,
                                    std::string* error) {
  std::vector<leaseq::BsonPtr> out;
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, &filter, nullptr, nullptr);
  // The cursor owns `doc` and may reuse it on the next step, so each document is copied out.
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor, &doc)) out.push_back(leaseq::BsonCopy(doc));
  bson_error_t e;
  // mongoc_cursor_next returns false both at the end and on a failure; only this check tells them
  // apart.
  if (mongoc_cursor_error(cursor, &e)) {
    setError(error, e);
  } else if (error != nullptr) {
    error->clear();
  }
  mongoc_cursor_destroy(cursor);
  return out;
}

bool insertOn(mongoc_collection_t* coll, const bson_t& doc, std::string* error) {
  bson_error_t e;
  // Turns off the driver's own document checks, so the server gets documents the driver would
  // otherwise reject.
  leaseq::BsonPtr opts = Bson(R"({"validate": false})");
  if (!mongoc_collection_insert_one(coll, &doc, opts.get(), nullptr, &e)) {
    setError(error, e);
    return false;
  }
  return true;
}

}  // namespace

// Repeated keys are listed as often as they occur; a document the iterator can't open gives an
// empty list.
std::vector<std::string> Keys(const bson_t& doc) {
  std::vector<std::string> keys;
  bson_iter_t it;
  if (bson_iter_init(&it, &doc)) {
    while (bson_iter_next(&it)) keys.emplace_back(bson_iter_key(&it));
  }
  return keys;
}

TestClient::TestClient(const MemdbInstance& db) {
  mongoc_init();
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(db.Uri().c_str(), &error);
  if (uri == nullptr) {
    std::fprintf(stderr, "test client uri: %s\n", error.message);
    std::abort();
  }
  // This doesn't connect yet: an unreachable server shows up as the error of the first operation.
  // The client keeps its own copy of the URI.
  client_ = mongoc_client_new_from_uri(uri);
  mongoc_uri_destroy(uri);
  mongoc_client_set_error_api(client_, MONGOC_ERROR_API_VERSION_2);
  tasks_ = mongoc_client_get_collection(client_, "queues", "tasks");
}

TestClient::~TestClient() {
  // The collection handle refers to the client, so it goes first.
  mongoc_collection_destroy(tasks_);
  mongoc_client_destroy(client_);
}

std::vector<leaseq::BsonPtr> TestClient::Find(const bson_t& filter, std::string* error) {
  return findOn(tasks_, filter, error);
}

std::vector<leaseq::BsonPtr> TestClient::FindQueue(std::string_view queue, std::string* error) {
  leaseq::BsonPtr filter = leaseq::NewBson();
  // A string_view need not end in a zero byte, hence the explicit length; -1 has the driver
  // measure the key.
  bson_append_utf8(filter.get(), "queue", -1, queue.data(), static_cast<int>(queue.size()));
  return Find(*filter, error);
}

bool TestClient::Insert(const bson_t& doc, std::string* error) {
  return insertOn(tasks_, doc, error);
}

std::vector<leaseq::BsonPtr> TestClient::FindIn(const char* collection, const bson_t& filter,
                                                std::string* error) {
  mongoc_collection_t* coll = mongoc_client_get_collection(client_, "queues", collection);
  std::vector<leaseq::BsonPtr> out = findOn(coll, filter, error);
  mongoc_collection_destroy(coll);
  return out;
}

bool TestClient::InsertIn(const char* collection, const bson_t& doc, std::string* error) {
  mongoc_collection_t* coll = mongoc_client_get_collection(client_, "queues", collection);
  bool ok = insertOn(coll, doc, error);
  mongoc_collection_destroy(coll);
  return ok;
}

bool TestClient::InsertMany(const std::vector<leaseq::BsonPtr>& docs, std::string* error) {
  // bson_t's alignment attribute is lost in a template argument; only pointers are held.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
  std::vector<const bson_t*> ptrs;
#pragma GCC diagnostic pop
  // Only borrows the documents, so `docs` must stay unchanged until the insert returns.
  for (const auto& d : docs) ptrs.push_back(d.get());
  bson_error_t e;
  leaseq::BsonPtr opts = Bson(R"({"validate": false})");
  if (!mongoc_collection_insert_many(tasks_, ptrs.data(), ptrs.size(), opts.get(), nullptr, &e)) {
    // Inserts are ordered by default: those before the failing document stay stored, those after
    // it aren't tried.
    setError(error, e);
    return false;
  }
  return true;
}

bool TestClient::Command(const char* db, const bson_t& cmd, leaseq::BsonPtr* reply,
                         std::string* error) {
  bson_error_t e;
  bson_t r;
  bool ok = mongoc_client_command_simple(client_, db, &cmd, nullptr, &r, &e);
  if (reply != nullptr) *reply = leaseq::BsonCopy(&r);
  // The driver initialises the reply on failure too, so it is copied and destroyed on both paths.
  bson_destroy(&r);
  if (!ok) setError(error, e);
  return ok;
}

bool TestClient::AdminCommand(const bson_t& cmd, std::string* error) {
  bson_error_t e;
  bson_t reply;
  bool ok = mongoc_client_command_simple(client_, "admin", &cmd, nullptr, &reply, &e);
  bson_destroy(&reply);
  if (!ok) setError(error, e);
  return ok;
}

// FailCommand("find", 91, 2) sends mode {"times": 2} and data {"failCommands": ["find"],
// "errorCode": 91}.
bool TestClient::FailCommand(std::string_view command, int error_code, int times,
                             std::string* error) {
  leaseq::BsonPtr cmd = leaseq::NewBson();
  BSON_APPEND_UTF8(cmd.get(), "configureFailPoint", "failCommand");
  // These are written in place inside their parent's buffer, so each must be ended before its
  // parent is appended to again: `names` before `data`, `data` before `cmd`.
  bson_t mode, data, names;
  BSON_APPEND_DOCUMENT_BEGIN(cmd.get(), "mode", &mode);
  BSON_APPEND_INT32(&mode, "times", times);
  bson_append_document_end(cmd.get(), &mode);
  BSON_APPEND_DOCUMENT_BEGIN(cmd.get(), "data", &data);
  BSON_APPEND_ARRAY_BEGIN(&data, "failCommands", &names);
  bson_append_utf8(&names, "0", -1, command.data(), static_cast<int>(command.size()));
  bson_append_array_end(&data, &names);
  BSON_APPEND_INT32(&data, "errorCode", error_code);
  bson_append_document_end(cmd.get(), &data);
  return AdminCommand(*cmd, error);
}

// Without an errorCode the command is only delayed and then runs normally.
bool TestClient::HoldCommand(std::string_view command, int ms, std::string* error) {
  leaseq::BsonPtr cmd = leaseq::NewBson();
  BSON_APPEND_UTF8(cmd.get(), "configureFailPoint", "failCommand");
  bson_t mode, data, names;
  BSON_APPEND_DOCUMENT_BEGIN(cmd.get(), "mode", &mode);
  BSON_APPEND_INT32(&mode, "times", 1);
  bson_append_document_end(cmd.get(), &mode);
  BSON_APPEND_DOCUMENT_BEGIN(cmd.get(), "data", &data);
  BSON_APPEND_ARRAY_BEGIN(&data, "failCommands", &names);
  bson_append_utf8(&names, "0", -1, command.data(), static_cast<int>(command.size()));
  bson_append_array_end(&data, &names);
  BSON_APPEND_BOOL(&data, "blockConnection", true);
  BSON_APPEND_INT32(&data, "blockTimeMS", ms);
  bson_append_document_end(cmd.get(), &data);
  return AdminCommand(*cmd, error);
}

bool TestClient::FailPointOff(std::string* error) {
  // The temporary document lives until the full expression ends, so it outlasts the call.
  return AdminCommand(*Bson(R"({"configureFailPoint": "failCommand", "mode": "off"})"), error);
}

}  // namespace leaseq::test
