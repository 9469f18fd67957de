// The two ways a storage operation fails, as the handlers tell them apart. Made once, so
// that failing never allocates (a failure may be the want of memory itself); the client's
// own texts never reach a caller.
#pragma once

#include "status/status.h"

namespace leaseq {

// An identifier that is not 24 hexadecimal digits.
inline const Status ErrIncorrectFormat = Status::InvalidArgument("incorrect_format");
// Every failure of the database, of reading what it returned, or of memory on the way.
inline const Status ErrInternalError = Status::Internal("internal_error");

}  // namespace leaseq
