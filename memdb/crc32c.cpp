/*
 * Computes the checksum with Boost.CRC, reflecting input and output; empty input gives 0.
 */
#include "memdb/crc32c.h"

#include <boost/crc.hpp>

namespace memdb {

uint32_t Crc32c(std::span<const uint8_t> bytes) {
  boost::crc_optimal<32, 0x1EDC6F41, 0xFFFFFFFF, 0xFFFFFFFF, true, true> crc;
  crc.process_bytes(bytes.data(), bytes.size());
  return crc.checksum();
}

}  // namespace memdb
