/*
 * Serves reads from one map and keeps a second as the backing storage. A successful write changes
 * both maps, while reload() replaces the first with the second, which is how another writer's
 * change comes into view.
 */
#include "tests/support/storage_memory_preferences.h"

namespace zorv::testing {

std::optional<storage::PreferenceValue> MemoryPreferences::value(const QString& key) const {
    if (!isValidKey(key)) return std::nullopt;
    const auto found = visible_.find(key);
    if (found == visible_.end()) return std::nullopt;
    return found->second;
}

bool MemoryPreferences::setValue(const QString& key, const storage::PreferenceValue& value) {
    return write(key, value);
}

bool MemoryPreferences::remove(const QString& key) {
    return write(key, std::nullopt);
}

bool MemoryPreferences::write(const QString& key,
                              const std::optional<storage::PreferenceValue>& value) {
    // Counts attempts, including those refused or dropped below. An invalid key or failWrites_
    // wins over dropWrites_.
    ++writeCount_;
    if (!isValidKey(key) || failWrites_) return false;
    if (dropWrites_) return true;
    if (value) {
        visible_[key] = *value;
        backing_[key] = *value;
    } else {
        visible_.erase(key);
        backing_.erase(key);
    }
    return true;
}

bool MemoryPreferences::contains(const QString& key) const {
    return isValidKey(key) && visible_.count(key) != 0;
}

QStringList MemoryPreferences::keys() const {
    QStringList out;
    for (const auto& [key, value] : visible_) out.append(key);
    return out;
}

bool MemoryPreferences::reload() {
    ++reloadCount_;
    if (failReload_) return false;
    // Copies the whole map, so a key removed only from the backing storage disappears from the
    // view as well.
    visible_ = backing_;
    return true;
}

}  // namespace zorv::testing
