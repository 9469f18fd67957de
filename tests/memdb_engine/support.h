// Drives memdb::Engine with commands written as relaxed extended JSON.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bson/owned.h"
#include "memdb/engine/engine.h"
#include "support/bson_fields.h"
#include "support/bson_json.h"
#include "support/case_name.h"

namespace memdb_engine_test {

using leaseq::test::CaseName;

using leaseq::test::Bson;
using leaseq::test::RelaxedJson;

// The same document in the same notation, so that types and order both count.
inline std::string Canon(const std::string& json) { return RelaxedJson(*Bson(json)); }

inline std::string FirstKey(const bson_t& doc) {
  bson_iter_t it;
  return bson_iter_init(&it, &doc) && bson_iter_next(&it) ? bson_iter_key(&it) : "";
}

inline double OkOf(const bson_t& reply) {
  bson_iter_t it;
  return bson_iter_init_find(&it, &reply, "ok") ? bson_iter_as_double(&it) : -1;
}

// -999 where there is nothing.
inline int32_t Int(const bson_t& doc, const char* dotted) {
  return static_cast<int32_t>(leaseq::test::IntField(doc, dotted, -999));
}
inline int64_t Int64(const bson_t& doc, const char* dotted) {
  return leaseq::test::IntField(doc, dotted, -999);
}
inline std::string Str(const bson_t& doc, const char* dotted) {
  return leaseq::test::StrField(doc, dotted);
}

// The documents of an array at `dotted`, each as relaxed JSON.
inline std::vector<std::string> Docs(const bson_t& doc, const char* dotted) {
  std::optional<std::vector<leaseq::BsonPtr>> docs = leaseq::test::DocsField(doc, dotted);
  if (!docs) return {"<no array " + std::string(dotted) + " in " + RelaxedJson(doc) + ">"};
  std::vector<std::string> out;
  for (const leaseq::BsonPtr& d : *docs) out.push_back(RelaxedJson(*d));
  return out;
}

class EngineTest : public ::testing::Test {
 protected:
  // Runs the command on database "db"; its name is the first key.
  leaseq::BsonPtr Run(const std::string& json) {
    leaseq::BsonPtr cmd = Bson(json);
    return engine_.Run(FirstKey(*cmd), "db", *cmd);
  }
  leaseq::BsonPtr Run(const bson_t& cmd) { return engine_.Run(FirstKey(cmd), "db", cmd); }

  // Runs the command and expects {ok: 1} without write errors.
  leaseq::BsonPtr Ok(const std::string& json) {
    leaseq::BsonPtr reply = Run(json);
    bson_iter_t it;
    EXPECT_EQ(OkOf(*reply), 1.0) << json << " -> " << RelaxedJson(*reply);
    EXPECT_FALSE(bson_iter_init_find(&it, reply.get(), "writeErrors"))
        << json << " -> " << RelaxedJson(*reply);
    return reply;
  }

  // All documents of db.c matching `filter`, in the order find returns them.
  std::vector<std::string> FindAll(const std::string& filter = "{}",
                                   const std::string& extra = "") {
    leaseq::BsonPtr reply = Ok(R"({"find": "c", "filter": )" + filter + extra + "}");
    return Docs(*reply, "cursor.firstBatch");
  }

  memdb::Engine engine_;
};

}  // namespace memdb_engine_test
