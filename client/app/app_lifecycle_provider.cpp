/*
 * Builds the lifecycle object through the sys factory and hands it out under shared ownership.
 */
#include "client/app/app_lifecycle_provider.h"

namespace zorv::app {

const providers::Provider<std::shared_ptr<sys::AppLifecycle>> appLifecycleProvider{
    "appLifecycle",
    [](providers::Ref&) { return std::shared_ptr<sys::AppLifecycle>(sys::createAppLifecycle()); }};

}  // namespace zorv::app
