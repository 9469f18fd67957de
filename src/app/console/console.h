// The web console: a page and its script and style, served from the binary, that manage
// the queues through the HTTP API alone. Served only when LEASEQ_CONSOLE=1.
#pragma once

#include "http/router.h"

namespace leaseq::console {

// The policy every console answer carries: nothing but the console's own files, no inline
// script or style, no frames, no form posts.
inline constexpr char kContentSecurityPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// "/console" and "/console/" (the page), "/console/<file>" for each other file, and "/",
// which redirects (302) to "/console". Every method is answered alike, as the API's are.
void RegisterConsole(http::Router& router);

}  // namespace leaseq::console
