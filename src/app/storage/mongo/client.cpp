#include "app/storage/mongo/client.h"

namespace leaseq {

DatabaseHandle Database;

}  // namespace leaseq
