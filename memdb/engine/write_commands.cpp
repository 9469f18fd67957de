// insert, update, delete and drop.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "memdb/engine/engine_impl.h"
#include "memdb/engine/update.h"
#include "memdb/engine/value.h"

namespace memdb {

// Wraps an id as { _id: id }. The append copies the value's bytes, so the result stays usable
// after the document the id was read from has been moved or freed; UpdateOne relies on this.
leaseq::BsonPtr IdDocument(const bson_value_t& id) {
  leaseq::BsonPtr doc = leaseq::NewBson();
  bson_append_value(doc.get(), "_id", 3, &id);
  return doc;
}

namespace {

// Leaves the reply untouched when there are no errors, so a client sees "writeErrors" only if a
// statement failed. The errors keep the order in which the callers pushed them, which is ascending
// statement index.
void AppendWriteErrors(bson_t* reply, const std::vector<WriteError>& errors) {
  if (errors.empty()) return;
  bson_t arr;
  // libbson builds the array in place inside `reply`, so nothing else may be appended to `reply`
  // until the matching end call. The same holds for `item` within `arr`.
  bson_append_array_begin(reply, "writeErrors", -1, &arr);
  for (size_t i = 0; i < errors.size(); ++i) {
    const WriteError& e = errors[i];
    // BSON arrays are documents keyed "0", "1", and so on. The key is the position among the
    // errors, while "index" is the position of the statement in the batch; the two differ as soon
    // as one statement succeeds.
    std::string key = std::to_string(i);
    bson_t item;
    bson_append_document_begin(&arr, key.c_str(), -1, &item);
    BSON_APPEND_INT32(&item, "index", e.index);
    BSON_APPEND_INT32(&item, "code", e.status.code());
    // Details are optional and are merged as fields of the error item itself, between "code" and
    // "errmsg", rather than nested under a key of their own.
    if (e.status.details() != nullptr) bson_concat(&item, e.status.details());
    AppendUtf8(&item, "errmsg", e.status.message());
    bson_append_document_end(&arr, &item);
  }
  bson_append_array_end(reply, &arr);
}

}  // namespace

namespace {

// The first "$"-prefixed field name at any depth of a document or array, leaving out a
// DBRef's leading "$ref", "$id" and "$db". Other fields may hold such names; "_id" may not.
std::optional<std::string> DollarPrefixedName(const bson_value_t& container) {
  bson_iter_t it;
  // Arrays are read through v_doc as well: libbson lays out both kinds of value alike, and the
  // recursion below passes either. Data that cannot be iterated yields no name.
  if (!bson_iter_init_from_data(&it, container.value.v_doc.data, container.value.v_doc.data_len)) {
    return std::nullopt;
  }
  // A DBRef opens with "$ref" (a string) and "$id", then an optional "$db" (a string).
  size_t dbref = 0;
  // The look-ahead runs on a copy of the iterator, so the main loop still starts at the first
  // field.
  bson_iter_t probe = it;
  if (bson_iter_next(&probe) && Key(probe) == "$ref" && BSON_ITER_HOLDS_UTF8(&probe)) {
    // A string "$ref" without "$id" right after it is no DBRef, so "$ref" itself is the offending
    // name: { $ref: "c", x: 1 } returns "$ref".
    if (!bson_iter_next(&probe) || Key(probe) != "$id") return "$ref";
    dbref = 2;
    if (bson_iter_next(&probe) && Key(probe) == "$db" && BSON_ITER_HOLDS_UTF8(&probe)) dbref = 3;
  }
  // `dbref` counts the leading fields whose names are exempt. For { $ref: "c", $id: 1, $db: "d",
  // $x: 2 } it is 3, so the first name refused is "$x" at position 3. An "$id" that does not
  // follow "$ref" gets no exemption.
  for (size_t i = 0; bson_iter_next(&it); ++i) {
    std::string_view key = Key(it);
    if (i >= dbref && !key.empty() && key[0] == '$') return std::string(key);
    // Exempt fields are still searched inside: { $ref: "c", $id: { $x: 1 } } returns "$x". The
    // search is depth first, so a nested name is found before a later sibling's.
    if (BSON_ITER_HOLDS_DOCUMENT(&it) || BSON_ITER_HOLDS_ARRAY(&it)) {
      if (std::optional<std::string> inner = DollarPrefixedName(*bson_iter_value(&it))) {
        return inner;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// The checks every stored document passes: size, nesting, the "_id" type and names.
Status ValidateStored(const bson_t& doc, bool updated) {
  // Size comes first, so the walk for nesting depth is never made over an oversized document.
  // `updated` changes only the code and wording of this error; the other checks are the same for
  // inserts and updates.
  if (doc.len > kMaxDocumentSize) {
    if (updated) {
      return Status::Database(
          code::kUpdateTooLarge,
          "Resulting document after update is larger than " + std::to_string(kMaxDocumentSize));
    }
    return Status::Database(
        code::kBSONObjectTooLarge,
        "object to insert too large. size in bytes: " + std::to_string(doc.len) +
            ", max size: " + std::to_string(kMaxDocumentSize));
  }
  // NestingDepth stops counting once it is past the limit, so its result is good for this
  // comparison but is not the real depth of a deeper document.
  if (NestingDepth(bson_get_data(&doc), doc.len, kMaxStoredDepth) > kMaxStoredDepth) {
    return Status::Database(code::kOverflow, "Document exceeds maximum nesting depth of " +
                                                 std::to_string(kMaxStoredDepth));
  }
  bson_value_t id = IdOf(doc);
  switch (id.value_type) {
    case BSON_TYPE_ARRAY:
    case BSON_TYPE_REGEX:
    case BSON_TYPE_UNDEFINED:
      return Status::Database(code::kInvalidIdField, "The '_id' value cannot be of type " +
                                                         std::string(TypeName(id.value_type)));
    case BSON_TYPE_DOCUMENT:
      // Only an embedded document needs the name search, since an array is already refused above
      // and the remaining types hold no field names to check.
      if (std::optional<std::string> name = DollarPrefixedName(id)) {
        return Status::Database(code::kDollarPrefixedFieldName,
                                "_id fields may not contain '$'-prefixed fields: " + *name +
                                    " is not valid for storage.");
      }
      return {};
    default:
      return {};
  }
}

// Whether `doc` is already as it would be stored: "_id" first and only there, and no
// field whose value an append writes anew (a regular expression's options come out
// sorted).
bool StoredAsIs(const bson_t& doc) {
  bson_iter_t it;
  // An empty document also ends here, as there is no first field; WithIdFirst then rebuilds it and
  // generates its "_id".
  if (!bson_iter_init(&it, &doc) || !bson_iter_next(&it) || Key(it) != "_id") return false;
  if (BSON_ITER_HOLDS_REGEX(&it)) return false;
  while (bson_iter_next(&it)) {
    // A second "_id" further on forces the rebuild, which keeps just one. Only top-level fields
    // are looked at.
    if (Key(it) == "_id" || BSON_ITER_HOLDS_REGEX(&it)) return false;
  }
  return true;
}

// The document as it is stored: "_id" first, generated when absent.
leaseq::BsonPtr WithIdFirst(const bson_t& doc) {
  // What clients mostly send, copied whole rather than field by field.
  if (StoredAsIs(doc)) return leaseq::BsonCopy(&doc);
  leaseq::BsonPtr out = leaseq::NewBson();
  bson_value_t id;
  // An "_id" found anywhere at the top level is written first: { a: 1, _id: 5 } becomes { _id: 5,
  // a: 1 }.
  if (FindField(DocumentValue(doc), "_id", &id)) {
    bson_append_value(out.get(), "_id", 3, &id);
  } else {
    bson_oid_t oid;
    // A null context makes libbson use its default one.
    bson_oid_init(&oid, nullptr);
    BSON_APPEND_OID(out.get(), "_id", &oid);
  }
  bson_iter_t it;
  bson_iter_init(&it, &doc);
  while (bson_iter_next(&it)) {
    // Every "_id" is skipped here because one has already been written; without the test the
    // result would hold it twice. The other fields keep their relative order.
    if (Key(it) != "_id") {
      bson_append_value(out.get(), bson_iter_key(&it), static_cast<int>(bson_iter_key_len(&it)),
                        bson_iter_value(&it));
    }
  }
  return out;
}

namespace {

// Turns a client's document into the one to store. `out` is set only on success; on failure the
// status becomes that document's write error.
Status PrepareInsert(const bson_t& doc, leaseq::BsonPtr* out) {
  // An oversized document is refused before it is copied, and the message gives the size the
  // client sent.
  if (doc.len > kMaxDocumentSize) return ValidateStored(doc, false);
  leaseq::BsonPtr stored = WithIdFirst(doc);
  // The size is checked again because a generated "_id" adds 17 bytes: one for the type, four for
  // the name with its terminator and twelve for the ObjectId. A document just at the limit without
  // an "_id" therefore fails here.
  Status s = ValidateStored(*stored, false);
  if (!s.ok()) return s;
  *out = std::move(stored);
  return {};
}

// The statements of a write command ("documents", "updates", "deletes") and its
// common options.
struct WriteArgs {
  std::string ns;
  View statements;
  // Stays true unless the command says otherwise: the batch then ends at its first failing
  // statement. When false, the statements after a failure still run.
  bool ordered = true;
};

// Reads the fields shared by the three write commands. On success the list is present, within the
// size limit and made of documents only, which is why the callers iterate it without testing the
// element type again.
Status ParseWriteCommand(std::string_view cmd_name, std::string_view list, std::string_view db,
                         const bson_t& cmd, WriteArgs* args) {
  bool have_list = false;
  // Called back by ParseCommand for command-specific fields. True means the field was dealt with
  // here, with any error left in `s`; false hands it back as not one of this command's own.
  auto field = [&](std::string_view k, const bson_iter_t& it, Status& s) {
    if (k == list) {
      if (!BSON_ITER_HOLDS_ARRAY(&it)) {
        s = WrongType(cmd_name, k, it, "array");
        return true;
      }
      args->statements = View(it);
      have_list = true;
    } else if (k == "ordered") {
      s = ParseBool(cmd_name, k, it, &args->ordered);
    } else if (k == "bypassDocumentValidation") {
      bool ignored;  // memdb has no document validation to bypass
      // The value is dropped, but its type is still checked, so a malformed option is an error.
      s = ParseBool(cmd_name, k, it, &ignored);
    } else if (k == "let") {
      s = Unsupported(cmd_name, k);
    } else {
      return false;
    }
    return true;
  };
  Status s = ParseCommand(cmd_name, db, cmd, &args->ns, field);
  if (!s.ok()) return s;
  if (!have_list) return MissingField(cmd_name, list);
  // An empty list is an error of the whole command, not a successful write of nothing.
  uint32_t n = bson_count_keys(&*args->statements);
  if (n == 0 || n > kMaxWriteBatch) {
    return Status::Database(code::kInvalidLength,
                            "Write batch sizes must be between 1 and 100000. Got " +
                                std::to_string(n) + " operations.");
  }
  bson_iter_t e;
  bson_iter_init(&e, &*args->statements);
  while (bson_iter_next(&e)) {
    if (!BSON_ITER_HOLDS_DOCUMENT(&e)) {
      // The error names the element by its position, such as "updates.3" for the fourth one.
      return WrongType(cmd_name, std::string(list) + "." + std::string(Key(e)), e, "object");
    }
  }
  return {};
}

leaseq::BsonPtr WriteReply(int64_t n, const std::vector<WriteError>& errors) {
  leaseq::BsonPtr reply = leaseq::NewBson();
  BSON_APPEND_INT32(reply.get(), "n", static_cast<int32_t>(n));
  AppendWriteErrors(reply.get(), errors);
  BSON_APPEND_DOUBLE(reply.get(), "ok", 1.0);
  return reply;
}

}  // namespace

// Collects sequence numbers and changes nothing, so callers can erase or replace documents
// afterwards without disturbing a running scan. A filter that fails during the scan is reported
// through `m.status()`, which callers must check; the numbers found before that are still
// returned.
std::vector<uint64_t> Engine::Impl::Matching(const Collection& coll, const Matcher& m,
                                             bool just_one, bool count_scan) {
  std::vector<uint64_t> found;
  // The empty SortOrder asks for no particular order, so with `just_one` the document picked is
  // whichever the chosen plan yields first.
  Plan plan = ChoosePlan(coll, m, SortOrder());
  PlanRunner runner(coll, plan, m);
  uint64_t seq;
  const Doc* doc;
  while (runner.Next(&seq, &doc)) {
    found.push_back(seq);
    if (just_one) break;
  }
  if (count_scan) stats.Count(plan, runner.counts());
  return found;
}

int64_t Engine::Impl::EraseMatching(Collection* coll, const Matcher& m, bool just_one,
                                    bool count_scan) {
  // There is no collection when the namespace does not exist, and deleting from it is a success
  // with a count of 0.
  if (!coll) return 0;
  const std::vector<uint64_t> doomed = Matching(*coll, m, just_one, count_scan);
  // All matches are known before the first erase, so the scan never runs over a collection that is
  // shrinking.
  for (uint64_t seq : doomed) freed.Add(coll->Erase(seq));
  return static_cast<int64_t>(doomed.size());
}

leaseq::BsonPtr Engine::Impl::RunInsert(std::string_view db, const bson_t& cmd, uint64_t) {
  WriteArgs args;
  Status s = ParseWriteCommand("insert", "documents", db, cmd, &args);
  if (!s.ok()) return StatusReply(s);
  // Every document is checked and given its "_id" before the collection is locked.
  struct Prepared {
    Status status;
    leaseq::BsonPtr doc;
  };
  std::vector<Prepared> prepared;
  bool any = false;
  bson_iter_t it;
  bson_iter_init(&it, &*args.statements);
  while (bson_iter_next(&it)) {
    View doc(it);
    Prepared p;
    p.status = PrepareInsert(*doc, &p.doc);
    bool ok = p.status.ok();
    any |= ok;
    prepared.push_back(std::move(p));
    if (args.ordered && !ok) break;  // an ordered insert goes no further
  }
  int64_t n = 0;
  std::vector<WriteError> errors;
  // A document's own preparation error and an insertion error go through the same status, so both
  // are reported at the document's index. With a good, a bad and a good document, an unordered
  // insert gives n = 2 and an error at index 1; an ordered one gives n = 1 and never reaches the
  // third.
  auto insert_all = [&](Collection* coll) {
    for (size_t i = 0; i < prepared.size(); ++i) {
      Prepared& p = prepared[i];
      if (p.status.ok()) p.status = coll->Insert(std::move(p.doc), args.ns);
      if (!p.status.ok()) {
        errors.push_back({static_cast<int>(i), p.status});
        if (args.ordered) break;
        continue;
      }
      ++n;
    }
  };
  if (any) {
    catalog.Write(args.ns, true, insert_all);
  } else {
    // Nothing can be stored, so the catalog is not entered at all. An ordered batch has exactly
    // one entry here, since preparation stopped at its first failure; an unordered one reports
    // every document.
    for (size_t i = 0; i < prepared.size(); ++i) {
      errors.push_back({static_cast<int>(i), prepared[i].status});
    }
  }
  Add(stats.inserted, static_cast<uint64_t>(n));
  return WriteReply(n, errors);
}

namespace {

struct DeleteStatement {
  View q;
  // -1 stands for "not given". It cannot clash with a real value, because the parser accepts only
  // 0 (all matches) and 1 (the first match).
  int64_t limit = -1;
};

// Checks the shape of one statement; the filter in "q" is parsed later by RunDelete. Both "q" and
// "limit" are required, and a missing "q" is reported first.
Status ParseDeleteStatement(const bson_iter_t& it, DeleteStatement* st) {
  bool have_q = false;
  bson_iter_t f;
  bson_iter_recurse(&it, &f);
  Status s;
  while (s.ok() && bson_iter_next(&f)) {
    std::string_view k = Key(f);
    if (k == "q") {
      if (!BSON_ITER_HOLDS_DOCUMENT(&f)) return WrongType("delete.deletes", k, f, "object");
      st->q = View(f);
      have_q = true;
    } else if (k == "limit") {
      s = ParseCount("delete.deletes", k, f, &st->limit, true);
      if (s.ok() && st->limit != 0 && st->limit != 1) {
        s = Status::Database(
            code::kFailedToParse,
            "The limit field in delete objects must be 0 or 1. Got " + std::to_string(st->limit));
      }
    } else if (k == "collation" || k == "hint") {
      s = Unsupported("delete", k);
    } else {
      s = UnknownField("delete.deletes", k);
    }
  }
  if (s.ok() && !have_q) s = MissingField("delete.deletes", "q");
  if (s.ok() && st->limit < 0) s = MissingField("delete.deletes", "limit");
  return s;
}

}  // namespace

leaseq::BsonPtr Engine::Impl::RunDelete(std::string_view db, const bson_t& cmd, uint64_t) {
  WriteArgs args;
  Status s = ParseWriteCommand("delete", "deletes", db, cmd, &args);
  if (!s.ok()) return StatusReply(s);
  // Statement fields are checked before anything is deleted.
  std::vector<DeleteStatement> stmts;
  bson_iter_t it;
  bson_iter_init(&it, &*args.statements);
  while (bson_iter_next(&it)) {
    stmts.emplace_back();
    s = ParseDeleteStatement(it, &stmts.back());
    // A malformed statement fails the whole command, even an unordered one, with nothing deleted.
    // A filter that does not parse is milder: it becomes the write error of its own statement.
    if (!s.ok()) return StatusReply(s);
  }
  // One clock reading serves the whole batch, so every filter sees the same current time.
  const int64_t now_ms = NowMs();
  std::vector<Matcher> matchers(stmts.size());
  std::vector<Status> parsed(stmts.size());
  for (size_t i = 0; i < stmts.size(); ++i) {
    parsed[i] = Matcher::Parse(*stmts[i].q, now_ms, &matchers[i]);
  }
  int64_t n = 0;
  std::vector<WriteError> errors;
  for (size_t i = 0; i < stmts.size(); ++i) {
    if (!parsed[i].ok()) {
      errors.push_back({static_cast<int>(i), parsed[i]});
      if (args.ordered) break;
      continue;
    }
    const Matcher& m = matchers[i];
    // One statement, one write section.
    int64_t deleted = catalog.Write(args.ns, false, [&](Collection* coll) {
      return EraseMatching(coll, m, stmts[i].limit == 1, true);
    });
    // Read only after the write section, because evaluating the filter during the scan can set it.
    if (!m.status().ok()) {
      // As with a failing multi-update: what went before the failure stays deleted,
      // but the failed statement reports no count.
      Add(stats.deleted, static_cast<uint64_t>(deleted));
      errors.push_back({static_cast<int>(i), m.status()});
      if (args.ordered) break;
      continue;
    }
    n += deleted;
  }
  // Failed statements were added to the statistics one by one above and are not part of `n`, so no
  // deletion is counted twice.
  Add(stats.deleted, static_cast<uint64_t>(n));
  return WriteReply(n, errors);
}

namespace {

Status ParseUpdateStatement(const bson_t& stmt, UpdateStatement* out) {
  bool have_q = false, have_u = false;
  bson_iter_t f;
  bson_iter_init(&f, &stmt);
  Status s;
  while (s.ok() && bson_iter_next(&f)) {
    std::string_view k = Key(f);
    if (k == "q") {
      if (!BSON_ITER_HOLDS_DOCUMENT(&f)) return WrongType("update.updates", k, f, "object");
      out->q = View(f);
      have_q = true;
    } else if (k == "u") {
      if (!BSON_ITER_HOLDS_DOCUMENT(&f) && !BSON_ITER_HOLDS_ARRAY(&f)) {
        return Status::Database(code::kFailedToParse,
                                "Update argument must be either an object or an array");
      }
      out->u = View(f);
      // An array is an aggregation pipeline, a document is either operators or a replacement.
      // RunUpdate picks the parser by this flag.
      out->pipeline = BSON_ITER_HOLDS_ARRAY(&f);
      have_u = true;
    } else if (k == "upsert") {
      s = ParseBool("update.updates", k, f, &out->upsert);
    } else if (k == "multi") {
      s = ParseBool("update.updates", k, f, &out->multi);
    } else if (k == "collation" || k == "arrayFilters" || k == "hint" || k == "upsertSupplied") {
      s = Unsupported("update", k);
    } else {
      s = UnknownField("update.updates", k);
    }
  }
  if (!s.ok()) return s;
  if (!have_q) return MissingField("update.updates", "q");
  if (!have_u) return MissingField("update.updates", "u");
  return {};
}

}  // namespace

// Builds the document an upsert inserts when nothing matched: the filter's equality fields make a
// base, the update is applied to it, and the result gets the same "_id" handling and checks as an
// insert. `out` is set only on success.
Status UpsertDocument(const Matcher& query, const Update& update, leaseq::BsonPtr* out) {
  std::vector<std::pair<std::string, bson_value_t>> fields;
  Status s = query.EqualityFields(&fields);
  if (!s.ok()) return s;
  if (update.is_replacement()) {
    // A replacement supplies the whole content, so only the filter's "_id" carries over. With the
    // filter { _id: 1, a: 2 } the base is { _id: 1 } for a replacement, but { _id: 1, a: 2 } for
    // an operator update.
    std::erase_if(fields, [](const auto& f) { return f.first != "_id"; });
  }
  leaseq::BsonPtr base;
  s = DocumentFromPaths(fields, &base);
  if (!s.ok()) return s;
  leaseq::BsonPtr result;
  s = update.Apply(*base, true, &result);
  if (!s.ok()) return s;
  leaseq::BsonPtr stored = WithIdFirst(*result);
  s = ValidateStored(*stored, false);
  if (s.ok()) *out = std::move(stored);
  return s;
}

// Runs one statement inside its write section. Failure is reported only through `err`, and `n` and
// `modified` are then left as they were. The counters and `upserted` are shared by all statements
// of the command, so they are added to, never reset.
void Engine::Impl::UpdateOne(Collection* coll, const std::string& ns, const UpdateStatement& st,
                             const Matcher& m, const Update& update, int index, int64_t* n,
                             int64_t* modified, bson_t* upserted, int* upserted_count,
                             WriteError* err) {
  const bool upsert = st.upsert, multi = st.multi;
  Status s;
  auto fail = [&](Status failure) { *err = {index, std::move(failure)}; };
  int64_t matched = 0, changed = 0;
  if (coll) {
    // The documents to change, chosen before any of them changes.
    const std::vector<uint64_t> targets = Matching(*coll, m, !multi, true);
    // An $expr that fails on a document fails the statement; the documents found
    // before it are updated all the same, as the server's scan would have.
    const Status failed = m.status();
    // Each document is applied, checked and stored before the next one is read, so a failure
    // partway leaves the earlier ones changed.
    for (uint64_t seq : targets) {
      Doc doc = *coll->Get(seq);
      ++matched;
      leaseq::BsonPtr result;
      s = update.Apply(*doc, false, &result);
      if (s.ok()) s = ValidateStored(*result, true);
      // An update that yields identical bytes is a match but no modification: setting a field to
      // the value it has gives n = 1 and nModified = 0, and Replace is not called. Lengths are
      // compared first so that memcmp stays within both buffers.
      bool same = s.ok() && result->len == doc->len &&
                  std::memcmp(bson_get_data(result.get()), bson_get_data(doc.get()), doc->len) == 0;
      if (s.ok() && !same) s = coll->Replace(seq, std::move(result), ns);
      if (!s.ok()) {
        // Documents a multi-update changed before the failure stay changed, but a
        // failed statement reports no counts, as the server's reply has it.
        Add(stats.updated, static_cast<uint64_t>(changed));
        return fail(s);
      }
      if (!same) ++changed;
    }
    if (!failed.ok()) {
      Add(stats.updated, static_cast<uint64_t>(changed));
      return fail(failed);
    }
  }
  Add(stats.updated, static_cast<uint64_t>(changed));
  *modified += changed;
  *n += matched;
  // An upsert inserts only when the filter matched nothing; a match that changed nothing still
  // counts as a match.
  if (matched > 0 || !upsert) return;

  leaseq::BsonPtr stored;
  s = UpsertDocument(m, update, &stored);
  if (!s.ok()) return fail(s);
  // The id is copied out now because `stored` is given away on the next line, and the reply needs
  // it after the insert succeeds.
  leaseq::BsonPtr id = IdDocument(IdOf(*stored));
  s = coll->Insert(std::move(stored), ns);
  if (!s.ok()) return fail(s);
  // The key is the position in the reply's array, while "index" names the statement. If statements
  // 0 and 2 upsert, the keys are "0" and "1" and the indexes 0 and 2.
  std::string key = std::to_string(*upserted_count);
  bson_t item;
  bson_append_document_begin(upserted, key.c_str(), -1, &item);
  BSON_APPEND_INT32(&item, "index", index);
  bson_concat(&item, id.get());
  bson_append_document_end(upserted, &item);
  ++*upserted_count;
  // An upserted document counts in "n" but not in "nModified", and in the statistics as an insert
  // rather than an update.
  ++*n;
  Add(stats.inserted, 1);
}

leaseq::BsonPtr Engine::Impl::RunUpdate(std::string_view db, const bson_t& cmd, uint64_t) {
  WriteArgs args;
  Status s = ParseWriteCommand("update", "updates", db, cmd, &args);
  if (!s.ok()) return StatusReply(s);
  int64_t n = 0, modified = 0;
  int upserted_count = 0;
  std::vector<WriteError> errors;
  // Filled as a plain document with the keys "0", "1", ..., which is the layout of a BSON array,
  // so it can be appended to the reply as one.
  leaseq::BsonPtr upserted = leaseq::NewBson();
  // Statement fields are checked before anything is updated.
  std::vector<UpdateStatement> stmts;
  bson_iter_t it;
  bson_iter_init(&it, &*args.statements);
  while (bson_iter_next(&it)) {
    View stmt(it);
    stmts.emplace_back();
    s = ParseUpdateStatement(*stmt, &stmts.back());
    if (!s.ok()) return StatusReply(s);
  }
  // Filters and updates are parsed before the collection is locked; a bad one is
  // its statement's write error.
  const int64_t now_ms = NowMs();
  std::vector<Matcher> matchers(stmts.size());
  std::vector<Update> updates(stmts.size());
  std::vector<Status> parsed(stmts.size());
  for (size_t i = 0; i < stmts.size(); ++i) {
    const UpdateStatement& st = stmts[i];
    parsed[i] = Matcher::Parse(*st.q, now_ms, &matchers[i]);
    if (parsed[i].ok()) {
      parsed[i] = st.pipeline ? Update::ParsePipeline(*st.u, now_ms, &updates[i])
                              : Update::Parse(*st.u, &updates[i]);
    }
    // A replacement would give every matched document the same content, so it is refused together
    // with "multi". This can be tested only once the update is parsed.
    if (parsed[i].ok() && stmts[i].multi && updates[i].is_replacement()) {
      parsed[i] = Status::Database(code::kFailedToParse,
                                   "multi update is not supported for replacement-style update");
    }
  }
  for (size_t i = 0; i < stmts.size(); ++i) {
    WriteError err;
    int index = static_cast<int>(i);
    if (!parsed[i].ok()) {
      err = {index, parsed[i]};
    } else {
      // The collection is asked for with creation only if the statement may insert. UpdateOne
      // therefore has to cope with a null collection when "upsert" is false.
      catalog.Write(args.ns, stmts[i].upsert, [&](Collection* coll) {
        UpdateOne(coll, args.ns, stmts[i], matchers[i], updates[i], index, &n, &modified,
                  upserted.get(), &upserted_count, &err);
      });
    }
    // A non-negative index is the sign of failure: it is set together with the status, both above
    // and by UpdateOne.
    if (err.index >= 0) {
      errors.push_back(std::move(err));
      if (args.ordered) break;
    }
  }
  leaseq::BsonPtr reply = leaseq::NewBson();
  BSON_APPEND_INT32(reply.get(), "n", static_cast<int32_t>(n));
  BSON_APPEND_INT32(reply.get(), "nModified", static_cast<int32_t>(modified));
  // Present only if something was upserted, including upserts made before a later statement
  // failed.
  if (upserted_count > 0) BSON_APPEND_ARRAY(reply.get(), "upserted", upserted.get());
  AppendWriteErrors(reply.get(), errors);
  BSON_APPEND_DOUBLE(reply.get(), "ok", 1.0);
  return reply;
}

// ---- drop, count ----

leaseq::BsonPtr Engine::Impl::RunDrop(std::string_view db, const bson_t& cmd, uint64_t) {
  std::string ns;
  // drop has only the generic fields.
  Status s = ParseCommand("drop", db, cmd, &ns,
                          [](std::string_view, const bson_iter_t&, Status&) { return false; });
  if (!s.ok()) return StatusReply(s);
  int32_t indexes = 0;
  {
    // The catalog lock is taken before the collection's own lock. Code that needs both must keep
    // this order, or two commands could wait for each other.
    std::unique_lock catalog_lock(catalog.mu);
    auto found = catalog.collections.find(ns);
    if (found == catalog.collections.end()) {
      return StatusReply(Status::Database(code::kNamespaceNotFound, "ns not found"));
    }
    // The slot is moved out of the map so that it outlives the erased entry. It is also declared
    // before its lock, so the lock is released before the slot can be destroyed.
    std::shared_ptr<Slot> slot = std::move(found->second);
    catalog.collections.erase(found);
    // Waits for the commands in the collection to finish; later ones find it gone.
    std::unique_lock lock(slot->lock);
    slot->dropped = true;
    // Read under the slot's lock, when no other command can still be changing the collection.
    indexes = static_cast<int32_t>(slot->coll.indexes().size());
    freed.Add(slot->coll.bytes());
    // Inside both locks: after the collection's last write, before a new one of the name.
    if (catalog.journal) catalog.journal->Drop(ns);
  }
  {
    std::lock_guard lock(cursors.mu);
    // Runs after the catalog and slot locks are released, so the cursor lock is never held
    // together with them here. Cursors on other namespaces stay open.
    std::erase_if(cursors.open, [&](const auto& kv) { return kv.second->ns == ns; });
  }
  leaseq::BsonPtr reply = leaseq::NewBson();
  BSON_APPEND_INT32(reply.get(), "nIndexesWas", indexes);
  AppendUtf8(reply.get(), "ns", ns);
  BSON_APPEND_DOUBLE(reply.get(), "ok", 1.0);
  return reply;
}

}  // namespace memdb
