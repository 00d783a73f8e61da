#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/completer.h"
#include "platform/storage/secure_storage.h"

namespace zorv::testing {

// In-memory SecureStorage with the same key and value checks as the real store, scriptable
// failures, a gate that holds calls until released, and a log of every call.
class MemorySecureStorage final : public storage::SecureStorage {
public:
    enum class Op { Read, Write, Remove };
    struct Call {
        Op op;
        QString key;
    };

    explicit MemorySecureStorage(qsizetype maxValueBytes = storage::kMaxSecureValueBytes)
        : maxValueBytes_(maxValueBytes) {}

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;

    // Calls of `op` (every op when empty) on `key` (every key when empty) fail with `code` until
    // clearFailures(). Later rules are checked first.
    void failWith(std::string code, std::optional<Op> op = std::nullopt,
                  std::optional<QString> key = std::nullopt);
    void clearFailures() { failures_.clear(); }

    // While held, calls wait (after being logged) until release(); then they run in call order.
    void hold();
    void release();

    std::map<QString, QString>& items() { return items_; }
    const std::vector<Call>& calls() const { return calls_; }

private:
    struct Failure {
        std::string code;
        std::optional<Op> op;
        std::optional<QString> key;
    };
    QCoro::Task<void> enter(Op op, const QString& key);

    std::map<QString, QString> items_;
    std::vector<Call> calls_;
    std::vector<Failure> failures_;
    std::optional<async::Completer<void>> gate_;
    qsizetype maxValueBytes_;
};

}  // namespace zorv::testing
