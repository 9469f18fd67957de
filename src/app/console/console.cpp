/*
 * Answers the console's paths from files held in memory. Registration walks the embedded files
 * once and gives each a handler that writes its bytes with a fixed set of headers; the root path
 * gets a redirect instead.
 */
#include "app/console/console.h"

#include <string>
#include <string_view>

#include "app/api/metered.h"
#include "app/console/assets.h"

namespace leaseq::console {
namespace {

std::string_view contentType(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

void serve(http::ResponseWriter& w, const EmbeddedFile& file) {
  w.SetHeader("Content-Type", contentType(file.name));
  w.SetHeader("Content-Security-Policy", kContentSecurityPolicy);
  // Browsers then go by the declared type, so a new kind of file needs its own case in contentType
  // to work as a script or style.
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.SetHeader("X-Frame-Options", "DENY");
  w.SetHeader("Referrer-Policy", "no-referrer");
  // The files change only with the binary; no-cache revalidates after an upgrade.
  w.SetHeader("Cache-Control", "no-cache");
  w.WriteHeader(200);
  w.Write(file.bytes);
}

}  // namespace

void RegisterConsole(http::Router& router) {
  for (const EmbeddedFile& file : EmbeddedFiles()) {
    // The handler keeps this pointer, so the embedded files must stay in place as long as the
    // router serves.
    const EmbeddedFile* f = &file;
    http::Handler h =
        api::Metered("/console", [f](http::ResponseWriter& w, http::Request&) { serve(w, *f); });
    if (file.name == "index.html") {
      router.Handle("/console", h);
      router.Handle("/console/", h);
    } else {
      router.Handle("/console/" + std::string(file.name), h);
    }
  }
  router.Handle("/", api::Metered("/", [](http::ResponseWriter& w, http::Request& r) {
                  w.SetHeader("Location", "/console");
                  // GET gets the type and a short body, HEAD the type alone, and other methods
                  // just the status and Location.
                  const bool get = r.Method() == "GET";
                  if (get || r.Method() == "HEAD") {
                    w.SetHeader("Content-Type", "text/html; charset=utf-8");
                  }
                  w.WriteHeader(302);
                  if (get) w.Write("<a href=\"/console\">Found</a>.\n\n");
                }));
}

}  // namespace leaseq::console
