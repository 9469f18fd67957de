#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace leaseq::http {

// The segments of a path as written, without the leading "/" ("/a//b" gives "a", "", "b").
// `path` must start with "/".
std::vector<std::string_view> Split(std::string_view path);

// The segments of an absolute path ("/a/b%20c/" gives "a", "b c", ""), each percent-decoded;
// nullopt when `path` does not start with "/" or holds a malformed escape.
std::optional<std::vector<std::string>> DecodeSegments(std::string_view path);

// Whether DecodeSegments would accept `path`, without decoding it.
bool WellFormedPath(std::string_view path);

// The path of a request target, still percent-encoded: "/p" for the origin form "/p?q"; for
// the absolute form "http://h/p?q" the part after the authority, empty when there is none or
// the rest is opaque ("urn:x"); empty for CONNECT's authority form "h:443"; "*" for "*".
// nullopt for what is no target: empty, with a control byte, a relative path, a malformed
// escape in the path, a scheme not starting with a letter, a bad port or host character.
std::optional<std::string_view> TargetPath(std::string_view method, std::string_view target);

// `path` in clean form: empty segments dropped except a trailing slash, "." and ".."
// segments (judged after decoding) resolved, ".." never above the root. Kept segments keep
// their escapes, so the result names the same resource when sent back.
std::string CleanPath(std::string_view path);

// `s` with & < > " ' replaced by character references.
std::string HtmlEscape(std::string_view s);

}  // namespace leaseq::http
