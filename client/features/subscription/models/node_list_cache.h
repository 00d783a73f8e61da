#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "client/features/subscription/models/proxy_node.h"

namespace zorv::subscription {

// Largest cached node list text that is read (the secure store's bound for one value).
inline constexpr std::size_t kMaxNodeListCacheBytes = 4 * 1024 * 1024;

// The cached node list: the JSON text of an array of node cache forms.
//
// Reading never fails. An empty text, text that is not JSON, JSON of another shape or one
// element that ProxyNode::fromJson refuses gives an empty list. An element whose protocol this
// build does not know is left out and the others are kept: the core configuration turns an
// unknown protocol into a direct outbound, so such a node would carry the user's traffic outside
// the tunnel while showing as connected. The parser never makes one, so only a damaged or
// foreign cache holds it. Every call gives a new list object.
NodeList readNodeListCache(std::string_view text);

// The cache text of `nodes`, each in its cache form, as one compact JSON array. Fails with
// json::JsonError ("json_unrepresentable") when a text field is not valid UTF-8.
std::string writeNodeListCache(const std::vector<ProxyNodePtr>& nodes);

}  // namespace zorv::subscription
