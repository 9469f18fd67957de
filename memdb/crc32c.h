// CRC-32C (Castagnoli): the OP_MSG checksum, and the journal's record checksum.
#pragma once

#include <cstdint>
#include <span>

namespace memdb {

uint32_t Crc32c(std::span<const uint8_t> bytes);

}  // namespace memdb
