/*
 * Defines the provider whose builder hands the platform factory's opener over as a shared pointer.
 */
#include "client/core/url_opener_provider.h"

namespace zorv::core {

const providers::Provider<std::shared_ptr<sys::UrlOpener>> urlOpenerProvider{
    "urlOpener",
    [](providers::Ref&) { return std::shared_ptr<sys::UrlOpener>(sys::createUrlOpener()); }};

}  // namespace zorv::core
