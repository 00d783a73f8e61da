#pragma once

#include <memory>
#include <utility>

namespace zorv::diagnostics {

// The one lifetime of the diagnostics service and its parts. The parts are members of the
// service and end with it: an operation of a part holds the whole service while it runs, and a
// timer or a callback a part leaves behind acts only while the service lives. Pointers to a part
// share the service's ownership (shared_ptr's aliasing constructor), so they read like pointers
// to an object of its own.
class DiagnosticLifetime {
public:
    // `part`, keeping the service alive while held. Throws std::bad_weak_ptr when the service is
    // not owned by a shared_ptr.
    template <typename Part>
    std::shared_ptr<Part> hold(Part* part) {
        return std::shared_ptr<Part>(holdService(), part);
    }

    // `part`, expiring with the service (at once when no shared_ptr owns the service).
    template <typename Part>
    std::weak_ptr<Part> watch(Part* part) {
        auto service = watchService().lock();
        if (!service) return {};
        return std::shared_ptr<Part>(std::move(service), part);
    }

protected:
    ~DiagnosticLifetime() = default;

private:
    virtual std::shared_ptr<void> holdService() = 0;
    virtual std::weak_ptr<void> watchService() = 0;
};

}  // namespace zorv::diagnostics
