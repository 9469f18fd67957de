// Ordering, equality and printing of BSON values as the server defines them.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace memdb {

// The bracket a type sorts in: MinKey < null < numbers < strings < objects < arrays
// < binData < ObjectId < bool < date < timestamp < regex < ... < MaxKey.
// Values of different brackets never compare equal.
int CanonicalType(bson_type_t type);

bool IsNumber(bson_type_t type);

// A double or decimal128 NaN.
bool IsNaN(const bson_value_t& v);

// Total order over BSON values: by bracket, then by value within it (numbers by
// their mathematical value across int32, int64, double and decimal128; NaN below
// every other number). Returns <0, 0 or >0.
int CompareValues(const bson_value_t& a, const bson_value_t& b);

// Element-wise order of two documents (bracket, field name, value), shorter first.
int CompareDocuments(const uint8_t* a, uint32_t a_len, const uint8_t* b, uint32_t b_len);

// A value viewing a document or array held elsewhere.
bson_value_t DocumentValue(const bson_t& doc);

// bson_value_t's alignment attribute does not carry into a template argument; nothing
// here depends on it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
// The fields of a document value, in order, viewing it.
std::vector<std::pair<std::string_view, bson_value_t>> DocumentFields(const bson_value_t& doc);

// The elements of an array value, in order, viewing it.
std::vector<bson_value_t> ArrayElements(const bson_value_t& array);
#pragma GCC diagnostic pop

// True when `name` is a field of `doc` (a document or array value); `out` then
// views its value.
bool FindField(const bson_value_t& doc, std::string_view name, bson_value_t* out);

// The value in the server's message notation: { _id: ObjectId('...'), n: 1 }.
std::string FormatValue(const bson_value_t& value);
std::string FormatDocument(const uint8_t* data, uint32_t len);

// The type's name as the server spells it in messages ("string", "object", ...).
std::string_view TypeName(bson_type_t type);

// Nesting depth of a document: 0 for a document without embedded documents or arrays.
// Stops counting past `limit`.
int NestingDepth(const uint8_t* data, uint32_t len, int limit);

}  // namespace memdb
