/*
 * Checks the Status value type from outside: what each named constructor yields, when two statuses
 * are equal, and what copying, prefixing and attaching details keep. The first test walks a table
 * and tries every predicate against every status; the others build their statuses by hand. Pointer
 * comparisons stand beside text comparisons where sharing is the point, as equal text alone would
 * not show it.
 */
#include "status/status.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "bson/owned.h"

namespace leaseq {
namespace {

struct KindCase {
  Status status;
  Status::Kind kind;
  // Wraps a pointer to a const member function, so the status to ask is passed as the argument:
  // c.is(c.status).
  std::function<bool(const Status&)> is;
  const char* text;
};

TEST(Status, EachConstructorKeepsItsKindMessageAndCode) {
  const KindCase cases[] = {
      {Status::InvalidArgument("bad id"), Status::Kind::kInvalidArgument,
       &Status::IsInvalidArgument, "invalid argument: bad id"},
      {Status::NotFound("no task"), Status::Kind::kNotFound, &Status::IsNotFound,
       "not found: no task"},
      {Status::ResourceExhausted("full"), Status::Kind::kResourceExhausted,
       &Status::IsResourceExhausted, "resource exhausted: full"},
      {Status::Unavailable("down"), Status::Kind::kUnavailable, &Status::IsUnavailable,
       "unavailable: down"},
      {Status::IOError("eof"), Status::Kind::kIOError, &Status::IsIOError, "I/O error: eof"},
      {Status::Corruption("crc"), Status::Kind::kCorruption, &Status::IsCorruption,
       "corruption: crc"},
      {Status::Internal("oops"), Status::Kind::kInternal, &Status::IsInternal, "internal: oops"},
      {Status::Database(11000, "dup"), Status::Kind::kDatabase, &Status::IsDatabase,
       "database 11000: dup"},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_FALSE(c.status.ok());
    EXPECT_EQ(c.status.kind(), c.kind);
    EXPECT_TRUE(c.is(c.status));
    EXPECT_EQ(c.status.ToString(), c.text);
    // Only the database row is built with a code, so the other rows must read 0.
    EXPECT_EQ(c.status.code(), c.kind == Status::Kind::kDatabase ? 11000 : 0);
    // A kind answers only its own predicate.
    int matches = 0;
    // Runs all the predicates of the table on this one status; a predicate that also accepted a
    // foreign kind would push the count to 2.
    for (const KindCase& other : cases) matches += other.is(c.status) ? 1 : 0;
    EXPECT_EQ(matches, 1);
  }
}

TEST(Status, OkIsEmptyAndCopiesShareTheState) {
  const Status ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.kind(), Status::Kind::kOk);
  EXPECT_EQ(ok.message(), "");
  EXPECT_EQ(ok.code(), 0);
  EXPECT_EQ(ok.details(), nullptr);
  EXPECT_EQ(ok.ToString(), "OK");
  // Attaching details must not turn success into a failure.
  EXPECT_TRUE(ok.WithDetails(nullptr).ok());

  const Status failed = Status::Database(26, "ns not found");
  const Status copy = failed;  // NOLINT(performance-unnecessary-copy-initialization)
  // Compares addresses, not text: a copy that duplicated the message would pass a text comparison
  // and fail here.
  EXPECT_EQ(copy.message().data(), failed.message().data());
}

TEST(Status, EqualByKindCodeAndMessage) {
  const Status dup = Status::Database(11000, "dup");
  EXPECT_EQ(Status(), Status::OK());
  EXPECT_EQ(dup, Status::Database(11000, "dup"));
  EXPECT_EQ(dup, dup.WithDetails(nullptr));
  EXPECT_NE(dup, Status::Database(11001, "dup"));
  EXPECT_NE(dup, Status::Database(11000, "other"));
  EXPECT_NE(Status::Internal("dup"), Status::Corruption("dup"));
  // A failure with an empty message still differs from OK, as the kind alone separates them.
  EXPECT_NE(Status(), Status::Internal(""));
}

TEST(Status, PrefixKeepsKindCodeAndDetails) {
  BsonPtr doc = NewBson();
  BSON_APPEND_INT32(doc.get(), "keyValue", 7);
  // Taken before release() empties `doc`, so that the address can be compared further down.
  const bson_t* raw = doc.get();
  const Status dup = Status::Database(11000, "E11000 duplicate key")
                         .WithDetails(std::shared_ptr<const _bson_t>(doc.release(), BsonDeleter{}));
  const Status prefixed = dup.WithPrefix("Index build failed: ");
  EXPECT_EQ(prefixed.ToString(), "database 11000: Index build failed: E11000 duplicate key");
  // The same address means that the prefixed status shares the document instead of cloning it.
  EXPECT_EQ(prefixed.details(), raw);
  // WithPrefix returns a new status; the one it was called on keeps its message.
  EXPECT_EQ(dup.message(), "E11000 duplicate key");
  EXPECT_TRUE(Status().WithPrefix("x: ").ok());
}

}  // namespace
}  // namespace leaseq
