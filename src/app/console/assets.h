// The console's files, built into the binary from src/app/console (embed.cmake).
#pragma once

#include <string_view>
#include <vector>

namespace leaseq::console {

struct EmbeddedFile {
  std::string_view name;  // as in src/app/console: "index.html", "console.js"
  std::string_view bytes;
};

const std::vector<EmbeddedFile>& EmbeddedFiles();

}  // namespace leaseq::console
