#include "client/shared/config/build_config.h"

namespace zorv::config {

namespace {
// This client ships as the macOS universal build; the account service and the release feed
// know it under this name, also when it runs on the development host.
constexpr std::string_view kBuildVariant = "macos-universal";
}  // namespace

std::string_view BuildConfig::buildVariant() {
    return kBuildVariant;
}

}  // namespace zorv::config
