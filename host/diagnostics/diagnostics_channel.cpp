/*
 * Connects the diagnostics channel to one shared DiagnosticRecorder. A table pairs method names
 * with member functions, and serve() registers a handler for each pair that turns a returned value
 * into a success reply and an exception into a failure reply.
 */
#include "host/diagnostics/diagnostics_channel.h"

#include <utility>

namespace zorv::host {

namespace {

using Method = channels::Value (DiagnosticRecorder::*)(const DiagnosticRecorder::Args&);

struct Route {
    const char* name;
    Method method;
};

constexpr Route kRoutes[] = {
    {"configure", &DiagnosticRecorder::configure},
    {"getState", &DiagnosticRecorder::getState},
    {"setRecording", &DiagnosticRecorder::setRecording},
    {"clearDiagnostics", &DiagnosticRecorder::clearDiagnostics},
    {"markIncident", &DiagnosticRecorder::markIncident},
    {"recordEvents", &DiagnosticRecorder::recordEvents},
    {"recordLifecycleEvents", &DiagnosticRecorder::recordLifecycleEvents},
    {"prepareReport", &DiagnosticRecorder::prepareReport},
    {"shareOrSaveReport", &DiagnosticRecorder::shareOrSaveReport},
};

}  // namespace

void DiagnosticsChannel::serve(NativeChannelRouter& router,
                               std::shared_ptr<DiagnosticRecorder> recorder) {
    for (const Route& route : kRoutes) {
        // Each handler holds its own shared_ptr, which keeps the recorder alive for as long as the
        // handler exists.
        router.handle(kDiagnosticsChannel, route.name,
                      [recorder, method = route.method](MethodCall call, MethodReply reply) {
                          try {
                              reply.success(((*recorder).*method)(call.args));
                          } catch (...) {
                              // Passes on whatever was thrown, not only CodedError, so no
                              // exception leaves the handler from the recorder call.
                              reply.fail(std::current_exception());
                          }
                      });
    }
}

}  // namespace zorv::host
