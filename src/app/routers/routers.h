// The HTTP handlers, one file each. A handler sets the status and writes the body.
#pragma once

#include "http/router.h"

namespace leaseq {

void Put(http::ResponseWriter& w, http::Request& r);
void Take(http::ResponseWriter& w, http::Request& r);
void Finish(http::ResponseWriter& w, http::Request& r);
void Extend(http::ResponseWriter& w, http::Request& r);
void Release(http::ResponseWriter& w, http::Request& r);
void Dead(http::ResponseWriter& w, http::Request& r);
void Redrive(http::ResponseWriter& w, http::Request& r);

}  // namespace leaseq
