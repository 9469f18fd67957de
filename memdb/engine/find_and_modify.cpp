// findAndModify: select one document and update or remove it in one step.
#include <chrono>
#include <cstring>

#include "memdb/engine/engine_impl.h"
#include "memdb/engine/selection.h"
#include "memdb/engine/sort.h"
#include "memdb/engine/update.h"
#include "memdb/engine/value.h"

namespace memdb {

namespace {

// Named once so that the messages of ParseArgs and its helpers agree on the spelling.
constexpr std::string_view kCmd = "findAndModify";

struct FindAndModifyArgs {
  std::string ns;
  View query, sort, fields, update;
  // Set by the presence of the field, not by its contents, so that an empty update {} still counts
  // as given.
  bool have_update = false;
  bool pipeline = false;
  bool remove = false;
  bool return_new = false;
  bool upsert = false;
};

Status ParseArgs(std::string_view db, const bson_t& cmd, FindAndModifyArgs* a) {
  // Answers true for a field it handles, even when the value is refused; the refusal travels in
  // `s`. False hands an unknown name back to ParseCommand.
  auto field = [&](std::string_view k, const bson_iter_t& it, Status& s) {
    if (k == "query" || k == "sort" || k == "fields") {
      if (!BSON_ITER_HOLDS_DOCUMENT(&it)) {
        s = WrongType(kCmd, k, it, "object");
        return true;
      }
      (k == "query" ? a->query : k == "sort" ? a->sort : a->fields) = View(it);
    } else if (k == "update") {
      if (!BSON_ITER_HOLDS_DOCUMENT(&it) && !BSON_ITER_HOLDS_ARRAY(&it)) {
        s = Status::Database(code::kFailedToParse,
                             "Update argument must be either an object or an array");
        return true;
      }
      a->update = View(it);
      // The shape alone picks the parser in Prepare: [{$set: {a: 1}}] goes to ParsePipeline,
      // {$set: {a: 1}} to Parse.
      a->pipeline = BSON_ITER_HOLDS_ARRAY(&it);
      a->have_update = true;
    } else if (k == "remove") {
      s = ParseBool(kCmd, k, it, &a->remove);
    } else if (k == "new") {
      s = ParseBool(kCmd, k, it, &a->return_new);
    } else if (k == "upsert") {
      s = ParseBool(kCmd, k, it, &a->upsert);
    } else if (k == "bypassDocumentValidation") {
      bool ignored;  // memdb has no document validation to bypass
      s = ParseBool(kCmd, k, it, &ignored);
    } else if (k == "arrayFilters" || k == "collation" || k == "hint" || k == "let") {
      // Refused rather than ignored: without its arrayFilters or collation the command could
      // change other elements or documents than the caller meant.
      s = Unsupported(kCmd, k);
    } else {
      return false;
    }
    return true;
  };
  Status s = ParseCommand(kCmd, db, cmd, &a->ns, field);
  if (!s.ok()) return s;
  // Rules between fields wait until the whole command is read, since the fields may come in any
  // order.
  if (!a->remove && !a->have_update) {
    return Status::Database(code::kFailedToParse,
                            "Either an update or remove=true must be specified");
  }
  if (a->remove) {
    if (a->have_update) {
      return Status::Database(code::kFailedToParse,
                              "Cannot specify both an update and remove=true");
    }
    if (a->upsert) {
      return Status::Database(code::kFailedToParse,
                              "Cannot specify both upsert=true and remove=true ");
    }
    if (a->return_new) {
      return Status::Database(
          code::kFailedToParse,
          "Cannot specify both new=true and remove=true; 'remove' always returns the "
          "deleted document");
    }
  }
  return {};
}

// {lastErrorObject: {n, updatedExisting?, upserted?}, value, ok: 1.0}
leaseq::BsonPtr Reply(bool remove, bool found, const bson_value_t* upserted_id, const bson_t* value,
                      const Projection& projection) {
  leaseq::BsonPtr reply = leaseq::NewBson();
  bson_t last;
  bson_append_document_begin(reply.get(), "lastErrorObject", -1, &last);
  // An upsert counts as one document although none was found: the reply then has n: 1 with
  // updatedExisting: false. With no match and no upsert, n is 0.
  BSON_APPEND_INT32(&last, "n", found || upserted_id ? 1 : 0);
  if (!remove) BSON_APPEND_BOOL(&last, "updatedExisting", found);
  if (upserted_id) bson_append_value(&last, "upserted", -1, upserted_id);
  bson_append_document_end(reply.get(), &last);
  // Null when nothing matched, and also after an upsert that did not ask for the new document.
  if (!value) {
    BSON_APPEND_NULL(reply.get(), "value");
  } else if (projection.empty()) {
    BSON_APPEND_DOCUMENT(reply.get(), "value", value);
  } else {
    // The projected document is a temporary; it lives to the end of this statement, by which time
    // its bytes have been copied into the reply.
    BSON_APPEND_DOCUMENT(reply.get(), "value", projection.Project(*value).get());
  }
  BSON_APPEND_DOUBLE(reply.get(), "ok", 1.0);
  return reply;
}

// Stricter than comparing values: a field going from int 1 to double 1.0 counts as a change and
// gets stored. The lengths are compared first, so memcmp stays inside both buffers.
bool SameBytes(const bson_t& a, const bson_t& b) {
  return a.len == b.len && std::memcmp(bson_get_data(&a), bson_get_data(&b), a.len) == 0;
}

// A findAndModify command, checked, with its parts parsed.
struct FindAndModify {
  FindAndModifyArgs args;
  Matcher query;
  SortOrder order;
  Projection projection;
  memdb::Update update;
};

// The first failure stops the parsing after it and is what the caller gets. All of this happens
// before the write section, so a malformed command never reaches the collection. The clock is read
// once, giving the query and an update pipeline the same instant.
Status Prepare(std::string_view db, const bson_t& cmd, FindAndModify* f) {
  Status s = ParseArgs(db, cmd, &f->args);
  const FindAndModifyArgs& a = f->args;
  const int64_t now_ms = NowMs();
  if (s.ok()) s = Matcher::Parse(*a.query, now_ms, &f->query);
  if (s.ok()) s = SortOrder::Parse(*a.sort, &f->order);
  if (s.ok()) s = Projection::Parse(*a.fields, &f->projection);
  if (s.ok() && a.have_update) {
    s = a.pipeline ? Update::ParsePipeline(*a.update, now_ms, &f->update)
                   : Update::Parse(*a.update, &f->update);
  }
  return s;
}

}  // namespace

leaseq::BsonPtr Engine::Impl::RunFindAndModify(std::string_view db, const bson_t& cmd, uint64_t) {
  FindAndModify f;
  Status s = Prepare(db, cmd, &f);
  if (!s.ok()) return StatusReply(s);
  const FindAndModifyArgs& a = f.args;
  const Matcher& query = f.query;
  const SortOrder& order = f.order;
  const Projection& projection = f.projection;
  const memdb::Update& update = f.update;

  // The selection and the change are one write section; the reply is built after.
  struct Outcome {
    Status status;
    bool found = false;
    Doc value;                    // the document to answer with, if any
    leaseq::BsonPtr upserted_id;  // {_id: ...} of an upserted document
  };
  // `coll` may be null here when there is nothing to select from. The insert at the end uses it
  // unchecked, so Write must hand over a collection whenever a.upsert is set.
  Outcome out = catalog.Write(a.ns, a.upsert, [&](Collection* coll) {
    Outcome o;
    if (coll) {
      Plan plan;
      ScanCounts counts;
      Selected selected = SelectFirst(*coll, query, order, &plan, &counts);
      stats.Count(plan, counts);
      // A failure while matching is kept in the matcher, not returned by SelectFirst, so it has to
      // be looked at before the selection is believed, even one that found nothing.
      if (!query.status().ok()) {
        o.status = query.status();
        return o;
      }
      // `selected.doc` keeps the document alive after Erase takes it out of the collection, which
      // lets the reply show it.
      if (selected.doc && a.remove) {
        freed.Add(coll->Erase(selected.seq));
        Add(stats.deleted, 1);
        o.found = true;
        o.value = std::move(selected.doc);
        return o;
      }
      if (selected.doc) {
        leaseq::BsonPtr result;
        // The new version is built and validated beside the stored one; a failure in either step
        // returns with the collection untouched.
        o.status = update.Apply(*selected.doc, false, &result);
        if (o.status.ok()) o.status = ValidateStored(*result, true);
        if (!o.status.ok()) return o;
        Doc before = selected.doc;
        Doc after = before;
        // An update that changes nothing, such as $set of the value already there, skips the index
        // work and the updated count but still reports the document as found.
        if (!SameBytes(*result, *before)) {
          o.status = coll->Replace(selected.seq, std::move(result), a.ns);
          if (!o.status.ok()) return o;  // an index refuses it
          // `result` was moved into the collection, so the new version is read back by its
          // sequence number.
          after = *coll->Get(selected.seq);
          Add(stats.updated, 1);
        }
        o.found = true;
        o.value = a.return_new ? after : before;
        return o;
      }
    }
    // Reached with no collection or no match. A remove ends here with found still false, which is
    // a success and not an error.
    if (a.remove || !a.upsert) return o;
    leaseq::BsonPtr stored;
    o.status = UpsertDocument(query, update, &stored);
    if (!o.status.ok()) return o;
    // The id and the copy for the reply are both taken before Insert, because `stored` is moved
    // away by it.
    leaseq::BsonPtr id = IdDocument(IdOf(*stored));
    Doc inserted = MakeDoc(leaseq::BsonCopy(stored.get()));
    o.status = coll->Insert(std::move(stored), a.ns);
    o.upserted_id = std::move(id);
    if (!o.status.ok()) return o;
    Add(stats.inserted, 1);
    if (a.return_new) o.value = std::move(inserted);
    return o;
  });
  if (!out.status.ok()) return StatusReply(out.status);
  bson_value_t upserted_id;
  // Filled only after an upsert; otherwise Reply gets a null pointer and leaves `upserted` out.
  if (out.upserted_id) upserted_id = IdOf(*out.upserted_id);
  return Reply(a.remove, out.found, out.upserted_id ? &upserted_id : nullptr, out.value.get(),
               projection);
}

}  // namespace memdb
