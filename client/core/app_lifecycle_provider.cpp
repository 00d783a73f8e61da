/*
 * Defines the provider that creates the platform lifecycle and hands it out as a shared pointer.
 */
#include "client/core/app_lifecycle_provider.h"

namespace zorv::core {

const providers::Provider<std::shared_ptr<sys::AppLifecycle>> appLifecycleProvider{
    "appLifecycle",
    [](providers::Ref&) { return std::shared_ptr<sys::AppLifecycle>(sys::createAppLifecycle()); }};

}  // namespace zorv::core
