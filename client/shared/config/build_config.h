#pragma once

#include <string_view>

namespace zorv::config {

// Facts fixed when the client is built. Every getter is synchronous and never fails.
class BuildConfig {
public:
    BuildConfig() = delete;

    // The build kind of this client ("macos-universal"). The client report sends it as the
    // platform, and the update check reads the release of this kind.
    static std::string_view buildVariant();
};

}  // namespace zorv::config
