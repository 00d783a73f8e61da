/*
 * Converts node lists to and from their cached JSON text. Reading treats the cache as disposable
 * and answers damage with an empty list, while writing lets a JSON error reach the caller.
 */
#include "client/features/subscription/models/node_list_cache.h"

#include <utility>
#include <vector>

#include "platform/json/json_parse.h"
#include "platform/json/json_read.h"
#include "platform/json/json_write.h"

namespace zorv::subscription {

NodeList readNodeListCache(std::string_view text) {
    std::vector<ProxyNodePtr> nodes;
    if (text.empty()) return std::make_shared<const std::vector<ProxyNodePtr>>();
    try {
        const json::Value document = json::parse(text, kMaxNodeListCacheBytes);
        const json::Value& array = json::asArray(document);
        nodes.reserve(array.size());
        for (const json::Value& element : array) {
            auto node = std::make_shared<const ProxyNode>(ProxyNode::fromJson(element));
            // Tested after decoding, so an element with an unknown protocol and a field of the
            // wrong kind still empties the whole list.
            if (node->protocol() == ProxyProtocol::unknown) continue;
            nodes.push_back(std::move(node));
        }
    } catch (const json::JsonError&) {
        // Nodes decoded before the bad element are dropped too, so a partly read list is never
        // returned.
        nodes.clear();
    }
    return std::make_shared<const std::vector<ProxyNodePtr>>(std::move(nodes));
}

std::string writeNodeListCache(const std::vector<ProxyNodePtr>& nodes) {
    json::Value array = json::Value::array();
    for (const ProxyNodePtr& node : nodes) array.push_back(node->toJson());
    return json::writeCompact(array);
}

}  // namespace zorv::subscription
