#include "host/host_console.h"

#include <QByteArray>
#include <QString>
#include <atomic>
#include <cstdio>

namespace zorv::host {

namespace {

// A named array, not a literal: its address is its own, never shared with an equal literal
// elsewhere, and the category keeps this very pointer as its name.
const char kCategoryName[] = "zorv.host";

std::atomic<QtMessageHandler> gNext{nullptr};

void hostConsoleHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    // The category's own name pointer: a category of the same name made elsewhere (in the app,
    // say) has a name of its own, so its messages still go through the app's filter.
    if (context.category != nullptr && context.category == hostConsole().categoryName()) {
        const QByteArray line = message.toUtf8() + '\n';
        // One write per line, so that lines from other threads do not interleave.
        std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stderr);
        std::fflush(stderr);
        return;
    }
    if (const QtMessageHandler next = gNext.load()) next(type, context, message);
}

}  // namespace

const QLoggingCategory& hostConsole() {
    static const QLoggingCategory category(kCategoryName, QtInfoMsg);
    return category;
}

QtMessageHandler installHostConsole() {
    // Made before the handler can see a message, so that its name pointer is fixed.
    (void)hostConsole();
    const QtMessageHandler previous = qInstallMessageHandler(&hostConsoleHandler);
    // Installed twice: the chain stays what it was, not a loop into itself.
    if (previous != &hostConsoleHandler) gNext.store(previous);
    return gNext.load();
}

}  // namespace zorv::host
