// The HTTP handlers, one file each. A handler sets the status and writes the body.
#pragma once

#include "http/router.h"

namespace leaseq {

void Put(http::ResponseWriter& w, http::Request& r);
void Take(http::ResponseWriter& w, http::Request& r);
void Finish(http::ResponseWriter& w, http::Request& r);

}  // namespace leaseq
