/*
 * Reads, writes and deletes keychain items as coroutines. Each operation validates its input,
 * checks the session bus, builds a job and awaits it in runJob, then turns a job error into a
 * CodedError through failureCode. The public methods pass copies of the options and arguments to
 * free functions, so no coroutine frame refers back to the object. Within runJob, the job's finish
 * and the time limit compete to complete the same future.
 */
#include "platform/storage/keychain_secure_storage.h"

#include <qt6keychain/keychain.h>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include "platform/async/coded_error.h"
#include "platform/async/completer.h"

namespace zorv::storage {

namespace {

// Time limit of the bus query that tells an absent Secret Service from another failure.
constexpr int kBusQueryLimitMs = 5000;
constexpr char kSecretServiceName[] = "org.freedesktop.secrets";

namespace codes = secure_storage_error;

// Result copied out of a job, because the job deletes itself after finishing and may be gone when
// the waiting coroutine resumes. The text is filled for read jobs only.
struct JobOutcome {
    QKeychain::Error error = QKeychain::NoError;
    QString text;
};

// The limit counts UTF-8 bytes, not QString characters, so a key of "é" uses two of them.
void checkKey(const QString& key) {
    if (key.isEmpty() || key.toUtf8().size() > kMaxSecureKeyBytes)
        throw CodedError(codes::kInvalidKey);
}

void checkBus() {
    if (!QDBusConnection::sessionBus().isConnected()) throw CodedError(codes::kUnavailable);
}

// Nothing but the job itself owns the returned pointer, and auto-delete acts when the job
// finishes. A job made here must therefore be started through runJob, or it leaks.
template <typename JobType>
JobType* makeJob(const SecureStorageOptions& options, const QString& key) {
    auto* job = new JobType(options.service);
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(key);
    return job;
}

// Starts `job` and waits for it at most the call limit. The job deletes itself when it
// finishes, also after the limit has passed (its late outcome is dropped).
QCoro::Task<JobOutcome> runJob(QKeychain::Job* job, SecureStorageOptions options) {
    async::Completer<JobOutcome> done;
    // The handler captures its own copy of the completer and uses the job as context, so a finish
    // after the time limit touches nothing in the coroutine frame that has already ended.
    QObject::connect(job, &QKeychain::Job::finished, job, [done](QKeychain::Job* finished) mutable {
        JobOutcome outcome{finished->error(), {}};
        if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(finished))
            outcome.text = read->textData();
        done.complete(std::move(outcome));
    });
    async::Timer limit = options.clock->singleShot(
        options.callLimit, [done]() mutable { done.completeError(CodedError(codes::kTimeout)); });
    // Started last, with the handler and the limit already in place, so that an outcome reported
    // early is not missed.
    job->start();
    co_return co_await done.future();
}

// A bus that is disconnected, answers with an error or does not answer in time counts as "not
// owned", which failureCode reports as unavailable.
QCoro::Task<bool> secretServiceOwned() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) co_return false;
    QDBusMessage query = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
    query << QString::fromLatin1(kSecretServiceName);
    // The bus ends the call by itself at kBusQueryLimitMs, so the watcher always finishes.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(query, kBusQueryLimitMs));
    async::Completer<bool> done;
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [done](QDBusPendingCallWatcher* finished) mutable {
                         QDBusPendingReply<bool> reply = *finished;
                         done.complete(!reply.isError() && reply.value());
                         finished->deleteLater();
                     });
    co_return co_await done.future();
}

// A coroutine because the generic error needs a bus query. That query runs after runJob has
// returned, so its time comes on top of the call limit. A timeout does not pass through here:
// runJob throws it directly.
QCoro::Task<std::string> failureCode(QKeychain::Error error) {
    switch (error) {
        case QKeychain::NoBackendAvailable:
        case QKeychain::NotImplemented:
            co_return codes::kUnavailable;
        case QKeychain::AccessDenied:
        case QKeychain::AccessDeniedByUser:
            co_return codes::kAccessDenied;
        case QKeychain::OtherError:
            // libsecret reports a missing service and every other trouble alike.
            co_return (co_await secretServiceOwned()) ? codes::kFailed : codes::kUnavailable;
        default:
            co_return codes::kFailed;
    }
}

QCoro::Task<std::optional<QString>> readItem(SecureStorageOptions options, QString key) {
    checkKey(key);
    checkBus();
    const JobOutcome outcome =
        co_await runJob(makeJob<QKeychain::ReadPasswordJob>(options, key), options);
    // A missing item is a normal result, distinct from a stored empty string, which comes back as
    // an engaged optional.
    if (outcome.error == QKeychain::EntryNotFound) co_return std::nullopt;
    if (outcome.error != QKeychain::NoError) {
        // Awaited into a variable first: GCC 12 destroys the exception twice when a throw
        // expression itself contains a co_await.
        const std::string code = co_await failureCode(outcome.error);
        throw CodedError(code);
    }
    // The bound is checked on reading too, since the item may have been stored by another program
    // or under a larger bound.
    if (outcome.text.toUtf8().size() > options.maxValueBytes)
        throw CodedError(codes::kValueTooLarge);
    co_return outcome.text;
}

QCoro::Task<void> writeItem(SecureStorageOptions options, QString key, QString value) {
    checkKey(key);
    // Checked before the bus and before any job exists, so an oversized value gets the same error
    // whether or not the store is reachable.
    if (value.toUtf8().size() > options.maxValueBytes) throw CodedError(codes::kValueTooLarge);
    checkBus();
    auto* job = makeJob<QKeychain::WritePasswordJob>(options, key);
    job->setTextData(value);
    const JobOutcome outcome = co_await runJob(job, options);
    if (outcome.error != QKeychain::NoError) {
        const std::string code = co_await failureCode(outcome.error);
        throw CodedError(code);
    }
}

QCoro::Task<void> removeItem(SecureStorageOptions options, QString key) {
    checkKey(key);
    checkBus();
    const JobOutcome outcome =
        co_await runJob(makeJob<QKeychain::DeletePasswordJob>(options, key), options);
    // Deleting an item that does not exist counts as success, so a remove can be repeated.
    if (outcome.error == QKeychain::NoError || outcome.error == QKeychain::EntryNotFound) co_return;
    const std::string code = co_await failureCode(outcome.error);
    throw CodedError(code);
}

}  // namespace

KeychainSecureStorage::KeychainSecureStorage(SecureStorageOptions options)
    : options_(std::move(options)) {
    // runJob dereferences the clock without a check, so a null one is replaced here, before any
    // call can copy the options.
    if (!options_.clock) options_.clock = async::Clock::system();
}

QCoro::Task<std::optional<QString>> KeychainSecureStorage::read(QString key) {
    return readItem(options_, std::move(key));
}

QCoro::Task<void> KeychainSecureStorage::write(QString key, QString value) {
    return writeItem(options_, std::move(key), std::move(value));
}

QCoro::Task<void> KeychainSecureStorage::remove(QString key) {
    return removeItem(options_, std::move(key));
}

}  // namespace zorv::storage
