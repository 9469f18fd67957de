/*
 * Works out a body's media type by matching its leading bytes against two constant tables, first
 * HTML tags and then byte signatures, before falling back on whether a binary byte occurs. The
 * body is cut to its first 512 bytes up front, so each check sees at most that prefix. Markup
 * checks run on a view with leading whitespace skipped, while signatures are compared from the
 * very first byte. The first match decides, and no state is kept between calls.
 */
#include "http/sniff.h"

#include <array>
#include <cstdint>

namespace leaseq::http {
namespace {

constexpr size_t kSniffLen = 512;

bool IsWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// Tabs and line breaks do not count, so "<html" followed by a newline is not taken as HTML.
bool IsTagEnd(unsigned char c) { return c == ' ' || c == '>'; }

// The bytes that make a resource binary rather than text.
bool IsBinary(unsigned char c) {
  // Tab, line feed, form feed, carriage return and escape (0x1b) are left out, as are all bytes
  // from 0x20 up, so UTF-8 text passes as text.
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

std::string_view SkipWhitespace(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsWhitespace(static_cast<unsigned char>(s[i]))) ++i;
  // For input that is all whitespace `i` equals the size, which substr accepts, giving an empty
  // view.
  return s.substr(i);
}

// `pattern` upper-case; the data matches it letter for letter without regard to case and
// must then hold a tag-ending byte.
bool HtmlTag(std::string_view data, std::string_view pattern) {
  // The extra byte is the tag end read after the loop.
  if (data.size() < pattern.size() + 1) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    // Folds the data alone, so a lower-case letter in a pattern could never match.
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    if (c != static_cast<unsigned char>(pattern[i])) return false;
  }
  // Keeps a short tag from claiming a longer one: for "<body>", "<B" finds 'o' here and fails, and
  // "<BODY" matches later.
  return IsTagEnd(static_cast<unsigned char>(data[pattern.size()]));
}

// An ISO BMFF box of type "ftyp" naming an mp4 brand.
bool IsMp4(std::string_view data) {
  if (data.size() < 12) return false;
  const auto byte = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(data[i]));
  };
  const uint32_t box = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // A box reaching past the 512-byte prefix is refused, which also keeps the reads below within
  // `data`.
  if (box % 4 != 0 || box > data.size() || data.substr(4, 4) != "ftyp") return false;
  // With a box of 24 bytes, this compares the brands at 8, 16 and 20; a box too short for a brand
  // yields false.
  for (size_t st = 8; st + 3 <= box; st += 4) {
    if (st == 12) continue;  // the minor version, not a brand
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// `mask` is ANDed with the data before comparing with `pattern`; an empty mask means exact.
// `test`, when set, decides instead.
struct Signature {
  // When not empty, at least as long as `pattern`, since it is indexed alongside it. Where a mask
  // byte is zero the pattern byte must be zero too, or nothing matches.
  std::string_view mask;
  std::string_view pattern;
  // Returned to the caller as a view, so it must refer to storage that outlives the call, as the
  // literals do.
  std::string_view type;
  bool (*test)(std::string_view data) = nullptr;
};

bool Matches(std::string_view data, const Signature& sig) {
  if (sig.test != nullptr) return sig.test(data);
  if (data.size() < sig.pattern.size()) return false;
  for (size_t i = 0; i < sig.pattern.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (!sig.mask.empty()) c &= static_cast<unsigned char>(sig.mask[i]);
    if (c != static_cast<unsigned char>(sig.pattern[i])) return false;
  }
  return true;
}

using namespace std::string_view_literals;

constexpr std::array kHtmlTags = {
    "<!DOCTYPE HTML"sv,
    "<HTML"sv,
    "<HEAD"sv,
    "<SCRIPT"sv,
    "<IFRAME"sv,
    "<H1"sv,
    "<DIV"sv,
    "<FONT"sv,
    "<TABLE"sv,
    "<A"sv,
    "<STYLE"sv,
    "<TITLE"sv,
    "<B"sv,
    "<BODY"sv,
    "<BR"sv,
    "<P"sv,
    "<!--"sv,
};

// Bytes 4 to 7 hold the chunk size, which varies from file to file, so they are ignored.
constexpr std::string_view kRiffMask = "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff"sv;
// Embedded OpenType: whatever comes first, "LP" at offset 34.
constexpr std::string_view kEotMask =
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff"sv;
// 34 zero bytes, equal to what the mask leaves of the data, then "LP": fewer than 36 bytes cannot
// match.
constexpr std::string_view kEotPattern =
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv;

// In the order they are tried; the first that matches decides.
const Signature kSignatures[] = {
    {{}, "%PDF-"sv, "application/pdf"sv},
    {{}, "%!PS-Adobe-"sv, "application/postscript"sv},
    // Byte order marks, with at least one byte after them.
    {"\xff\xff\x00\x00"sv, "\xfe\xff\x00\x00"sv, "text/plain; charset=utf-16be"sv},
    {"\xff\xff\x00\x00"sv, "\xff\xfe\x00\x00"sv, "text/plain; charset=utf-16le"sv},
    {"\xff\xff\xff\x00"sv, "\xef\xbb\xbf\x00"sv, "text/plain; charset=utf-8"sv},
    // Images.
    {{}, "\x00\x00\x01\x00"sv, "image/x-icon"sv},
    {{}, "\x00\x00\x02\x00"sv, "image/x-icon"sv},
    {{}, "BM"sv, "image/bmp"sv},
    {{}, "GIF87a"sv, "image/gif"sv},
    {{}, "GIF89a"sv, "image/gif"sv},
    {"\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff\xff\xff"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv,
     "image/webp"sv},
    {{}, "\x89PNG\x0d\x0a\x1a\x0a"sv, "image/png"sv},
    {{}, "\xff\xd8\xff"sv, "image/jpeg"sv},
    // Audio and video.
    {{}, ".snd"sv, "audio/basic"sv},
    {kRiffMask, "FORM\x00\x00\x00\x00\x41IFF"sv, "audio/aiff"sv},
    {{}, "ID3"sv, "audio/mpeg"sv},
    {{}, "OggS\x00"sv, "application/ogg"sv},
    {{}, "MThd\x00\x00\x00\x06"sv, "audio/midi"sv},
    {kRiffMask, "RIFF\x00\x00\x00\x00\x41VI "sv, "video/avi"sv},
    {kRiffMask, "RIFF\x00\x00\x00\x00WAVE"sv, "audio/wave"sv},
    {{}, {}, "video/mp4"sv, IsMp4},
    {{}, "\x1a\x45\xdf\xa3"sv, "video/webm"sv},
    // Fonts.
    {kEotMask, kEotPattern, "application/vnd.ms-fontobject"sv},
    {{}, "\x00\x01\x00\x00"sv, "font/ttf"sv},
    {{}, "OTTO"sv, "font/otf"sv},
    {{}, "ttcf"sv, "font/collection"sv},
    {{}, "wOFF"sv, "font/woff"sv},
    {{}, "wOF2"sv, "font/woff2"sv},
    // Archives.
    {{}, "\x1f\x8b\x08"sv, "application/x-gzip"sv},
    {{}, "PK\x03\x04"sv, "application/zip"sv},
    {{}, "Rar!\x1a\x07\x00"sv, "application/x-rar-compressed"sv},
    {{}, "Rar!\x1a\x07\x01\x00"sv, "application/x-rar-compressed"sv},
    {{}, "\x00\x61sm"sv, "application/wasm"sv},
};

}  // namespace

std::string_view SniffContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);

  const std::string_view markup = SkipWhitespace(data);
  for (std::string_view tag : kHtmlTags) {
    if (HtmlTag(markup, tag)) return "text/html; charset=utf-8";
  }
  // Unlike the HTML tags, this is case-sensitive and needs no tag end after it.
  if (markup.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";

  for (const Signature& sig : kSignatures) {
    if (Matches(data, sig)) return sig.type;
  }

  // Comes after the signatures because many binary formats are recognised by bytes this would
  // reject. An empty body skips the loop and is plain text.
  for (char c : data) {
    if (IsBinary(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace leaseq::http
