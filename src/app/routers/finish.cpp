// "/api/v1/finish": deletes the task named by the body's "id".
#include <string>

#include "app/routers/body.h"
#include "app/routers/routers.h"
#include "app/storage/mongo/collections/tasks.h"

namespace leaseq {

void Finish(http::ResponseWriter& w, http::Request& r) {
  std::string id;
  json::RecordDecoder decoder;
  // Only 24 characters can name a task; keeping one more still tells a longer id apart.
  decoder.BindString("id", &id, 25);
  if (DecodeBody(r, decoder) != json::DecodeStatus::kOk) {
    w.WriteHeader(400);
    return;
  }
  w.WriteHeader(Finish(std::string_view(id)) ? 500 : 202);
}

}  // namespace leaseq
