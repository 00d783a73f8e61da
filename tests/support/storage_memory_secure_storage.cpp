#include "tests/support/storage_memory_secure_storage.h"

#include "platform/async/coded_error.h"

namespace zorv::testing {

namespace codes = storage::secure_storage_error;

void MemorySecureStorage::failWith(std::string code, std::optional<Op> op,
                                   std::optional<QString> key) {
    failures_.push_back(Failure{std::move(code), op, std::move(key)});
}

void MemorySecureStorage::hold() {
    if (!gate_) gate_.emplace();
}

void MemorySecureStorage::release() {
    if (!gate_) return;
    auto gate = std::move(*gate_);
    gate_.reset();
    gate.complete();
}

// Logs the call, waits at the gate, then applies the checks of the real store and the scripted
// failures. A test that holds the gate must keep the fake alive until release().
QCoro::Task<void> MemorySecureStorage::enter(Op op, const QString& key) {
    calls_.push_back(Call{op, key});
    if (gate_) co_await gate_->future();
    if (key.isEmpty() || key.toUtf8().size() > storage::kMaxSecureKeyBytes)
        throw CodedError(codes::kInvalidKey);
    for (auto rule = failures_.rbegin(); rule != failures_.rend(); ++rule) {
        if ((!rule->op || *rule->op == op) && (!rule->key || *rule->key == key))
            throw CodedError(rule->code);
    }
}

QCoro::Task<std::optional<QString>> MemorySecureStorage::read(QString key) {
    co_await enter(Op::Read, key);
    const auto found = items_.find(key);
    if (found == items_.end()) co_return std::nullopt;
    // A copy: QCoro moves from whatever it is given to return, which would empty the stored value.
    std::optional<QString> value = found->second;
    co_return value;
}

QCoro::Task<void> MemorySecureStorage::write(QString key, QString value) {
    co_await enter(Op::Write, key);
    if (value.toUtf8().size() > maxValueBytes_) throw CodedError(codes::kValueTooLarge);
    items_[key] = value;
}

QCoro::Task<void> MemorySecureStorage::remove(QString key) {
    co_await enter(Op::Remove, key);
    items_.erase(key);
}

}  // namespace zorv::testing
