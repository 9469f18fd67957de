// Checks of BSON documents from outside (a peer, a file) before libbson's recursive
// validator may see them.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <span>

#include "status/status.h"

namespace memdb {

// Nesting beyond this is refused before libbson's recursive validator sees it, so a
// hostile message cannot exhaust a connection thread's stack.
constexpr int kMaxBsonDepth = 200;

// True when the elements left in `it`, at nesting level `depth`, nest no deeper than
// kMaxBsonDepth. Only bounds nesting; structural faults are left to bson_validate,
// which walks the same elements in the same order and so never recurses past what
// was checked here.
bool DepthWithin(bson_iter_t* it, int depth);

// True when `bytes` is a BSON document that is plainly sound: of the common element
// types only (no code, regex, symbol, DBPointer, undefined, or binary of subtype 2), keys
// and strings in ASCII, at most kMaxBsonDepth levels. Then libbson's validation and the
// nesting bound accept it too; false decides nothing, and leaves the document to them.
// One pass over the bytes, without recursion.
bool PlainlySound(std::span<const uint8_t> bytes);

// OK when `bytes` are exactly one sound BSON document nested at most kMaxBsonDepth deep,
// else InvalidArgument saying what is wrong with them. For documents that come from
// anywhere but a peer too (files): the depth is checked before libbson's recursive
// validator runs.
leaseq::Status CheckDocument(std::span<const uint8_t> bytes);

}  // namespace memdb
