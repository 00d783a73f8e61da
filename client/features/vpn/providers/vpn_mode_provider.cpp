#include "client/features/vpn/providers/vpn_mode_provider.h"

#include <exception>
#include <memory>
#include <utility>

#include "client/features/vpn/bridge/vpn_bridge_provider.h"
#include "client/shared/storage/preferences_provider.h"
#include "platform/async/coded_error.h"
#include "platform/providers/provider_container.h"

namespace zorv::vpn {

namespace {
bool isKnownMode(const std::string& mode) { return mode == kVpnModeTun || mode == kVpnModeProxy; }

QCoro::Task<bool> nothingRunning() { co_return true; }
}  // namespace

const providers::Provider<VpnModeDisconnectFirst> vpnModeDisconnectFirstProvider{
    "vpnModeDisconnectFirst", [](providers::Ref&) { return VpnModeDisconnectFirst(nothingRunning); }};

const providers::NotifierProvider<VpnModeNotifier> vpnModeProvider{"vpnMode"};

const providers::FutureProvider<std::optional<int>> iosMajorVersionProvider{
    "iosMajorVersion", [](providers::Ref) -> QCoro::Task<std::optional<int>> { co_return std::nullopt; }};

std::string VpnModeNotifier::build(providers::Ref& ref) {
    auto preferences = ref.read(shared::preferencesProvider);
    const auto saved = preferences ? preferences->getString(QString::fromLatin1(kVpnModePreference))
                                   : std::nullopt;
    if (saved && isKnownMode(saved->toStdString())) return saved->toStdString();
    return kVpnModeProxy;
}

QCoro::Task<void> VpnModeNotifier::setMode(std::string mode) {
    auto self = std::static_pointer_cast<VpnModeNotifier>(this->shared_from_this());
    return run(std::move(self), std::move(mode));
}

QCoro::Task<void> VpnModeNotifier::run(std::shared_ptr<VpnModeNotifier> self, std::string mode) {
    if (!isKnownMode(mode)) throw CodedError("invalid_vpn_mode");
    if (self->state() == mode) co_return;

    auto disconnectFirst = self->ref().read(vpnModeDisconnectFirstProvider);
    auto disconnecting = disconnectFirst();
    const bool ended = co_await disconnecting;
    if (!ended || self->isDisposed()) co_return;

    auto preferences = self->ref().read(shared::preferencesProvider);
    if (!preferences ||
        !preferences->setString(QString::fromLatin1(kVpnModePreference), QString::fromStdString(mode))) {
        throw CodedError("preferences_write_failed");
    }

    std::exception_ptr hostFailure;
    try {
        auto bridge = self->ref().read(vpnBridgeProvider);
        auto telling = bridge->setMode(mode);
        co_await telling;
    } catch (...) {
        hostFailure = std::current_exception();
    }
    self->setState(mode);
    ++self->modeGeneration_;
    if (hostFailure) std::rethrow_exception(hostFailure);
}

}  // namespace zorv::vpn
