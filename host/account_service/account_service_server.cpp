/*
 * Runs an HTTP/1.1 endpoint over TLS on Qt's event loop and passes parsed requests to a shared
 * AccountService. The constructor prepares the TLS configuration and a Listener, which makes a
 * Connection for each socket it accepts. The connection handshakes, feeds bytes to a
 * RequestReader, and turns requests into replies through serve and respond. Its single timer is
 * restarted from stage to stage, so a stalled peer is dropped. Connections end through drop, which
 * counts them out at once and leaves deletion to the event loop, whereas dropAll deletes on the
 * spot.
 */
#include "host/account_service/account_service_server.h"

#include <QByteArray>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTimer>

#include <unistd.h>

#include <set>

#include "host/account_service/account_service.h"
#include "host/account_service/request_reader.h"
#include "host/account_service/service_certificates.h"
#include "platform/async/coded_error.h"

namespace zorv::host::account {
namespace {

// Bytes taken from a socket at a time; the reader then drains every whole request.
constexpr qint64 kReadChunkBytes = 16 * 1024;
// Caps the unread bytes Qt buffers for a connection; when it is full Qt stops reading, so a fast
// sender is slowed instead of using more memory.
constexpr qint64 kSocketBufferBytes = 64 * 1024;

const char* reasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 413:
            return "Content Too Large";
        case 415:
            return "Unsupported Media Type";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            // Taken by a status without its own case: an injected 599 goes out as "HTTP/1.1 599
            // Status".
            return "Status";
    }
}

// Content-Length counts body bytes, and a keep-alive client finds the end of the reply by it: the
// body "server_error" is announced as 12.
QByteArray serialize(const ServiceReply& reply, bool keepAlive) {
    QByteArray out;
    out +=
        "HTTP/1.1 " + QByteArray::number(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
    out += "Content-Type: " + QByteArray::fromStdString(reply.contentType) + "\r\n";
    out += "Content-Length: " + QByteArray::number(qsizetype(reply.body.size())) + "\r\n";
    out += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    out += "Cache-Control: no-store\r\n\r\n";
    out += QByteArray::fromStdString(reply.body);
    return out;
}

}  // namespace

// Connections hold a plain reference to their Listener, so they must be gone before its members
// are.
class AccountServiceServer::Listener : public QTcpServer {
public:
    class Connection;

    Listener(std::shared_ptr<AccountService> service, QSslConfiguration tls)
        : service_(std::move(service)), tls_(std::move(tls)) {}
    ~Listener() override;

    // Dereferenced unchecked, so the service given to the constructor must not be null.
    AccountService& service() { return *service_; }
    const QSslConfiguration& tls() const { return tls_; }
    EndpointFaults faults;
    std::set<Connection*> connections;  // every connection object that exists
    std::size_t openCount = 0;          // those not yet dropped
    QHostAddress address;

    void dropAll();

protected:
    void incomingConnection(qintptr handle) override;

private:
    std::shared_ptr<AccountService> service_;
    QSslConfiguration tls_;
};

// One accepted connection: TLS, then requests one after the other until either side closes.
class AccountServiceServer::Listener::Connection : public QObject {
public:
    Connection(Listener& owner, qintptr handle) : QObject(&owner), owner_(owner) {
        // Registered and counted before anything can fail, because drop takes the count back; drop
        // also needs the socket and the timer, so both are made before its first possible call.
        owner_.connections.insert(this);
        ++owner_.openCount;
        socket_ = new QSslSocket(this);
        timer_ = new QTimer(this);
        timer_->setSingleShot(true);
        QObject::connect(timer_, &QTimer::timeout, this, [this] { drop(); });
        if (!socket_->setSocketDescriptor(handle)) {
            ::close(static_cast<int>(handle));
            drop();
            return;
        }
        socket_->setReadBufferSize(kSocketBufferBytes);
        socket_->setSslConfiguration(owner_.tls());
        QObject::connect(socket_, &QSslSocket::readyRead, this, [this] { onReadable(); });
        QObject::connect(socket_, &QSslSocket::disconnected, this, [this] { drop(); });
        QObject::connect(socket_, &QSslSocket::errorOccurred, this, [this] { drop(); });
        // Restarting the timer replaces the 10 seconds for the handshake with 30 for the first
        // request.
        QObject::connect(socket_, &QSslSocket::encrypted, this,
                         [this] { timer_->start(kRequestLimit); });
        // Read once, at accept: a later change of the fault does not wake this connection, which
        // is held for up to 10 minutes unless the client closes first.
        if (owner_.faults.silence == EndpointFaults::Silence::BeforeHandshake) {
            silent_ = true;
            timer_->start(kSilentHoldLimit);
            return;
        }
        timer_->start(kHandshakeLimit);
        socket_->startServerEncryption();
    }

    ~Connection() override { owner_.connections.erase(this); }

    // Ends the connection now; the object goes once control is back in the event loop.
    void drop() {
        // The abort below can emit "disconnected" at once and re-enter drop; the flag keeps
        // openCount from being decremented twice.
        if (dropped_) return;
        dropped_ = true;
        --owner_.openCount;
        timer_->stop();
        socket_->abort();
        // drop often runs inside a signal of the socket or timer owned here, so an immediate
        // delete would destroy the sender while it is still emitting.
        deleteLater();
    }

private:
    void onReadable() {
        if (dropped_ || closing_) return;
        if (silent_) {
            socket_->readAll();  // keep reading so that the client's close is noticed
            return;
        }
        // Bytes already waiting bring no further readyRead, so the socket is emptied here: 40 KiB
        // is taken as 16, 16 and 8, and a chunk may complete several requests or none.
        while (socket_->bytesAvailable() > 0) {
            const QByteArray chunk = socket_->read(kReadChunkBytes);
            reader_.append(std::string_view(chunk.constData(), std::size_t(chunk.size())));
            while (auto request = reader_.take()) {
                serve(*request);
                if (dropped_ || closing_ || silent_) return;
            }
            // Looked at only once take runs dry, so whole requests ahead of the bad part are
            // answered first.
            if (const auto& failure = reader_.failure()) {
                respond(ServiceReply{failure->status, "text/plain; charset=utf-8", failure->code},
                        false);
                return;
            }
            // An interim reply: a client that waits for it sends its body only afterwards. The
            // timer is left alone, so the 30 seconds still cover the whole request.
            if (reader_.takeContinueRequest()) socket_->write("HTTP/1.1 100 Continue\r\n\r\n");
        }
    }

    void serve(const WireRequest& request) {
        const auto& faults = owner_.faults;
        // Tested before the error status, so silence wins when both are set, and the service never
        // sees the request.
        if (faults.silence == EndpointFaults::Silence::AfterRequest) {
            silent_ = true;
            timer_->start(kSilentHoldLimit);
            return;
        }
        ++served_;
        // The count includes this request: the 99th may keep the connection open, the 100th is
        // answered with "Connection: close".
        const bool keepAlive = request.keepAlive && served_ < kMaxRequestsPerConnection;
        if (faults.serverErrorStatus) {
            respond(ServiceReply{*faults.serverErrorStatus, "text/plain; charset=utf-8",
                                 "server_error"},
                    keepAlive);
            return;
        }
        ServiceRequest call{request.method, request.target, request.header("Authorization"),
                            request.header("Content-Type"), request.body, {}};
        for (const auto& header : request.headers) call.headerNames.push_back(header.first);
        respond(owner_.service().handle(call), keepAlive);
    }

    void respond(const ServiceReply& reply, bool keepAlive) {
        socket_->write(serialize(reply, keepAlive));
        if (keepAlive) {
            // The next whole request has 30 seconds from now, idle time included; arriving bytes
            // do not extend it.
            timer_->start(kRequestLimit);
            return;
        }
        // Sends what is queued, then closes; "disconnected" then drops the connection.
        closing_ = true;
        // Bounds the flush, so a client that does not read its last reply cannot hold the
        // connection.
        timer_->start(kRequestLimit);
        socket_->disconnectFromHost();
    }

    Listener& owner_;
    QSslSocket* socket_ = nullptr;
    QTimer* timer_ = nullptr;
    RequestReader reader_;
    std::size_t served_ = 0;
    bool silent_ = false;
    bool closing_ = false;
    bool dropped_ = false;
};

// Must run while the members exist: QObject's own child cleanup comes after the connections set is
// destroyed, and ~Connection erases itself from that set.
AccountServiceServer::Listener::~Listener() {
    QTcpServer::close();
    dropAll();
}

void AccountServiceServer::Listener::dropAll() {
    // Deleted here rather than later: the connections must not outlive their listener.
    const auto all = connections;
    // Walks a copy because each delete erases from the original set. Deleting also cancels the
    // deleteLater that drop posted.
    for (auto* connection : all) connection->drop();
    for (auto* connection : all) delete connection;
}

void AccountServiceServer::Listener::incomingConnection(qintptr handle) {
    // Dropped connections awaiting deletion no longer count. With 64 open, the next socket is
    // closed without TLS or a reply.
    if (openCount >= kMaxConnections) {
        ::close(static_cast<int>(handle));
        return;
    }
    new Connection(*this, handle);
}

AccountServiceServer::AccountServiceServer(std::shared_ptr<AccountService> service,
                                           const ServiceCertificates& certificates,
                                           std::string bindAddress, int port) {
    if (!QSslSocket::supportsSsl()) throw CodedError("account_service_tls_unavailable");
    QHostAddress address;
    // Only IP literals parse, so "localhost" is refused. The range check must precede the quint16
    // conversion below, which would turn 65536 into 0.
    if (!address.setAddress(QString::fromStdString(bindAddress)) || port < 0 || port > 65535)
        throw CodedError("account_service_bad_address");

    QByteArray keyPem = QByteArray::fromStdString(certificates.serverKeyPem());
    QSslKey key(keyPem, QSsl::Ec, QSsl::Pem, QSsl::PrivateKey);
    keyPem.fill('\0');
    const QSslCertificate certificate(
        QByteArray::fromStdString(certificates.serverCertificatePem()), QSsl::Pem);
    // PEM text that cannot be parsed, or a key that is not EC, gives a null object rather than an
    // exception.
    if (key.isNull() || certificate.isNull()) throw CodedError("account_service_tls_unavailable");
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    tls.setLocalCertificate(certificate);
    tls.setPrivateKey(key);

    listener_ = std::make_unique<Listener>(std::move(service), std::move(tls));
    listener_->address = address;
    listener_->setMaxPendingConnections(int(kMaxConnections));
    if (!listener_->listen(address, quint16(port)))
        throw CodedError("account_service_listen_failed");
}

// Defined here because unique_ptr needs the complete Listener, which the header only declares.
AccountServiceServer::~AccountServiceServer() = default;

int AccountServiceServer::port() const {
    // Gives the port the system picked when 0 was asked for, and 0 once listening has stopped.
    return listener_->serverPort();
}

std::string AccountServiceServer::baseUrl() const {
    const auto host = listener_->address.toString().toStdString();
    const bool ipv6 = listener_->address.protocol() == QAbstractSocket::IPv6Protocol;
    return "https://" + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port());
}

std::string AccountServiceServer::localhostUrl() const {
    return "https://localhost:" + std::to_string(port());
}

void AccountServiceServer::setFaults(EndpointFaults faults) {
    // Checked before assigning, so a refused status such as 499 or 600 leaves the earlier faults
    // in force.
    if (faults.serverErrorStatus &&
        (*faults.serverErrorStatus < 500 || *faults.serverErrorStatus > 599))
        throw CodedError("account_service_bad_fault");
    listener_->faults = std::move(faults);
}

const EndpointFaults& AccountServiceServer::faults() const {
    return listener_->faults;
}

std::size_t AccountServiceServer::openConnectionCount() const {
    return listener_->openCount;
}

void AccountServiceServer::close() {
    // The Listener object stays, so port, faults and openConnectionCount can still be called
    // afterwards.
    listener_->close();
    listener_->dropAll();
}

}  // namespace zorv::host::account
