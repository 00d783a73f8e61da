#pragma once

#include <memory>

#include "platform/providers/provider.h"
#include "platform/system/url_opener.h"

namespace zorv::core {

// Opens web pages in the external browser (the platform's opener; tests override it).
extern const providers::Provider<std::shared_ptr<sys::UrlOpener>> urlOpenerProvider;

}  // namespace zorv::core
