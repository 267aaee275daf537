#pragma once
// Which service a "/proxy/NAME/REST?QUERY" request is for, and the target sent upstream.
//
// The upstream gets the raw remainder "/REST?QUERY" exactly as the client wrote it, never a
// decoded form: decoding would let %0D%0A, a space, "?" or "#" into the upstream request line.
// Paths that would mean something else once a server decodes them are refused before anything
// is sent: any segment (the name included) whose decoded form holds a control byte, a "/" (an
// encoded slash), or is "..", a malformed %-escape, and a "#" anywhere.
#include <string>
#include <string_view>

namespace quorbex::proxy {

struct ProxyTarget {
  enum Kind { ok, not_found, refused } kind = ok;
  std::string name;    // decoded
  std::string target;  // "/" + raw rest [+ "?" + raw query]
};

// `target` is the request target as received (origin form).
ProxyTarget SplitProxyTarget(std::string_view target);

}  // namespace quorbex::proxy
