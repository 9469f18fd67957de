#pragma once

#include <string_view>

namespace leaseq::http {

// The media type of a body judged from its first bytes (at most 512 are looked at), after
// the MIME-sniffing rules browsers use: markup, document, image, audio, video, font and
// archive signatures; "text/plain; charset=utf-8" when no binary byte occurs; else
// "application/octet-stream".
std::string_view SniffContentType(std::string_view data);

}  // namespace leaseq::http
