// The health exchange's two readers of a loopback proxy listener's bytes: the bounded HTTP
// reader (in its health flavour, which counts the body, and its diagnostic flavour, which keeps
// it) and the proxy handshake (HTTP CONNECT and SOCKS5). Both are driven exactly as over a
// socket, through the stream's event interface, by an in-memory stream that hands out the
// peer's bytes in slices and then ends the peer's data.
//
// Input: byte 0 picks the reader (value % 4: 0 health, 1 diagnostic, 2 CONNECT, 3 SOCKS5);
// byte 1 holds the slice size in its low four bits (bytes that arrive per slice; 0 delivers
// everything at once) and, when its top bit is set, a unit length of 1 to 8 in bits 4-6: the
// last that many bytes of the answer are then repeated until it is longer than every bound of
// the readers, with slices a thousand times larger, so the size limits are reached from short
// inputs. The rest is what the peer sends. The seed files start with two digits for
// readability: "00HTTP/1.1 204 ..." is the health reader taking the reply in one piece.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include <QByteArray>
#include <QByteArrayView>

#include "client/features/vpn/probes/mac_proxy_health_probe_exchange.h"
#include "fuzz/support/fuzz_check.h"
#include "platform/net/raw_stream.h"

namespace {

namespace vpn = zorv::vpn;

constexpr const char* kProbeUri = "https://probe.zorv.test/generate_204";
constexpr const char* kTargetHost = "probe.zorv.test";
constexpr std::uint16_t kTargetPort = 443;

// Longer than every bound of the two readers (the largest: 256 KiB on the wire).
constexpr std::size_t kGrownAnswerBytes = 300000;

// A connected stream whose peer sends `peer`, `slice` bytes at a time, and takes every byte
// written to it at once. Read events are level-triggered, as a socket's: one comes for as long
// as bytes are waiting.
class ScriptedStream final : public zorv::net::RawStream {
public:
    ScriptedStream(std::string_view peer, std::size_t slice) : peer_(peer), slice_(slice) {}
    ~ScriptedStream() override { close(); }

    bool hasWaiting() const { return available_ > 0; }
    bool hasMore() const { return offset_ + available_ < peer_.size(); }
    // The next slice arrives.
    void arrive() { available_ += std::min(slice_, peer_.size() - offset_ - available_); }
    void deliverReadable() { dispatchReadable(); }
    void deliverWritable() { dispatchWritable(); }
    std::size_t taken() const { return offset_; }
    // The peer's data ends (after whatever is still waiting).
    void deliverEnd() {
        markReadClosed();
        dispatchReadClosed();
    }

    // Bytes the reader has taken so far, and what it wrote.
    std::string_view consumed() const { return peer_.substr(0, offset_); }
    const QByteArray& sent() const { return sent_; }

    QByteArray read(qsizetype maxBytes) override {
        FUZZ_CHECK(!isClosed());
        FUZZ_CHECK(maxBytes > 0);
        const std::size_t n = std::min(static_cast<std::size_t>(maxBytes), available_);
        QByteArray bytes(peer_.data() + offset_, static_cast<qsizetype>(n));
        offset_ += n;
        available_ -= n;
        return bytes;
    }
    qsizetype write(QByteArrayView data) override {
        FUZZ_CHECK(!isClosed());
        sent_.append(data);
        return data.size();
    }
    void shutdownWrite() override {}

protected:
    void interestChanged() override {}
    void closeTransport() noexcept override {}

private:
    std::string_view peer_;
    std::size_t slice_;
    std::size_t offset_ = 0;
    std::size_t available_ = 0;
    QByteArray sent_;
};

// Feeds every slice while the exchange is pending, then ends the peer's data.
template <typename Future>
void drive(ScriptedStream& stream, const Future& result) {
    stream.deliverWritable();
    while (!result.isCompleted()) {
        if (!stream.hasWaiting()) {
            if (!stream.hasMore()) break;
            stream.arrive();
        }
        const std::size_t before = stream.taken();
        stream.deliverReadable();
        // A pending exchange listens for reads: each read event takes waiting bytes, or a
        // socket's level-triggered events would spin.
        FUZZ_CHECK(result.isCompleted() || stream.taken() > before);
    }
    if (!result.isCompleted()) stream.deliverEnd();
    // Once the peer's data has ended, no exchange may stay pending.
    FUZZ_CHECK(result.isCompleted());
}

// A failure of either reader is one of its own coded errors; nothing was cancelled, so a
// cancellation would be a fault too. Anything else is rethrown and ends the run.
void checkFailure(const std::exception_ptr& error, std::string_view prefix) {
    try {
        std::rethrow_exception(error);
    } catch (const vpn::MacProxyProbeCancelled&) {
        zorv::fuzz::checkFailed("cancelled without a cancellation", __FILE__, __LINE__);
    } catch (const vpn::ProbeFormatError& failure) {
        FUZZ_CHECK(zorv::fuzz::isFixedCode(failure.code()));
        FUZZ_CHECK(failure.code().starts_with(prefix) || failure.code() == "invalid_ascii");
    } catch (const vpn::ProbeProtocolError& failure) {
        FUZZ_CHECK(failure.code() == "proxy_handshake_eof");
    }
}

void readResponse(std::string_view peer, std::size_t slice, bool diagnostic) {
    ScriptedStream stream(peer, slice);
    std::function<void()> cancel;
    int acceptedStatus = 0;
    std::int64_t progress = 0;
    bool completed = false;

    vpn::BoundedHttpRequestHooks hooks;
    hooks.uri = kProbeUri;
    hooks.isActive = [] { return true; };
    hooks.onCancel = [&cancel](std::function<void()> callback) { cancel = std::move(callback); };
    hooks.statusAccepted = [&acceptedStatus](int status) {
        FUZZ_CHECK(status >= 200 && status <= 599);
        acceptedStatus = status;
    };
    hooks.bodyProgress = [&progress](std::int64_t length) {
        FUZZ_CHECK(length > progress && length <= vpn::BoundedHttpLimits::bodyBytes);
        progress = length;
    };
    hooks.bodyCompleted = [&completed] { completed = true; };

    vpn::BoundedHttpFlavour flavour = vpn::healthHttpFlavour();
    if (diagnostic) {
        flavour.codePrefix = "diagnostic_";
        flavour.keepBody = true;
    }
    const std::string prefix = flavour.codePrefix;
    auto reader = vpn::BoundedHttpReader::start(stream, std::move(hooks), std::move(flavour));
    const auto result = reader->result();
    drive(stream, result);

    // The request is exactly the one fixed GET.
    FUZZ_CHECK(stream.sent() == vpn::buildBoundedHttpRequest(kProbeUri, prefix));

    if (const auto error = result.error()) {
        checkFailure(error, prefix);
        FUZZ_CHECK(stream.isClosed());
        return;
    }
    const vpn::BoundedHttpResponse response = result.get();
    FUZZ_CHECK(completed && !stream.isClosed());
    FUZZ_CHECK(response.status == acceptedStatus);
    FUZZ_CHECK(response.bodyLength == progress);
    FUZZ_CHECK(response.bodyLength <= vpn::BoundedHttpLimits::bodyBytes);
    FUZZ_CHECK(response.body.size() == (diagnostic ? response.bodyLength : 0));
    FUZZ_CHECK(stream.consumed().size() <=
               static_cast<std::size_t>(vpn::BoundedHttpLimits::wireBytes));
    // The header block ends where the reader says it does.
    FUZZ_CHECK(stream.consumed().find("\r\n\r\n") != std::string_view::npos);
}

void shakeHands(std::string_view peer, std::size_t slice, vpn::ProxyHandshakeKind kind) {
    ScriptedStream stream(peer, slice);
    std::function<void()> cancel;
    int connectStatus = 0;
    bool connectStarted = false;

    vpn::ProxyHandshakeHooks hooks;
    hooks.targetHost = kTargetHost;
    hooks.targetPort = kTargetPort;
    hooks.isOpen = [] { return true; };
    hooks.onCancel = [&cancel](std::function<void()> callback) { cancel = std::move(callback); };
    hooks.connectStatus = [&connectStatus](int status) { connectStatus = status; };
    hooks.socksConnectStarted = [&connectStarted] { connectStarted = true; };

    auto handshake = vpn::ProxyHandshake::start(stream, kind, std::move(hooks));
    const auto result = handshake->result();
    drive(stream, result);

    if (const auto error = result.error()) {
        checkFailure(error, "proxy_");
        FUZZ_CHECK(stream.isClosed());
        return;
    }
    // A tunnel: the listener's answer was complete and nothing followed it, and the stream is
    // handed over quiet and open.
    FUZZ_CHECK(!stream.isClosed());
    FUZZ_CHECK(!stream.readEventsEnabled() && !stream.writeEventsEnabled());
    const std::string_view answer = stream.consumed();
    if (kind == vpn::ProxyHandshakeKind::httpConnect) {
        FUZZ_CHECK(connectStatus == 200);
        FUZZ_CHECK(stream.sent() == vpn::buildConnectRequest(kTargetHost, kTargetPort));
        FUZZ_CHECK(answer.starts_with("HTTP/1.") && answer.ends_with("\r\n\r\n"));
    } else {
        FUZZ_CHECK(connectStarted);
        FUZZ_CHECK(stream.sent() == QByteArray("\x05\x01\x00", 3) +
                                        vpn::buildSocksConnectRequest(kTargetHost, kTargetPort));
        // The greeting's answer, then a success reply with the shortest address (an empty name).
        FUZZ_CHECK(answer.size() >= 2 + 7);
        FUZZ_CHECK(answer.substr(0, 5) == std::string_view("\x05\x00\x05\x00\x00", 5));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    std::size_t slice =
        (data[1] & 0x0F) == 0 ? std::numeric_limits<std::size_t>::max() : (data[1] & 0x0F);
    std::string_view peer(reinterpret_cast<const char*>(data) + 2, size - 2);
    const std::size_t unit = ((data[1] >> 4) & 0x07) + 1;
    if ((data[1] & 0x80) != 0 && peer.size() >= unit) {
        // One buffer for every run: it keeps its capacity, so a grown answer costs no fresh
        // mapping. The tail doubles at each step: a handful of copies instead of one per unit.
        static std::string grown;
        grown.assign(peer);
        for (std::size_t block = unit; grown.size() <= kGrownAnswerBytes; block *= 2) {
            grown.append(grown.data() + grown.size() - block, block);
        }
        peer = grown;
        if (slice != std::numeric_limits<std::size_t>::max()) slice *= 1000;
    }
    switch (data[0] % 4) {
        case 0:
            readResponse(peer, slice, false);
            break;
        case 1:
            readResponse(peer, slice, true);
            break;
        case 2:
            shakeHands(peer, slice, vpn::ProxyHandshakeKind::httpConnect);
            break;
        default:
            shakeHands(peer, slice, vpn::ProxyHandshakeKind::socks5);
            break;
    }
    return 0;
}
