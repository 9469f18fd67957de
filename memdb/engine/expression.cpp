/*
 * Parses aggregation expressions into a tree of nodes and evaluates that tree against one document
 * at a time. Expression::Parse copies its argument and lets ParseOperand recurse over the copy, so
 * constants in the tree are views into bytes the expression owns. Expression::Evaluate walks the
 * tree through Eval, which sends each operator to a function of its own; operands are evaluated by
 * calling Eval again. Results are Values that either view bytes owned elsewhere or share ownership
 * of a buffer through `keep`, and a missing value is kept apart from null. Failures come back as a
 * Status with an error code and end the walk, except for conversion failures that $convert's
 * onError takes over.
 */
#include "memdb/engine/expression.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "memdb/engine/parse_cache.h"
#include "memdb/engine/path.h"
#include "memdb/engine/value.h"

namespace memdb {

namespace {

// One entry for each behavior rather than each name: $convert and its $toX shorthands share
// kConvert and differ in their target type.
enum class Op {
  kAdd,
  kSubtract,
  kMultiply,
  kDivide,
  kMod,
  kPow,
  kAbs,
  kCond,
  kSwitch,
  kIfNull,
  kEq,
  kNe,
  kLt,
  kLte,
  kGt,
  kGte,
  kCmp,
  kAnd,
  kOr,
  kNot,
  kIn,
  kMax,
  kMin,
  kConvert,
  kType,
  kIsNumber,
};

// Negative arities stand for rules other than an exact count. ArgumentCount lets kAnyCount through
// with zero operands too, so {$add: []} parses.
constexpr int kAnyCount = -1;
constexpr int kTwoOrMore = -2;
constexpr int kOwnSyntax = -3;  // $switch, $convert, $cond's object form

// One row of the operator table. A non-negative arity is the exact number of operands required.
struct OpInfo {
  std::string_view name;
  Op op;
  int arity;
  // EOD marks $convert itself, whose target is an operand; ParseOperator and EvalConvert both
  // branch on that.
  bson_type_t target = BSON_TYPE_EOD;  // the $toX shorthands of $convert
};

// Searched from front to back while parsing; evaluation works from the Op stored in the node. The
// names have static storage, so Node::name can view them without a copy.
constexpr OpInfo kOps[] = {
    {"$add", Op::kAdd, kAnyCount},
    {"$subtract", Op::kSubtract, 2},
    {"$multiply", Op::kMultiply, kAnyCount},
    {"$divide", Op::kDivide, 2},
    {"$mod", Op::kMod, 2},
    {"$pow", Op::kPow, 2},
    {"$abs", Op::kAbs, 1},
    {"$cond", Op::kCond, 3},
    {"$switch", Op::kSwitch, kOwnSyntax},
    {"$ifNull", Op::kIfNull, kTwoOrMore},
    {"$eq", Op::kEq, 2},
    {"$ne", Op::kNe, 2},
    {"$lt", Op::kLt, 2},
    {"$lte", Op::kLte, 2},
    {"$gt", Op::kGt, 2},
    {"$gte", Op::kGte, 2},
    {"$cmp", Op::kCmp, 2},
    {"$and", Op::kAnd, kAnyCount},
    {"$or", Op::kOr, kAnyCount},
    {"$not", Op::kNot, 1},
    {"$in", Op::kIn, 2},
    {"$max", Op::kMax, kAnyCount},
    {"$min", Op::kMin, kAnyCount},
    {"$convert", Op::kConvert, kOwnSyntax},
    {"$toLong", Op::kConvert, 1, BSON_TYPE_INT64},
    {"$toInt", Op::kConvert, 1, BSON_TYPE_INT32},
    {"$toDouble", Op::kConvert, 1, BSON_TYPE_DOUBLE},
    {"$toDate", Op::kConvert, 1, BSON_TYPE_DATE_TIME},
    {"$toBool", Op::kConvert, 1, BSON_TYPE_BOOL},
    {"$type", Op::kType, 1},
    {"$isNumber", Op::kIsNumber, 1},
};

// Expression operators of the server that memdb does not evaluate: refused by name
// rather than reported as unknown.
bool IsServerOperator(std::string_view name) {
  static constexpr std::string_view kNames[] = {"$acos",
                                                "$acosh",
                                                "$allElementsTrue",
                                                "$anyElementTrue",
                                                "$arrayElemAt",
                                                "$arrayToObject",
                                                "$asin",
                                                "$asinh",
                                                "$atan",
                                                "$atan2",
                                                "$atanh",
                                                "$avg",
                                                "$binarySize",
                                                "$bsonSize",
                                                "$ceil",
                                                "$concat",
                                                "$concatArrays",
                                                "$cos",
                                                "$cosh",
                                                "$dateAdd",
                                                "$dateDiff",
                                                "$dateFromParts",
                                                "$dateFromString",
                                                "$dateSubtract",
                                                "$dateToParts",
                                                "$dateToString",
                                                "$dateTrunc",
                                                "$dayOfMonth",
                                                "$dayOfWeek",
                                                "$dayOfYear",
                                                "$degreesToRadians",
                                                "$exp",
                                                "$filter",
                                                "$first",
                                                "$floor",
                                                "$function",
                                                "$getField",
                                                "$hour",
                                                "$indexOfArray",
                                                "$indexOfBytes",
                                                "$indexOfCP",
                                                "$isArray",
                                                "$isoDayOfWeek",
                                                "$isoWeek",
                                                "$isoWeekYear",
                                                "$last",
                                                "$let",
                                                "$ln",
                                                "$log",
                                                "$log10",
                                                "$ltrim",
                                                "$map",
                                                "$mergeObjects",
                                                "$meta",
                                                "$millisecond",
                                                "$minute",
                                                "$month",
                                                "$objectToArray",
                                                "$radiansToDegrees",
                                                "$rand",
                                                "$range",
                                                "$reduce",
                                                "$regexFind",
                                                "$regexFindAll",
                                                "$regexMatch",
                                                "$replaceAll",
                                                "$replaceOne",
                                                "$reverseArray",
                                                "$round",
                                                "$rtrim",
                                                "$sampleRate",
                                                "$second",
                                                "$setDifference",
                                                "$setEquals",
                                                "$setField",
                                                "$setIntersection",
                                                "$setIsSubset",
                                                "$setUnion",
                                                "$sin",
                                                "$sinh",
                                                "$size",
                                                "$slice",
                                                "$split",
                                                "$sqrt",
                                                "$stdDevPop",
                                                "$stdDevSamp",
                                                "$strLenBytes",
                                                "$strLenCP",
                                                "$strcasecmp",
                                                "$substr",
                                                "$substrBytes",
                                                "$substrCP",
                                                "$sum",
                                                "$tan",
                                                "$tanh",
                                                "$toDecimal",
                                                "$toLower",
                                                "$toObjectId",
                                                "$toString",
                                                "$toUpper",
                                                "$trim",
                                                "$trunc",
                                                "$unsetField",
                                                "$week",
                                                "$year",
                                                "$zip"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

}  // namespace

// One node of the parsed tree. `kind` decides which of the other fields mean something; a default
// node is a constant of type EOD, which is a missing value, and optional operands rely on that.
struct Expression::Node {
  enum Kind { kConstant, kPath, kObject, kArray, kOperator };
  enum Var { kCurrent, kNow, kRemove };
  Kind kind = kConstant;
  bson_value_t constant{};  // views the expression's copy of its argument
  Var var = kCurrent;       // kPath: the variable, then the fields below it
  // Holds the field names without the variable. An empty path means the variable itself, as in
  // "$$ROOT".
  Path path;
  Op op = Op::kAdd;
  std::string_view name;  // the operator as written, for messages
  bson_type_t target = BSON_TYPE_EOD;
  std::vector<std::string> names;  // kObject: one a value in `args`
  // Operands; $cond: if, then, else; $switch: case, then, ..., default;
  // $convert: input, to, onError, onNull (absent ones are missing constants).
  std::vector<Node> args;
  bool has_default = false;  // $switch: a default; $convert: onError
  bool has_on_null = false;  // $convert
};

namespace {

using Node = Expression::Node;

// ---- values ----

Value Scalar(bson_type_t type) {
  Value r;
  r.v.value_type = type;
  return r;
}
Value Null() { return Scalar(BSON_TYPE_NULL); }
Value Bool(bool b) {
  Value r = Scalar(BSON_TYPE_BOOL);
  r.v.value.v_bool = b;
  return r;
}
Value Int32(int32_t i) {
  Value r = Scalar(BSON_TYPE_INT32);
  r.v.value.v_int32 = i;
  return r;
}
Value Int64(int64_t i) {
  Value r = Scalar(BSON_TYPE_INT64);
  r.v.value.v_int64 = i;
  return r;
}
// Gives the smaller type when the number fits: 2147483647 stays an int, 2147483648 becomes a long.
Value IntOrLong(int64_t i) {
  return i >= INT32_MIN && i <= INT32_MAX ? Int32(static_cast<int32_t>(i)) : Int64(i);
}
Value Double(double d) {
  Value r = Scalar(BSON_TYPE_DOUBLE);
  r.v.value.v_double = d;
  return r;
}
Value Date(int64_t ms) {
  Value r = Scalar(BSON_TYPE_DATE_TIME);
  r.v.value.v_datetime = ms;
  return r;
}
// Copies the value's header, not the bytes it points to. `keep` holds the owner of those bytes;
// pass null when they belong to the document or the expression, which must then outlive the
// result.
Value View(const bson_value_t& v, const std::shared_ptr<const bson_t>& keep) {
  Value r;
  r.v = v;
  r.keep = keep;
  return r;
}

// A string of static storage, such as a type's name: viewed, not copied.
Value StaticString(std::string_view s) {
  // The cast is needed because bson_value_t holds a non-const pointer; the text must not be
  // written through it.
  Value r = Scalar(BSON_TYPE_UTF8);
  r.v.value.v_utf8.str = const_cast<char*>(s.data());
  r.v.value.v_utf8.len = static_cast<uint32_t>(s.size());
  return r;
}

// Missing, null and undefined count alike here. Operators that must tell missing from null test
// missing() instead.
bool Nullish(const Value& x) {
  bson_type_t t = x.v.value_type;
  return t == BSON_TYPE_EOD || t == BSON_TYPE_NULL || t == BSON_TYPE_UNDEFINED;
}

bool Numeric(const Value& x) { return IsNumber(x.v.value_type); }

std::string_view TypeOf(const Value& x) { return TypeName(x.v.value_type); }

// Errors are built out of line: the functions a nested expression recurses
// through keep small frames.
[[gnu::noinline, gnu::cold]] Status Fail(int code, std::initializer_list<std::string_view> parts) {
  std::string msg;
  for (std::string_view p : parts) msg += p;
  return Status::Database(code, std::move(msg));
}

// Gives 0 for types it does not handle, decimals included, so callers refuse decimals before they
// trust the result. A long beyond 2^53 may be rounded.
double AsDouble(const bson_value_t& v) {
  switch (v.value_type) {
    case BSON_TYPE_INT32:
      return v.value.v_int32;
    case BSON_TYPE_INT64:
      return static_cast<double>(v.value.v_int64);
    case BSON_TYPE_DOUBLE:
      return v.value.v_double;
    default:
      return 0;
  }
}

// A double truncated to int64; NaN and values out of range give INT64_MIN, as the
// x86 conversion the server's plain cast compiles to does.
int64_t TruncateToInt64(double d) {
  // Written as a negated range test so that NaN, which fails both comparisons, is caught too. The
  // upper bound is 2^63, which a double holds exactly, and is itself out of range.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return INT64_MIN;
  return static_cast<int64_t>(d);
}

// Doubles lose their fraction toward zero: -2.7 gives -2. As in AsDouble, other types give 0.
int64_t AsInt64(const bson_value_t& v) {
  switch (v.value_type) {
    case BSON_TYPE_INT32:
      return v.value.v_int32;
    case BSON_TYPE_INT64:
      return v.value.v_int64;
    case BSON_TYPE_DOUBLE:
      return TruncateToInt64(v.value.v_double);
    default:
      return 0;
  }
}

// The widest of two numeric types: int < long < double < decimal. EOD when either
// is not a number.
bson_type_t Widest(bson_type_t a, bson_type_t b) {
  auto rank = [](bson_type_t t) {
    switch (t) {
      case BSON_TYPE_INT32:
        return 1;
      case BSON_TYPE_INT64:
        return 2;
      case BSON_TYPE_DOUBLE:
        return 3;
      case BSON_TYPE_DECIMAL128:
        return 4;
      default:
        return 0;
    }
  };
  // EOD is more than an error mark: EvalSubtract uses it to learn that its operands are not both
  // numbers and moves on to nulls and dates.
  if (rank(a) == 0 || rank(b) == 0) return BSON_TYPE_EOD;
  return rank(a) >= rank(b) ? a : b;
}

// Uses kBadValue rather than the conversion failure code, so $convert's onError does not hide an
// unsupported decimal.
[[gnu::noinline, gnu::cold]] Status NoDecimal(std::string_view op) {
  return Status::Database(code::kBadValue,
                          "memdb does not support decimal values in " + std::string(op));
}

// Subtracts as unsigned, where overflow is defined to wrap: INT64_MIN minus 1 gives INT64_MAX.
// Signed subtraction would be undefined there.
int64_t WrappingSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// ---- parsing ----

Status ParseOperand(const bson_value_t& v, Node* out);

// Checks a single name, not a dotted path. The three names let through despite their '$' are the
// fields of a DBRef.
Status CheckFieldName(std::string_view name) {
  if (name.empty())
    return Status::Database(15998, "FieldPath field names may not be empty strings.");
  if (name[0] == '$' && name != "$id" && name != "$ref" && name != "$db") {
    return Status::Database(
        16410,
        "FieldPath field names may not start with '$'. Consider using $getField or "
        "$setField.");
  }
  if (name.find('\0') != std::string_view::npos) {
    return Status::Database(16411, "FieldPath field names may not contain '\\0'.");
  }
  return {};
}

Status CheckVariableName(std::string_view name) {
  if (name.empty()) return Status::Database(16869, "empty variable names are not allowed");
  // Bytes with the top bit set belong to non-ASCII UTF-8 characters, which variable names may
  // contain anywhere.
  auto high = [](char c) { return (static_cast<unsigned char>(c) & 0x80) != 0; };
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(name[0]) && !high(name[0])) {
    return Status::Database(
        16870,
        "'" + std::string(name) + "' starts with an invalid character for a user variable name");
  }
  // Digits and underscores are accepted from the second character on: "a_1" passes, "_a" and "1a"
  // do not.
  for (char c : name.substr(1)) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '_' && !high(c)) {
      return Status::Database(16871, "'" + std::string(name) +
                                         "' contains an invalid character for a variable name: '" +
                                         std::string(1, c) + "'");
    }
  }
  return {};
}

// Brings both spellings to one form that starts with a variable, checks it as a dotted path, then
// drops the variable. "$a.b" becomes "CURRENT.a.b" and leaves the path {a, b}; "$$ROOT" leaves an
// empty path.
[[gnu::noinline]] Status ParseFieldPath(std::string_view raw, Node* out) {
  if (raw.size() < 2) return Status::Database(16872, "'$' by itself is not a valid FieldPath");
  out->kind = Node::kPath;
  std::string full;
  if (raw[1] == '$') {
    std::string_view rest = raw.substr(2);
    std::string_view var = rest.substr(0, rest.find('.'));
    Status s = CheckVariableName(var);
    if (!s.ok()) return s;
    // Nothing in this evaluator rebinds CURRENT, so it means the same document as ROOT.
    if (var == "CURRENT" || var == "ROOT") {
      out->var = Node::kCurrent;
    } else if (var == "NOW") {
      out->var = Node::kNow;
    } else if (var == "REMOVE") {
      out->var = Node::kRemove;
    } else if (var == "CLUSTER_TIME" || var == "JS_SCOPE" || var == "IS_MR" ||
               var == "SEARCH_META") {
      return Status::Database(code::kBadValue,
                              "memdb does not support the variable $$" + std::string(var));
    } else {
      return Status::Database(17276, "Use of undefined variable: " + std::string(var));
    }
    // Keeping the variable in front lets the path check see a trailing dot: "$$ROOT." is refused
    // rather than read as "$$ROOT".
    full = std::string(rest);
  } else {
    out->var = Node::kCurrent;
    full = "CURRENT." + std::string(raw.substr(1));
  }
  Status s = CheckFieldPath(full);
  if (!s.ok()) return s;
  out->path = SplitPath(full);
  out->path.erase(out->path.begin());  // the variable
  return {};
}

// kAnyCount and kOwnSyntax match neither test and pass with whatever count was given.
[[gnu::noinline]] Status ArgumentCount(std::string_view name, int arity, size_t given) {
  if (arity == kTwoOrMore && given < 2) {
    return Status::Database(1257300, std::string(name) + " needs at least two arguments, had: " +
                                         std::to_string(given));
  }
  if (arity >= 0 && given != static_cast<size_t>(arity)) {
    return Status::Database(16020, "Expression " + std::string(name) + " takes exactly " +
                                       std::to_string(arity) + " arguments. " +
                                       std::to_string(given) + " were passed in.");
  }
  return {};
}

// $cond's {if, then, else} and $convert's {input, to, onError, onNull}, into
// `out->args` in that order; the absent optional ones stay missing constants.
[[gnu::noinline]] Status ParseNamedArguments(const bson_value_t& argument, const OpInfo& info,
                                             Node* out) {
  const bool cond = info.op == Op::kCond;
  static constexpr std::string_view kCond[] = {"if", "then", "else"};
  static constexpr std::string_view kConvert[] = {"input", "to", "onError", "onNull"};
  const std::string_view* names = cond ? kCond : kConvert;
  const size_t count = cond ? 3 : 4;
  // Sized before parsing so each argument lands in its fixed slot whatever the order of the
  // fields: {else, if, then} is still stored as if, then, else.
  out->args.resize(count);
  bool given[4] = {false, false, false, false};
  for (const auto& [key, value] : DocumentFields(argument)) {
    // An index equal to `count` means the name is not in the list.
    size_t i = std::find(names, names + count, key) - names;
    if (i == count) {
      return cond ? Fail(17083, {"Unrecognized parameter to $cond: ", key})
                  : Fail(code::kFailedToParse, {"$convert found an unknown argument: ", key});
    }
    Status s = ParseOperand(value, &out->args[i]);
    if (!s.ok()) return s;
    // Presence is tracked apart from the node, because an absent argument and one that was written
    // as a constant have the same kind.
    given[i] = true;
  }
  if (cond) {
    for (size_t i = 0; i < 3; ++i) {
      if (!given[i]) {
        // The codes run in step with the names: 17080 for a missing "if", 17081 for "then", 17082
        // for "else".
        return Fail(static_cast<int>(17080 + i), {"Missing '", names[i], "' parameter to $cond"});
      }
    }
    return {};
  }
  for (size_t i = 0; i < 2; ++i) {
    if (!given[i]) {
      return Fail(code::kFailedToParse, {"Missing '", names[i], "' parameter to $convert"});
    }
  }
  // EvalConvert tests these flags, so an onError of null, which is present, differs from no
  // onError at all.
  out->has_default = given[2];
  out->has_on_null = given[3];
  return {};
}

[[gnu::noinline]] Status SwitchTypeError(int code, std::string_view what, const bson_value_t& v) {
  return Fail(code, {what, TypeName(v.value_type)});
}

// One of $switch's branches, {case, then}, onto `out->args`.
[[gnu::noinline]] Status ParseBranch(const bson_value_t& branch, Node* out) {
  if (branch.value_type != BSON_TYPE_DOCUMENT) {
    return SwitchTypeError(40062, "$switch expected each branch to be an object, found: ", branch);
  }
  // The pair starts where the previous branch ended: for the second branch `at` is 2, so its case
  // goes to slot 2 and its then to slot 3. EvalSwitch relies on that layout.
  const size_t at = out->args.size();
  out->args.resize(at + 2);
  bool given[2] = {false, false};
  for (const auto& [key, value] : DocumentFields(branch)) {
    size_t i = key == "case" ? 0 : key == "then" ? 1 : 2;
    if (i == 2) return Fail(40063, {"$switch found an unknown argument to a branch: ", key});
    Status s = ParseOperand(value, &out->args[at + i]);
    if (!s.ok()) return s;
    given[i] = true;
  }
  if (!given[0]) return Fail(40064, {"$switch requires each branch have a 'case' expression"});
  if (!given[1]) return Fail(40065, {"$switch requires each branch have a 'then' expression."});
  return {};
}

// Into `out->args`: case, then, case, then, ..., and the default last when given.
[[gnu::noinline]] Status ParseSwitch(const bson_value_t& argument, Node* out) {
  if (argument.value_type != BSON_TYPE_DOCUMENT) {
    return SwitchTypeError(40060, "$switch requires an object as an argument, found: ", argument);
  }
  // "default" may be written before "branches", so it is held back until the pairs are complete
  // and then parsed into the last slot, where EvalSwitch reads it.
  const bson_value_t* fallback = nullptr;
  // Needs a name of its own, since `fallback` points into it after the loop ends.
  const auto fields = DocumentFields(argument);
  for (const auto& [key, value] : fields) {
    if (key == "default") {
      fallback = &value;
      continue;
    }
    if (key != "branches") return Fail(40067, {"$switch found an unknown argument: ", key});
    if (value.value_type != BSON_TYPE_ARRAY) {
      return SwitchTypeError(40061, "$switch expected an array for 'branches', found: ", value);
    }
    for (const bson_value_t& branch : ArrayElements(value)) {
      Status s = ParseBranch(branch, out);
      if (!s.ok()) return s;
    }
  }
  // A default alone is not enough; at least one branch must have been stored.
  if (out->args.empty()) return Fail(40068, {"$switch requires at least one branch."});
  // Leaving out the default is accepted here. It becomes an error during evaluation, when no case
  // is true.
  if (!fallback) return {};
  out->has_default = true;
  out->args.emplace_back();
  return ParseOperand(*fallback, &out->args.back());
}

// Tells a real server operator that memdb lacks from a name that is no expression at all, so a
// typing mistake gets a different code.
[[gnu::noinline]] Status UnknownOperator(std::string_view name) {
  if (IsServerOperator(name)) {
    return Fail(code::kBadValue, {"memdb does not support the expression ", name});
  }
  return Fail(code::kInvalidPipelineOperator, {"Unrecognized expression '", name, "'"});
}

// The operands of an operator that takes a list: the elements of an array, or a
// single operand as it stands.
[[gnu::noinline]] Status ParseArguments(const bson_value_t& argument, const OpInfo& info,
                                        Node* out) {
  if (argument.value_type != BSON_TYPE_ARRAY) {
    // A bare operand counts as one, so {$abs: "$x"} passes while {$subtract: 5} is refused for
    // having one argument instead of two.
    Status s = ArgumentCount(info.name, info.arity, 1);
    if (!s.ok()) return s;
    out->args.resize(1);
    return ParseOperand(argument, &out->args[0]);
  }
  std::vector<bson_value_t> operands = ArrayElements(argument);
  Status s = ArgumentCount(info.name, info.arity, operands.size());
  if (!s.ok()) return s;
  out->args.resize(operands.size());
  for (size_t i = 0; i < operands.size(); ++i) {
    s = ParseOperand(operands[i], &out->args[i]);
    if (!s.ok()) return s;
  }
  return {};
}

// Looks up the operator, fills in the node's header and then picks one of the argument forms:
// named fields, branches, one untouched operand or a list.
[[gnu::noinline]] Status ParseOperator(std::string_view name, const bson_value_t& argument,
                                       Node* out) {
  // The argument is kept without a look inside it: {$literal: "$a"} is the two-character string,
  // not the field a.
  if (name == "$literal") {
    out->kind = Node::kConstant;
    out->constant = argument;
    return {};
  }
  const OpInfo* info = nullptr;
  for (const OpInfo& o : kOps) {
    if (o.name == name) info = &o;
  }
  if (!info) return UnknownOperator(name);
  out->kind = Node::kOperator;
  out->op = info->op;
  out->name = info->name;
  out->target = info->target;
  if (info->op == Op::kSwitch) return ParseSwitch(argument, out);
  // Only $convert itself takes named arguments; its shorthands carry a target and are handled
  // below.
  if (info->op == Op::kConvert && info->target == BSON_TYPE_EOD) {
    if (argument.value_type != BSON_TYPE_DOCUMENT) {
      return Fail(code::kFailedToParse,
                  {"$convert expects an object of named arguments but found: ",
                   TypeName(argument.value_type)});
    }
    return ParseNamedArguments(argument, *info, out);
  }
  // An object means the named form of $cond. An array goes on to ParseArguments, which asks for
  // exactly three operands.
  if (info->op == Op::kCond && argument.value_type == BSON_TYPE_DOCUMENT) {
    return ParseNamedArguments(argument, *info, out);
  }
  if (info->target != BSON_TYPE_EOD) {
    // The $toX shorthands take their operand as it stands, an array included.
    out->args.resize(1);
    return ParseOperand(argument, &out->args[0]);
  }
  return ParseArguments(argument, *info, out);
}

// A look at the direct operands is enough, because nested literals are parsed first and have
// become constants by then if they could. No operands at all counts as constant.
bool AllConstant(const Node& n) {
  return std::all_of(n.args.begin(), n.args.end(),
                     [](const Node& a) { return a.kind == Node::kConstant; });
}

// Whether an array's keys are "0", "1", ... as evaluating it would write them.
bool CanonicalKeys(const bson_value_t& array) {
  bson_iter_t it;
  if (!bson_iter_init_from_data(&it, array.value.v_doc.data, array.value.v_doc.data_len)) {
    return false;
  }
  // Holds the ten digits of the largest uint32 and the terminator.
  char key[16];
  for (uint32_t i = 0; bson_iter_next(&it); ++i) {
    std::snprintf(key, sizeof key, "%u", i);
    if (std::string_view(bson_iter_key(&it), bson_iter_key_len(&it)) != key) return false;
  }
  return true;
}

// An array or object literal of constants evaluates to its own bytes: it is kept as one
// constant rather than built anew for every document.
void FoldConstant(const bson_value_t& v, Node* out) {
  if (!AllConstant(*out)) return;
  if (out->kind == Node::kArray && !CanonicalKeys(v)) return;
  out->kind = Node::kConstant;
  out->constant = v;
  out->args.clear();
  out->names.clear();
}

// Looks for duplicates among the names stored so far, so it must run before the new name is added,
// or each name would clash with itself.
[[gnu::noinline]] Status CheckLiteralField(const Node& literal, std::string_view name,
                                           const bson_value_t& v) {
  if (std::find(literal.names.begin(), literal.names.end(), name) != literal.names.end()) {
    return Fail(16406, {"duplicate field name specified in object literal: ", FormatValue(v)});
  }
  Status s = CheckFieldName(name);
  if (s.ok() && name.find('.') != std::string::npos) {
    return Fail(16412, {"FieldPath field names may not contain '.'. Consider using $getField or "
                        "$setField."});
  }
  return s;
}

// An object of expressions, {a: <expression>, ...}.
[[gnu::noinline]] Status ParseObjectLiteral(
    const bson_value_t& v, const std::vector<std::pair<std::string_view, bson_value_t>>& fields,
    Node* out) {
  out->kind = Node::kObject;
  out->names.reserve(fields.size());
  // names[i] and args[i] describe the same field; EvalObject walks them together.
  out->args.resize(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    Status s = CheckLiteralField(*out, fields[i].first, v);
    if (!s.ok()) return s;
    out->names.emplace_back(fields[i].first);
    s = ParseOperand(fields[i].second, &out->args[i]);
    if (!s.ok()) return s;
  }
  FoldConstant(v, out);
  return {};
}

[[gnu::noinline]] Status NotOneField(const bson_value_t& v) {
  return Fail(15983, {"An object representing an expression must have exactly one field: ",
                      FormatValue(v)});
}

// The first key decides how an object is read. {} and {a: 1} are literals, {$abs: 1} is an
// operator, and {$abs: 1, b: 2} is refused for its second field. In {a: 1, $abs: 2} the first key
// makes it a literal, whose field name check then refuses "$abs".
[[gnu::noinline]] Status ParseObject(const bson_value_t& v, Node* out) {
  const auto fields = DocumentFields(v);
  if (fields.empty() || fields[0].first.substr(0, 1) != "$") {
    return ParseObjectLiteral(v, fields, out);
  }
  if (fields.size() != 1) return NotOneField(v);
  return ParseOperator(fields[0].first, fields[0].second, out);
}

// Elements are expressions too, so ["$a", 1] is rebuilt for each document evaluated; an array made
// of constants may be folded instead.
[[gnu::noinline]] Status ParseArray(const bson_value_t& v, Node* out) {
  out->kind = Node::kArray;
  std::vector<bson_value_t> elements = ArrayElements(v);
  out->args.resize(elements.size());
  for (size_t i = 0; i < elements.size(); ++i) {
    Status s = ParseOperand(elements[i], &out->args[i]);
    if (!s.ok()) return s;
  }
  FoldConstant(v, out);
  return {};
}

// Parsing recurses once a nesting level of the expression; the functions on that
// path are kept out of line and small.
Status ParseOperand(const bson_value_t& v, Node* out) {
  switch (v.value_type) {
    case BSON_TYPE_UTF8:
      // A leading '$' is what makes a string a path. Text meant literally has to come through
      // $literal if it starts that way.
      if (v.value.v_utf8.len > 0 && v.value.v_utf8.str[0] == '$') {
        return ParseFieldPath(std::string_view(v.value.v_utf8.str, v.value.v_utf8.len), out);
      }
      break;
    case BSON_TYPE_DOCUMENT:
      return ParseObject(v, out);
    case BSON_TYPE_ARRAY:
      return ParseArray(v, out);
    default:
      break;
  }
  // The value is stored as a view, so the bytes of `v` must live as long as the node. Parse
  // ensures this by parsing its own copy.
  out->kind = Node::kConstant;
  out->constant = v;
  return {};
}

// ---- evaluation ----
// Each operator has a function of its own, kept out of line, so the frames of a
// deeply nested expression stay small.

Status Eval(const Node& n, const Variables& vars, Value* out);

// The value at path[i] and below, seen from `doc`. It and EvaluatePathArray call each other,
// moving `i` one name forward as they go down, and `i` must be less than path.size().
Value EvaluatePath(const bson_value_t& doc, const Path& path, size_t i);

// An array along a path: the rest of the path from each document in it, the
// missing ones left out.
Value EvaluatePathArray(const bson_value_t& array, const Path& path, size_t i) {
  leaseq::BsonPtr out = leaseq::NewBson();
  uint32_t n = 0;
  bson_iter_t it;
  bson_iter_init_from_data(&it, array.value.v_doc.data, array.value.v_doc.data_len);
  while (bson_iter_next(&it)) {
    const bson_value_t& e = *bson_iter_value(&it);
    // Scalars and arrays directly inside the array are passed over. For "$a.b" on {a: [{b: 1}, 2,
    // {c: 3}, {b: 4}]} the result is [1, 4].
    if (e.value_type != BSON_TYPE_DOCUMENT) continue;
    Value nested = EvaluatePath(e, path, i);
    if (nested.missing()) continue;
    // Counts the values kept, not the elements read, so the new array's keys have no gaps.
    std::string key = std::to_string(n++);
    bson_append_value(out.get(), key.c_str(), static_cast<int>(key.size()), &nested.v);
  }
  // With nothing found this is an empty array, not a missing value.
  return OwnedDocument(std::move(out), BSON_TYPE_ARRAY);
}

Value EvaluatePath(const bson_value_t& doc, const Path& path, size_t i) {
  bson_value_t field;
  if (!FindField(doc, path[i], &field)) return MissingValue();
  // No owner is attached: the view is good for as long as the bytes of `doc` are.
  if (i + 1 == path.size()) return View(field, nullptr);
  if (field.value_type == BSON_TYPE_DOCUMENT) return EvaluatePath(field, path, i + 1);
  if (field.value_type == BSON_TYPE_ARRAY) return EvaluatePathArray(field, path, i + 1);
  // A scalar with more path still to go has no fields: "$a.b" on {a: 5} is missing.
  return MissingValue();
}

Value EvalPath(const Node& n, const Variables& vars) {
  switch (n.var) {
    case Node::kRemove:
      return MissingValue();
    case Node::kNow:
      // A date has no fields, so "$$NOW.x" is missing.
      return n.path.empty() ? Date(vars.now_ms) : MissingValue();
    case Node::kCurrent:
      break;
  }
  if (n.path.empty()) return View(vars.root, nullptr);
  bson_value_t field;
  // The first name is looked up through root_fields, which remembers the fields it has read, so
  // several paths into one document share a single scan. Deeper names are searched afresh by
  // EvaluatePath.
  if (!vars.root_fields.Find(vars.root, n.path[0], &field)) return MissingValue();
  if (n.path.size() == 1) return View(field, nullptr);
  if (field.value_type == BSON_TYPE_DOCUMENT) return EvaluatePath(field, n.path, 1);
  if (field.value_type == BSON_TYPE_ARRAY) return EvaluatePathArray(field, n.path, 1);
  return MissingValue();
}

__attribute__((noinline)) Status EvalObject(const Node& n, const Variables& vars, Value* out) {
  leaseq::BsonPtr doc = leaseq::NewBson();
  for (size_t i = 0; i < n.args.size(); ++i) {
    Value v;
    Status s = Eval(n.args[i], vars, &v);
    if (!s.ok()) return s;
    // A missing value drops its field: {a: "$x"} gives {} when x is absent. EvalArray writes null
    // instead.
    if (v.missing()) continue;
    bson_append_value(doc.get(), n.names[i].c_str(), static_cast<int>(n.names[i].size()), &v.v);
  }
  *out = OwnedDocument(std::move(doc));
  return {};
}

__attribute__((noinline)) Status EvalArray(const Node& n, const Variables& vars, Value* out) {
  leaseq::BsonPtr array = leaseq::NewBson();
  for (size_t i = 0; i < n.args.size(); ++i) {
    Value v;
    Status s = Eval(n.args[i], vars, &v);
    if (!s.ok()) return s;
    std::string key = std::to_string(i);
    // Null holds the place so that later elements keep their index: ["$x", 1] without an x gives
    // [null, 1].
    if (v.missing()) {
      bson_append_null(array.get(), key.c_str(), static_cast<int>(key.size()));  // as the server
    } else {
      bson_append_value(array.get(), key.c_str(), static_cast<int>(key.size()), &v.v);
    }
  }
  *out = OwnedDocument(std::move(array), BSON_TYPE_ARRAY);
  return {};
}

// The values of an operator's operands: most operators have at most three, which are
// kept in place rather than allocated for every evaluation.
class Operands {
 public:
  // Call this before reading or writing values, since it decides where they live. Above kInline
  // the vector holds the whole list, not just the excess: four operands leave few_ unused.
  void resize(size_t n) {
    size_ = n;
    if (n > kInline) more_.resize(n);
  }
  size_t size() const { return size_; }
  // Chooses the storage on each call, which keeps begin, end and indexing in agreement.
  Value* begin() { return size_ > kInline ? more_.data() : few_; }
  Value* end() { return begin() + size_; }
  Value& operator[](size_t i) { return begin()[i]; }

 private:
  static constexpr size_t kInline = 3;
  Value few_[kInline];
  std::vector<Value> more_;
  size_t size_ = 0;
};

// Evaluates every operand into `values`.
Status EvalAll(const Node& n, const Variables& vars, Operands* values) {
  // The size is set first so that the pointers handed to Eval stay put. The first error stops the
  // rest from being evaluated.
  values->resize(n.args.size());
  for (size_t i = 0; i < n.args.size(); ++i) {
    Status s = Eval(n.args[i], vars, &(*values)[i]);
    if (!s.ok()) return s;
  }
  return {};
}

// Sums in int64 and changes to double at the first double operand or at an overflow. The first
// null or missing operand ends the work with null, so operands after it are not evaluated or
// type-checked. Ints whose sum outgrows int32 give a long: 2147483647 + 1 is 2147483648. With no
// operands the result is int 0.
__attribute__((noinline)) Status EvalAdd(const Node& n, const Variables& vars, Value* out) {
  int64_t long_total = 0;
  double double_total = 0;
  bson_type_t widest = BSON_TYPE_INT32;
  bool is_date = false;
  for (const Node& arg : n.args) {
    Value v;
    Status s = Eval(arg, vars, &v);
    if (!s.ok()) return s;
    if (Nullish(v)) {
      *out = Null();
      return {};
    }
    bson_type_t t = v.v.value_type;
    if (!IsNumber(t) && t != BSON_TYPE_DATE_TIME) {
      return Fail(16554, {"$add only supports numeric or date types, not ", TypeOf(v)});
    }
    if (t == BSON_TYPE_DECIMAL128) return NoDecimal("$add");
    bson_value_t operand = v.v;
    // A date joins the sum as its milliseconds but does not widen the number type; `is_date` makes
    // the result a date at the end.
    if (t == BSON_TYPE_DATE_TIME) {
      if (is_date) return Fail(16612, {"only one date allowed in an $add expression"});
      is_date = true;
      operand.value_type = BSON_TYPE_INT64;
      operand.value.v_int64 = v.v.value.v_datetime;
    } else {
      bson_type_t before = widest;
      widest = Widest(widest, t);
      // Carries the integer total over once, at the moment the type becomes double. After that
      // only double_total is kept up to date.
      if (before != widest && widest == BSON_TYPE_DOUBLE)
        double_total = static_cast<double>(long_total);
    }
    int64_t sum;
    // The builtin writes to `sum`, not to long_total, so the total from before an overflow is
    // still there to restart from in double.
    if (widest == BSON_TYPE_DOUBLE) {
      double_total += AsDouble(operand);
    } else if (__builtin_add_overflow(long_total, AsInt64(operand), &sum)) {
      // Past int64 the sum goes on in doubles.
      widest = BSON_TYPE_DOUBLE;
      double_total = static_cast<double>(long_total) + AsDouble(operand);
    } else {
      long_total = sum;
    }
  }
  if (is_date) {
    if (widest != BSON_TYPE_DOUBLE) {
      *out = Date(long_total);
      return {};
    }
    // The negated test refuses NaN as well as dates beyond int64, for which the rounding below has
    // no valid result. Within range, halves round away from zero: 1.5 ms becomes 2.
    if (!(double_total >= -9223372036854775808.0 && double_total < 9223372036854775808.0)) {
      return Fail(code::kOverflow, {"date overflow in $add"});
    }
    *out = Date(std::llround(double_total));
    return {};
  }
  *out = widest == BSON_TYPE_DOUBLE  ? Double(double_total)
         : widest == BSON_TYPE_INT64 ? Int64(long_total)
                                     : IntOrLong(long_total);
  return {};
}

// Keeps a double and an integer product side by side, since an operand not yet seen may turn the
// result into a double. The choice between them is made once, from `widest`, after the loop. No
// operands give int 1.
__attribute__((noinline)) Status EvalMultiply(const Node& n, const Variables& vars, Value* out) {
  double double_product = 1;
  int64_t long_product = 1;
  bson_type_t widest = BSON_TYPE_INT32;
  for (const Node& arg : n.args) {
    Value v;
    Status s = Eval(arg, vars, &v);
    if (!s.ok()) return s;
    if (Nullish(v)) {
      *out = Null();
      return {};
    }
    if (!Numeric(v)) return Fail(16555, {"$multiply only supports numeric types, not ", TypeOf(v)});
    if (v.v.value_type == BSON_TYPE_DECIMAL128) return NoDecimal("$multiply");
    widest = Widest(widest, v.v.value_type);
    double_product *= AsDouble(v.v);
    int64_t product;
    // After an overflow long_product is out of date, but it is no longer read for the result:
    // Widest does not narrow, so the type stays double.
    if (__builtin_mul_overflow(long_product, AsInt64(v.v), &product)) {
      widest = BSON_TYPE_DOUBLE;  // past int64 the double product stands
    } else {
      long_product = product;
    }
  }
  *out = widest == BSON_TYPE_DOUBLE  ? Double(double_product)
         : widest == BSON_TYPE_INT64 ? Int64(long_product)
                                     : IntOrLong(long_product);
  return {};
}

// Tries numbers first, then null, then dates. Int operands are subtracted in 64 bits and cannot
// overflow, so -2147483648 - 1 gives a long; a long difference past int64 becomes a double.
__attribute__((noinline)) Status EvalSubtract(const Node& n, const Variables& vars, Value* out) {
  Operands v;
  Status s = EvalAll(n, vars, &v);
  if (!s.ok()) return s;
  const Value &l = v[0], &r = v[1];
  // EOD here means that at least one side is not a number, and sends control past the numeric
  // cases.
  bson_type_t widest = Widest(l.v.value_type, r.v.value_type);
  if (widest == BSON_TYPE_DECIMAL128) return NoDecimal("$subtract");
  if (widest == BSON_TYPE_DOUBLE) {
    *out = Double(AsDouble(l.v) - AsDouble(r.v));
  } else if (widest == BSON_TYPE_INT64) {
    int64_t diff;
    *out = __builtin_sub_overflow(AsInt64(l.v), AsInt64(r.v), &diff)
               ? Double(AsDouble(l.v) - AsDouble(r.v))
               : Int64(diff);
  } else if (widest == BSON_TYPE_INT32) {
    *out = IntOrLong(AsInt64(l.v) - AsInt64(r.v));
  } else if (Nullish(l) || Nullish(r)) {
    *out = Null();
  } else if (l.v.value_type == BSON_TYPE_DATE_TIME) {
    // Date minus date is a long count of milliseconds; date minus number is an earlier or later
    // date, with a fraction in the number dropped. A number minus a date is not accepted and falls
    // to the error below.
    if (r.v.value_type == BSON_TYPE_DATE_TIME) {
      *out = Int64(WrappingSub(l.v.value.v_datetime, r.v.value.v_datetime));
    } else if (Numeric(r)) {
      if (r.v.value_type == BSON_TYPE_DECIMAL128) return NoDecimal("$subtract");
      *out = Date(WrappingSub(l.v.value.v_datetime, AsInt64(r.v)));
    } else {
      return Fail(16613, {"cant $subtract a ", TypeOf(r), " from a Date"});
    }
  } else {
    return Fail(16556, {"cant $subtract a", TypeOf(r), " from a ", TypeOf(l)});
  }
  return {};
}

// Division gives a double even for whole results: 4 / 2 is 2.0. A remainder keeps the wider
// operand type and takes the sign of the dividend: -7 mod 3 is -1.
__attribute__((noinline)) Status EvalDivideOrMod(const Node& n, const Variables& vars, Value* out) {
  Operands v;
  Status s = EvalAll(n, vars, &v);
  if (!s.ok()) return s;
  const Value &l = v[0], &r = v[1];
  const bool divide = n.op == Op::kDivide;
  if (Numeric(l) && Numeric(r)) {
    bson_type_t widest = Widest(l.v.value_type, r.v.value_type);
    if (widest == BSON_TYPE_DECIMAL128) return NoDecimal(n.name);
    double denominator = AsDouble(r.v);
    // One test covers int, long and double zeros, negative zero included.
    if (denominator == 0) {
      return divide ? Fail(16608, {"can't $divide by zero"}) : Fail(16610, {"can't $mod by zero"});
    }
    if (divide) {
      *out = Double(AsDouble(l.v) / denominator);
    } else if (widest == BSON_TYPE_DOUBLE) {
      *out = Double(std::fmod(AsDouble(l.v), denominator));
    } else {
      // The divisor cannot be 0 here, after the check above. For two ints the remainder fits an
      // int, as it is smaller in size than the divisor.
      int64_t a = AsInt64(l.v), b = AsInt64(r.v);
      int64_t rem = b == -1 ? 0 : a % b;  // INT64_MIN % -1 traps
      *out = widest == BSON_TYPE_INT64 ? Int64(rem) : Int32(static_cast<int32_t>(rem));
    }
    return {};
  }
  // Reached when one side is not a number, so {$divide: [null, 0]} is null and not a division by
  // zero.
  if (Nullish(l) || Nullish(r)) {
    *out = Null();
    return {};
  }
  return Fail(divide ? 16609 : 16611,
              {n.name, " only supports numeric types, not ", TypeOf(l), " and ", TypeOf(r)});
}

// As the server: integers to a non-negative integer power stay integers while the result
// fits (int, else long), anything else is a double.
__attribute__((noinline)) Status EvalPow(const Node& n, const Variables& vars, Value* out) {
  Operands v;
  Status s = EvalAll(n, vars, &v);
  if (!s.ok()) return s;
  const Value &base = v[0], &exp = v[1];
  if (Nullish(base) || Nullish(exp)) {
    *out = Null();
    return {};
  }
  if (!Numeric(base)) return Fail(28762, {"$pow's base must be numeric, not ", TypeOf(base)});
  if (!Numeric(exp)) return Fail(28763, {"$pow's exponent must be numeric, not ", TypeOf(exp)});
  const bson_type_t widest = Widest(base.v.value_type, exp.v.value_type);
  if (widest == BSON_TYPE_DECIMAL128) return NoDecimal("$pow");
  const double b = AsDouble(base.v), e = AsDouble(exp.v);
  // Comes before the type split, so integers and doubles get the same error instead of infinity.
  if (b == 0 && e < 0) return Fail(28764, {"$pow cannot take a base of 0 and a negative exponent"});
  if (widest == BSON_TYPE_DOUBLE) {
    *out = Double(std::pow(b, e));
    return {};
  }
  int64_t x = AsInt64(base.v), y = AsInt64(exp.v);
  // A negative power of an integer is whole only for 1 and -1: (-1)^-3 is -1 and (-1)^-2 is 1.
  // Other bases go to doubles, so 2^-1 is 0.5.
  if (y < 0) {
    if (x == 1 || x == -1) {
      const int64_t r = (x == -1 && (y % 2 != 0)) ? -1 : 1;
      *out = widest == BSON_TYPE_INT64 ? Int64(r) : Int32(static_cast<int32_t>(r));
    } else {
      *out = Double(std::pow(b, e));
    }
    return {};
  }
  int64_t result = 1;
  bool overflow = false;
  // Squares the base once a bit of the exponent and multiplies it in where the bit is set. For 3^5
  // the result goes 1, 3, 3, 243 while the base goes 3, 9, 81.
  for (int64_t base_pow = x; y > 0 && !overflow; y >>= 1) {
    if ((y & 1) != 0) overflow = __builtin_mul_overflow(result, base_pow, &result);
    // The base is not squared after the last bit, since that unused square could overflow and turn
    // a result that fits into a double.
    if (y > 1 && !overflow) overflow = __builtin_mul_overflow(base_pow, base_pow, &base_pow);
  }
  if (overflow) {
    *out = Double(std::pow(b, e));
  } else if (widest == BSON_TYPE_INT32) {
    *out = IntOrLong(result);
  } else {
    *out = Int64(result);
  }
  return {};
}

__attribute__((noinline)) Status EvalAbs(const Node& n, const Variables& vars, Value* out) {
  Value v;
  Status s = Eval(n.args[0], vars, &v);
  if (!s.ok()) return s;
  if (Nullish(v)) {
    *out = Null();
    return {};
  }
  if (!Numeric(v)) return Fail(28765, {"$abs only supports numeric types, not ", TypeOf(v)});
  switch (v.v.value_type) {
    case BSON_TYPE_DOUBLE:
      *out = Double(std::fabs(v.v.value.v_double));
      return {};
    case BSON_TYPE_DECIMAL128:
      return NoDecimal("$abs");
    default: {
      int64_t x = AsInt64(v.v);
      // The positive counterpart of this value does not fit in int64. The smallest int has no such
      // trouble, because it is widened first and comes out as the long 2147483648.
      if (x == INT64_MIN) return Fail(28680, {"can't take $abs of long long min"});
      *out = v.v.value_type == BSON_TYPE_INT64 ? Int64(std::abs(x)) : IntOrLong(std::abs(x));
      return {};
    }
  }
}

// One three-way comparison serves the seven operators, which differ in how they read its sign.
__attribute__((noinline)) Status EvalCompare(const Node& n, const Variables& vars, Value* out) {
  Operands v;
  Status s = EvalAll(n, vars, &v);
  if (!s.ok()) return s;
  // Missing sorts with undefined, below null, as in the server's value order.
  int c = CompareValues(v[0].v, v[1].v);
  switch (n.op) {
    case Op::kEq:
      *out = Bool(c == 0);
      break;
    case Op::kNe:
      *out = Bool(c != 0);
      break;
    case Op::kLt:
      *out = Bool(c < 0);
      break;
    case Op::kLte:
      *out = Bool(c <= 0);
      break;
    case Op::kGt:
      *out = Bool(c > 0);
      break;
    case Op::kGte:
      *out = Bool(c >= 0);
      break;
    // This is $cmp. The result is brought down to -1, 0 or 1, whatever size CompareValues returns.
    default:
      *out = Int32(c < 0 ? -1 : c > 0 ? 1 : 0);
      break;
  }
  return {};
}

__attribute__((noinline)) Status EvalLogic(const Node& n, const Variables& vars, Value* out) {
  // The truth value that settles the answer early: true for $or, false for $and. The operands
  // after it are not evaluated.
  const bool any = n.op == Op::kOr;
  for (const Node& arg : n.args) {
    Value v;
    Status s = Eval(arg, vars, &v);
    if (!s.ok()) return s;
    bool t = Truthy(v.v);
    // $not has exactly one operand, checked in parsing, so it is done in the first round.
    if (n.op == Op::kNot) {
      *out = Bool(!t);
      return {};
    }
    if (t == any) {
      *out = Bool(any);
      return {};
    }
  }
  *out = Bool(!any);
  return {};
}

// Looks for the first operand among the elements of the second and stops at the first one that
// compares equal.
__attribute__((noinline)) Status EvalIn(const Node& n, const Variables& vars, Value* out) {
  Operands v;
  Status s = EvalAll(n, vars, &v);
  if (!s.ok()) return s;
  if (v[1].v.value_type != BSON_TYPE_ARRAY) {
    return Fail(40081, {"$in requires an array as a second argument, found: ", TypeOf(v[1])});
  }
  bool found = false;
  bson_iter_t it;
  if (bson_iter_init_from_data(&it, v[1].v.value.v_doc.data, v[1].v.value.v_doc.data_len)) {
    while (!found && bson_iter_next(&it)) found = CompareValues(v[0].v, *bson_iter_value(&it)) == 0;
  }
  *out = Bool(found);
  return {};
}

__attribute__((noinline)) Status EvalMaxMin(const Node& n, const Variables& vars, Value* out) {
  Operands v;
  Status s = EvalAll(n, vars, &v);
  if (!s.ok()) return s;
  // Turns the comparison around for $max. With best 3 and x 5 the comparison is negative, times -1
  // is positive, so 5 is taken. Equal values leave the earlier one in place.
  const int sense = n.op == Op::kMax ? -1 : 1;
  // Stays missing when nothing but nulls was offered, and the result is then null.
  Value best = MissingValue();
  auto consider = [&](const Value& x) {
    if (Nullish(x)) return;  // nulls and missing values take no part
    if (best.missing() || CompareValues(best.v, x.v) * sense > 0) best = x;
  };
  // This holds for a lone operand. With two or more, an array is compared as a whole value. The
  // elements share the array's owner, so the chosen one stays valid after `v` is gone.
  if (v.size() == 1 && v[0].v.value_type == BSON_TYPE_ARRAY) {
    // One array operand stands for its elements.
    for (const bson_value_t& e : ArrayElements(v[0].v)) consider(View(e, v[0].keep));
  } else {
    for (const Value& x : v) consider(x);
  }
  *out = best.missing() ? Null() : best;
  return {};
}

__attribute__((noinline)) Status EvalCond(const Node& n, const Variables& vars, Value* out) {
  Value test;
  Status s = Eval(n.args[0], vars, &test);
  if (!s.ok()) return s;
  // The other branch is not evaluated, so its errors do not appear: a $cond that tests for 0 can
  // guard a $divide in its else.
  return Eval(n.args[Truthy(test.v) ? 1 : 2], vars, out);
}

__attribute__((noinline)) Status EvalSwitch(const Node& n, const Variables& vars, Value* out) {
  // Undoes ParseSwitch's layout: five operands with a default are two branches and the default.
  size_t branches = (n.args.size() - (n.has_default ? 1 : 0)) / 2;
  for (size_t i = 0; i < branches; ++i) {
    Value test;
    Status s = Eval(n.args[2 * i], vars, &test);
    if (!s.ok()) return s;
    // The first true case wins, and cases after it are not evaluated.
    if (Truthy(test.v)) return Eval(n.args[2 * i + 1], vars, out);
  }
  if (!n.has_default) {
    return Fail(40066, {"$switch could not find a matching branch for an input, and no default "
                        "was specified."});
  }
  return Eval(n.args.back(), vars, out);
}

__attribute__((noinline)) Status EvalIfNull(const Node& n, const Variables& vars, Value* out) {
  for (size_t i = 0; i < n.args.size(); ++i) {
    Status s = Eval(n.args[i], vars, out);
    if (!s.ok()) return s;
    // The last operand is returned as it is, even when null or missing. Operands after the first
    // usable one are not evaluated.
    if (!Nullish(*out) || i + 1 == n.args.size()) return {};
  }
  return {};
}

// ---- conversions ----

Status Unsupported(const Value& in, bson_type_t target) {
  // The helpers here that return kConversionFailure report errors that onError can replace;
  // EvalConvert looks at that code.
  return Fail(code::kConversionFailure, {"Unsupported conversion from ", TypeOf(in), " to ",
                                         TypeName(target), " in $convert with no onError value"});
}

Status Overflows(const std::string& shown) {
  return Status::Database(
      code::kConversionFailure,
      "Conversion would overflow target type in $convert with no onError value: " + shown);
}

// Must run before a double is cast to an integer, because the cast is undefined for NaN and
// infinity.
Status CheckFinite(double d) {
  if (std::isnan(d)) {
    return Status::Database(
        code::kConversionFailure,
        "Attempt to convert NaN value to integer type in $convert with no onError value");
  }
  if (std::isinf(d)) {
    return Status::Database(
        code::kConversionFailure,
        "Attempt to convert infinity value to integer type in $convert with no onError "
        "value");
  }
  return {};
}

Status ParseFailure(std::string_view text, std::string_view reason) {
  return Status::Database(code::kConversionFailure,
                          "Failed to parse number '" + std::string(text) +
                              "' in $convert with no onError value: " + std::string(reason));
}

// A base-10 integer string in [lo, hi], as the server's number parser reads it.
Status ParseInteger(std::string_view text, int64_t lo, int64_t hi, int64_t* out) {
  if (text.substr(0, 2) == "0x" || text.substr(0, 2) == "0X") {
    return Status::Database(
        code::kConversionFailure,
        "Illegal hexadecimal input in $convert with no onError value: " + std::string(text));
  }
  // Empty text and leading whitespace are refused by hand, since strtoll would skip the whitespace
  // without a word.
  if (text.empty()) return ParseFailure(text, "No digits");
  if (text[0] == ' ' || text[0] == '\t' || text[0] == '\n' || text[0] == '\r' || text[0] == '\v' ||
      text[0] == '\f') {
    return ParseFailure(text, "Leading whitespace");
  }
  // strtoll needs a terminated string, which a view does not promise.
  std::string s(text);
  // strtoll sets errno on overflow but does not clear it on success, so an older ERANGE would
  // otherwise be taken for this call's.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (end == s.c_str()) return ParseFailure(text, "No digits");
  // Refuses text after the number, such as "12a" or "1.5". An embedded NUL also stops the scan
  // early and is caught by the comparison with the size.
  if (end != s.c_str() + s.size()) return ParseFailure(text, "Did not consume whole string.");
  if (errno == ERANGE || v < lo || v > hi) return ParseFailure(text, "Out of range");
  *out = v;
  return {};
}

Status ParseDouble(std::string_view text, double* out) {
  // strtod reads hexadecimal, so these prefixes are turned away before it runs.
  if (text.substr(0, 2) == "0x" || text.substr(0, 2) == "0X" || text.substr(0, 3) == "-0x" ||
      text.substr(0, 3) == "-0X") {
    return Status::Database(
        code::kConversionFailure,
        "Illegal hexadecimal input in $convert with no onError value: " + std::string(text));
  }
  if (text.empty()) return ParseFailure(text, "No digits");
  if (std::isspace(static_cast<unsigned char>(text[0]))) {
    return ParseFailure(text, "Leading whitespace");
  }
  std::string s(text);
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  if (end == s.c_str()) return ParseFailure(text, "No digits");
  if (end != s.c_str() + s.size()) return ParseFailure(text, "Did not consume whole string.");
  *out = d;
  return {};
}

// Days from 1970-01-01 to a Gregorian date. Years are counted from March, which puts the leap day
// last, and grouped in eras of 400 years, or 146097 days. For 1970-01-01 the year becomes 1969,
// era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468 is 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Rounds toward minus infinity for negative years, so that yoe stays between 0 and 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Turns March into month 0 and February into month 11; (153 * month + 2) / 5 is then the number
  // of days before that month.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// YYYY-MM-DD[(T| )HH:MM[:SS[.fff]]][Z|(+|-)HH[:]MM], in UTC unless an offset is
// given. False for anything else.
bool ParseIsoDate(std::string_view s, int64_t* ms) {
  size_t i = 0;
  // Reads exactly `count` digits at the cursor. On failure the cursor and `out` are left as they
  // were.
  auto digits = [&](size_t count, int* out) {
    if (i + count > s.size()) return false;
    int v = 0;
    for (size_t k = 0; k < count; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += count;
    *out = v;
    return true;
  };
  auto expect = [&](char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  int year, month, day, hour = 0, minute = 0, second = 0, millis = 0;
  if (!digits(4, &year) || !expect('-') || !digits(2, &month) || !expect('-') || !digits(2, &day)) {
    return false;
  }
  // February has 29 here; the leap year test after it refuses the 29th in other years, so
  // 2023-02-29 fails and 2024-02-29 passes.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return false;
  int64_t offset_minutes = 0;
  if (i < s.size() && (s[i] == 'T' || s[i] == ' ')) {
    ++i;
    if (!digits(2, &hour) || !expect(':') || !digits(2, &minute)) return false;
    if (expect(':')) {
      if (!digits(2, &second)) return false;
      if (expect('.')) {
        size_t start = i;
        // The weight of the next fraction digit in milliseconds: 100, 10, 1, then 0. So ".5" gives
        // 500, and ".123456" gives 123 with the further digits read but not counted.
        int scale = 100;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
          millis += (s[i] - '0') * scale;
          scale /= 10;
          ++i;
        }
        if (i == start) return false;
      }
    }
    if (hour > 23 || minute > 59 || second > 59) return false;
    // The zone is read inside the time part, so a date without a time cannot carry one:
    // "2024-01-01Z" fails the end check below.
    if (expect('Z')) {
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      int sign = s[i++] == '-' ? -1 : 1;
      int oh, om;
      if (!digits(2, &oh)) return false;
      // The result is ignored on purpose of the format: "+02:00" and "+0200" are both read.
      expect(':');
      if (!digits(2, &om)) return false;
      offset_minutes = sign * (oh * 60 + om);
    }
  }
  if (i != s.size()) return false;
  // The offset is subtracted to reach UTC: 12:00+02:00 is 10:00. `ms` is written here, after the
  // last check, so a refused string leaves it alone.
  int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  *ms = ((days * 24 + hour) * 60 + minute - offset_minutes) * 60000 + second * 1000 + millis;
  return true;
}

std::string ShowDouble(double d) {
  bson_value_t v{};
  v.value_type = BSON_TYPE_DOUBLE;
  v.value.v_double = d;
  return FormatValue(v);
}

// Shares one path between int and long, which differ in the bounds `lo` and `hi` and in how
// `result` stores the number. Doubles lose their fraction toward zero.
Status ConvertToInteger(const Value& in, bson_type_t target, Value* out) {
  const bool to_int = target == BSON_TYPE_INT32;
  const int64_t lo = to_int ? INT32_MIN : INT64_MIN, hi = to_int ? INT32_MAX : INT64_MAX;
  auto result = [&](int64_t x) { *out = to_int ? Int32(static_cast<int32_t>(x)) : Int64(x); };
  const bson_value_t& v = in.v;
  switch (v.value_type) {
    case BSON_TYPE_BOOL:
      result(v.value.v_bool ? 1 : 0);
      return {};
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64: {
      int64_t x = AsInt64(v);
      if (x < lo || x > hi) return Overflows(std::to_string(x));
      result(x);
      return {};
    }
    case BSON_TYPE_DOUBLE: {
      double d = v.value.v_double;
      Status s = CheckFinite(d);
      if (!s.ok()) return s;
      // The first value past the range, compared with "less than". INT64_MAX itself has no exact
      // double and would round up to 2^63, letting an overflowing value through. For int,
      // 2147483647.9 passes and becomes 2147483647.
      double upper = to_int ? 2147483648.0 : 9223372036854775808.0;
      if (!(d >= static_cast<double>(lo) && d < upper)) return Overflows(ShowDouble(d));
      result(static_cast<int64_t>(d));
      return {};
    }
    case BSON_TYPE_UTF8: {
      int64_t x = 0;
      Status s = ParseInteger(std::string_view(v.value.v_utf8.str, v.value.v_utf8.len), lo, hi, &x);
      if (!s.ok()) return s;
      result(x);
      return {};
    }
    case BSON_TYPE_DATE_TIME:
      // A date is refused for int by type, even when its milliseconds would fit.
      if (to_int) return Unsupported(in, target);
      result(v.value.v_datetime);
      return {};
    case BSON_TYPE_DECIMAL128:
      return NoDecimal("$convert");
    default:
      return Unsupported(in, target);
  }
}

// Longs and dates beyond 2^53 may be rounded; that is not treated as a failure. Dates give their
// milliseconds.
Status ConvertToDouble(const Value& in, Value* out) {
  const bson_value_t& v = in.v;
  switch (v.value_type) {
    case BSON_TYPE_BOOL:
      *out = Double(v.value.v_bool ? 1 : 0);
      return {};
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
    case BSON_TYPE_DOUBLE:
      *out = Double(AsDouble(v));
      return {};
    case BSON_TYPE_DATE_TIME:
      *out = Double(static_cast<double>(v.value.v_datetime));
      return {};
    case BSON_TYPE_UTF8: {
      double d = 0;
      Status s = ParseDouble(std::string_view(v.value.v_utf8.str, v.value.v_utf8.len), &d);
      if (s.ok()) *out = Double(d);
      return s;
    }
    case BSON_TYPE_DECIMAL128:
      return NoDecimal("$convert");
    default:
      return Unsupported(in, BSON_TYPE_DOUBLE);
  }
}

// Longs and doubles are taken as milliseconds since 1970. An int is not accepted and falls to the
// unsupported case.
Status ConvertToDate(const Value& in, Value* out) {
  const bson_value_t& v = in.v;
  switch (v.value_type) {
    case BSON_TYPE_DATE_TIME:
      *out = in;
      return {};
    case BSON_TYPE_INT64:
      *out = Date(v.value.v_int64);
      return {};
    case BSON_TYPE_DOUBLE: {
      double d = v.value.v_double;
      Status s = CheckFinite(d);
      if (!s.ok()) return s;
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
        return Status::Database(code::kConversionFailure,
                                "Converting double to date overflows: " + ShowDouble(d));
      }
      *out = Date(static_cast<int64_t>(d));
      return {};
    }
    // An ObjectId carries its creation time in whole seconds, hence the factor 1000.
    case BSON_TYPE_OID:
      *out = Date(static_cast<int64_t>(bson_oid_get_time_t(&v.value.v_oid)) * 1000);
      return {};
    // Uses the seconds of the timestamp; its increment is dropped.
    case BSON_TYPE_TIMESTAMP:
      *out = Date(static_cast<int64_t>(v.value.v_timestamp.timestamp) * 1000);
      return {};
    case BSON_TYPE_UTF8: {
      std::string_view text(v.value.v_utf8.str, v.value.v_utf8.len);
      int64_t ms;
      // Answers kBadValue, so onError does not take over for a date string in a form memdb does
      // not read.
      if (!ParseIsoDate(text, &ms)) {
        // The server reads many more date formats than memdb.
        return Status::Database(
            code::kBadValue,
            "memdb converts only ISO 8601 strings to dates, not '" + std::string(text) + "'");
      }
      *out = Date(ms);
      return {};
    }
    case BSON_TYPE_DECIMAL128:
      return NoDecimal("$convert");
    default:
      return Unsupported(in, BSON_TYPE_DATE_TIME);
  }
}

// Strings, ObjectIds and dates are true whatever they hold, so the string "false" converts to
// true.
Status ConvertToBool(const Value& in, Value* out) {
  switch (in.v.value_type) {
    case BSON_TYPE_BOOL:
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_UTF8:
    case BSON_TYPE_OID:
    case BSON_TYPE_DATE_TIME:
      *out = Bool(Truthy(in.v));
      return {};
    default:
      return Fail(code::kBadValue, {"memdb does not convert ", TypeOf(in), " to bool"});
  }
}

[[gnu::noinline]] Status Convert(const Value& in, bson_type_t target, Value* out) {
  switch (target) {
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
      return ConvertToInteger(in, target, out);
    case BSON_TYPE_DOUBLE:
      return ConvertToDouble(in, out);
    case BSON_TYPE_DATE_TIME:
      return ConvertToDate(in, out);
    case BSON_TYPE_BOOL:
      return ConvertToBool(in, out);
    // These targets are known types that memdb leaves out, so they give kBadValue and bypass
    // onError. The default below is an ordinary conversion failure, which onError can catch.
    case BSON_TYPE_UTF8:
    case BSON_TYPE_OID:
    case BSON_TYPE_DECIMAL128:
      return Status::Database(code::kBadValue,
                              "memdb does not convert to " + std::string(TypeName(target)));
    default:
      return Unsupported(in, target);
  }
}

// $convert's "to": a type name or number.
[[gnu::noinline]] Status TargetType(const Value& to, bson_type_t* out) {
  static constexpr bson_type_t kTypes[] = {
      BSON_TYPE_DOUBLE,    BSON_TYPE_UTF8,      BSON_TYPE_DOCUMENT,   BSON_TYPE_ARRAY,
      BSON_TYPE_BINARY,    BSON_TYPE_UNDEFINED, BSON_TYPE_OID,        BSON_TYPE_BOOL,
      BSON_TYPE_DATE_TIME, BSON_TYPE_NULL,      BSON_TYPE_REGEX,      BSON_TYPE_DBPOINTER,
      BSON_TYPE_CODE,      BSON_TYPE_SYMBOL,    BSON_TYPE_CODEWSCOPE, BSON_TYPE_INT32,
      BSON_TYPE_TIMESTAMP, BSON_TYPE_INT64,     BSON_TYPE_DECIMAL128, BSON_TYPE_MINKEY,
      BSON_TYPE_MAXKEY};
  if (to.v.value_type == BSON_TYPE_UTF8) {
    std::string_view name(to.v.value.v_utf8.str, to.v.value.v_utf8.len);
    for (bson_type_t t : kTypes) {
      if (TypeName(t) == name) {
        *out = t;
        return {};
      }
    }
    return Status::Database(code::kBadValue, "Unknown type name: " + std::string(name));
  }
  if (Numeric(to)) {
    double d = AsDouble(to.v);
    // The decimal test is needed because AsDouble turns a decimal into 0. NaN differs from itself
    // and so is refused here too.
    if (to.v.value_type == BSON_TYPE_DECIMAL128 || d != std::trunc(d)) {
      return Status::Database(code::kFailedToParse,
                              "In $convert, numeric 'to' argument is not an integer");
    }
    for (bson_type_t t : kTypes) {
      // Types are matched by their BSON number, with MinKey as -1 rather than its enumerator's
      // value. The list has no entry for EOD, so 0 matches nothing.
      double number = t == BSON_TYPE_MINKEY ? -1 : static_cast<double>(t);
      if (number == d) {
        *out = t;
        return {};
      }
    }
    return Status::Database(
        code::kFailedToParse,
        "In $convert, numeric value for 'to' does not correspond to a BSON type: " +
            FormatValue(to.v));
  }
  return Fail(code::kFailedToParse,
              {"$convert's 'to' argument must be a string or number, but is ", TypeOf(to)});
}

// Null handling has a fixed order: a null input comes first and gives onNull or null, then a null
// "to" gives null, and only then is the value converted. onNull and onError are evaluated when
// they are needed, not before.
__attribute__((noinline)) Status EvalConvert(const Node& n, const Variables& vars, Value* out) {
  Value input;
  Status s = Eval(n.args[0], vars, &input);
  if (!s.ok()) return s;
  bson_type_t target = n.target;
  bool to_null = false;
  if (target == BSON_TYPE_EOD) {  // $convert itself
    Value to;
    s = Eval(n.args[1], vars, &to);
    if (!s.ok()) return s;
    // Remembered rather than acted on at once, because a null input must still get its onNull. A
    // bad type name, by contrast, fails even when the input is null.
    to_null = Nullish(to);
    if (!to_null) {
      s = TargetType(to, &target);
      if (!s.ok()) return s;
    }
  }
  if (Nullish(input)) {
    if (n.has_on_null) return Eval(n.args[3], vars, out);
    *out = Null();
    return {};
  }
  if (to_null) {
    *out = Null();
    return {};
  }
  s = Convert(input, target, out);
  // Only a failed conversion is replaced. Errors raised while evaluating the operands, and
  // kBadValue for what memdb does not support, go to the caller.
  if (s.code() == code::kConversionFailure && n.has_default) return Eval(n.args[2], vars, out);
  return s;
}

__attribute__((noinline)) Status EvalOperator(const Node& n, const Variables& vars, Value* out) {
  switch (n.op) {
    case Op::kAdd:
      return EvalAdd(n, vars, out);
    case Op::kSubtract:
      return EvalSubtract(n, vars, out);
    case Op::kMultiply:
      return EvalMultiply(n, vars, out);
    case Op::kDivide:
    case Op::kMod:
      return EvalDivideOrMod(n, vars, out);
    case Op::kPow:
      return EvalPow(n, vars, out);
    case Op::kAbs:
      return EvalAbs(n, vars, out);
    case Op::kCond:
      return EvalCond(n, vars, out);
    case Op::kSwitch:
      return EvalSwitch(n, vars, out);
    case Op::kIfNull:
      return EvalIfNull(n, vars, out);
    case Op::kEq:
    case Op::kNe:
    case Op::kLt:
    case Op::kLte:
    case Op::kGt:
    case Op::kGte:
    case Op::kCmp:
      return EvalCompare(n, vars, out);
    case Op::kAnd:
    case Op::kOr:
    case Op::kNot:
      return EvalLogic(n, vars, out);
    case Op::kIn:
      return EvalIn(n, vars, out);
    case Op::kMax:
    case Op::kMin:
      return EvalMaxMin(n, vars, out);
    case Op::kConvert:
      return EvalConvert(n, vars, out);
    case Op::kType:
    case Op::kIsNumber: {
      Value v;
      Status s = Eval(n.args[0], vars, &v);
      if (!s.ok()) return s;
      *out = n.op == Op::kType ? StaticString(TypeName(v.v.value_type)) : Bool(Numeric(v));
      return {};
    }
  }
  // Reached if an Op gets no case in the switch above, so a new operator needs an entry both here
  // and in kOps.
  return Status::Database(code::kInternalError, "unhandled expression operator");
}

// The recursive step of evaluation. A constant comes back as a view without an owner, so the
// expression must outlive the result, or the caller must copy it with OwnedValue.
Status Eval(const Node& n, const Variables& vars, Value* out) {
  switch (n.kind) {
    case Node::kConstant:
      *out = View(n.constant, nullptr);
      return {};
    case Node::kPath:
      *out = EvalPath(n, vars);
      return {};
    case Node::kObject:
      return EvalObject(n, vars, out);
    case Node::kArray:
      return EvalArray(n, vars, out);
    case Node::kOperator:
      return EvalOperator(n, vars, out);
  }
  return {};
}

}  // namespace

// Checks each part of a dotted path by CheckFieldName. The empty path and the trailing dot are
// tested first, as they have codes of their own.
Status CheckFieldPath(std::string_view dotted) {
  if (dotted.empty())
    return Status::Database(40352, "FieldPath cannot be constructed with empty string");
  if (dotted.back() == '.') return Status::Database(40353, "FieldPath must not end with a '.'.");
  for (const std::string& c : SplitPath(dotted)) {
    Status s = CheckFieldName(c);
    if (!s.ok()) return s;
  }
  return {};
}

Value MissingValue() { return Value{}; }

// Copies a value so that it no longer depends on where it came from. The copy is the single field
// of a small document, and the result is a view into that document which also shares its
// ownership.
Value OwnedValue(const bson_value_t& v) {
  leaseq::BsonPtr holder = leaseq::NewBson();
  bson_append_value(holder.get(), "", 0, &v);
  std::shared_ptr<const bson_t> keep(holder.release(), leaseq::BsonDeleter{});
  bson_iter_t it;
  bson_iter_init(&it, keep.get());
  bson_iter_next(&it);
  return View(*bson_iter_value(&it), keep);
}

// Takes over `doc` without copying its bytes. Arrays and documents have the same encoding, so
// setting the type is enough to present the buffer as either.
Value OwnedDocument(leaseq::BsonPtr doc, bson_type_t type) {
  std::shared_ptr<const bson_t> keep(doc.release(), leaseq::BsonDeleter{});
  bson_value_t v = DocumentValue(*keep);
  v.value_type = type;
  return View(v, keep);
}

// Only missing, null, undefined, false and zero are false; empty strings, arrays and documents are
// true.
bool Truthy(const bson_value_t& v) {
  switch (v.value_type) {
    case BSON_TYPE_EOD:
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
      return false;
    case BSON_TYPE_BOOL:
      return v.value.v_bool;
    case BSON_TYPE_INT32:
      return v.value.v_int32 != 0;
    case BSON_TYPE_INT64:
      return v.value.v_int64 != 0;
    case BSON_TYPE_DOUBLE:
      return v.value.v_double != 0;  // NaN is true
    case BSON_TYPE_DECIMAL128: {
      bson_value_t zero{};
      zero.value_type = BSON_TYPE_INT32;
      return CompareValues(v, zero) != 0;
    }
    default:
      return true;
  }
}

// Finds a top-level field while reading the document at most once over a series of calls. On {a,
// b, c}, a search for b stores a and b; a later one for a is answered from the store, and one for
// c reads on from there. The document is read from the first call on, so one lookup must stay with
// one document. It changes its own state although const, so threads must not share it.
bool FieldLookup::Find(const bson_value_t& doc, std::string_view name, bson_value_t* out) const {
  // The first kInline fields sit in the object and the rest in the vector, under one running
  // index.
  auto at = [this](size_t i) -> Field& { return i < kInline ? few_[i] : more_[i - kInline]; };
  for (size_t i = 0; i < count_; ++i) {
    if (at(i).name == name) {
      *out = at(i).value;
      return true;
    }
  }
  // 0 means not started, 1 reading, and 2 finished or not a container. In state 2 only the stored
  // fields are searched.
  if (state_ == 0) {
    const bool container =
        doc.value_type == BSON_TYPE_DOCUMENT || doc.value_type == BSON_TYPE_ARRAY;
    state_ =
        container && bson_iter_init_from_data(&it_, doc.value.v_doc.data, doc.value.v_doc.data_len)
            ? 1
            : 2;
  }
  // On from where the last lookup stopped; the first field of a name is the one found.
  while (state_ == 1) {
    if (!bson_iter_next(&it_)) {
      state_ = 2;
      break;
    }
    Field f{{bson_iter_key(&it_), bson_iter_key_len(&it_)}, *bson_iter_value(&it_)};
    if (count_ < kInline) {
      few_[count_] = f;
    } else {
      more_.push_back(f);
    }
    ++count_;
    if (f.name == name) {
      *out = f.value;
      return true;
    }
  }
  return false;
}

// Defined here, where Node is complete; destroying root_ requires the full type.
Expression::Expression() = default;
Expression::~Expression() = default;
Expression::Expression(Expression&&) noexcept = default;
Expression& Expression::operator=(Expression&&) noexcept = default;

// Builds into a local and moves it out on success, so a failure leaves `out` untouched. The move
// keeps the copied bytes at the same address, and the tree's views into them stay valid.
Status Expression::Parse(const bson_value_t& argument, Expression* out) {
  Expression e;
  e.source_ = leaseq::NewBson();
  // The argument is wrapped under an empty key because a BSON value can only be stored as a field
  // of a document.
  bson_append_value(e.source_.get(), "", 0, &argument);
  bson_iter_t it;
  bson_iter_init(&it, e.source_.get());
  bson_iter_next(&it);
  e.root_ = std::make_unique<Node>();
  Status s = ParseOperand(*bson_iter_value(&it), e.root_.get());
  if (!s.ok()) return s;
  *out = std::move(e);
  return {};
}

// Returns one parsed tree for equal arguments, found by their encoded bytes. The bytes include the
// type, so int 1 and double 1.0 are different keys. Failed parses are not added and are parsed
// again next time.
Status Expression::ParseShared(const bson_value_t& argument,
                               std::shared_ptr<const Expression>* out) {
  static auto* cache = new ParseCache<Expression>();  // never destroyed: threads may outlive main
  leaseq::BsonPtr key = leaseq::NewBson();
  bson_append_value(key.get(), "", 0, &argument);
  // Views the bytes of `key`, which therefore has to stay alive until the Add below.
  const std::string_view bytes(reinterpret_cast<const char*>(bson_get_data(key.get())), key->len);
  if (std::shared_ptr<const Expression> found = cache->Find(bytes)) {
    *out = std::move(found);
    return {};
  }
  auto parsed = std::make_shared<Expression>();
  Status s = Parse(argument, parsed.get());
  if (!s.ok()) return s;
  cache->Add(bytes, parsed);
  *out = std::move(parsed);
  return {};
}

Status Expression::Evaluate(const Variables& vars, Value* out) const {
  // An expression that was default-constructed and not parsed has no tree and evaluates to
  // missing.
  if (!root_) {
    *out = MissingValue();
    return {};
  }
  return Eval(*root_, vars, out);
}

}  // namespace memdb
