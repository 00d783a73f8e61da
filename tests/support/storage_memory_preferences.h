#pragma once

#include <map>

#include "platform/storage/preferences.h"

namespace zorv::testing {

// In-memory Preferences with a separate "backing storage" map, so that tests can play another
// writer (putBacking: visible only after reload) and a store that fails or lies on writes.
class MemoryPreferences final : public storage::Preferences {
public:
    std::optional<storage::PreferenceValue> value(const QString& key) const override;
    bool setValue(const QString& key, const storage::PreferenceValue& value) override;
    bool remove(const QString& key) override;
    bool contains(const QString& key) const override;
    QStringList keys() const override;
    bool reload() override;

    // set/remove return false and change nothing.
    void setFailWrites(bool fail) { failWrites_ = fail; }
    // set/remove return true but change nothing (a read-back finds the old value).
    void setDropWrites(bool drop) { dropWrites_ = drop; }
    // reload() returns false and keeps the current view.
    void setFailReload(bool fail) { failReload_ = fail; }

    // Another writer's change: in the backing storage only, visible after reload().
    void putBacking(const QString& key, const storage::PreferenceValue& value) {
        backing_[key] = value;
    }
    void removeBacking(const QString& key) { backing_.erase(key); }

    int writeCount() const { return writeCount_; }
    int reloadCount() const { return reloadCount_; }

private:
    bool write(const QString& key, const std::optional<storage::PreferenceValue>& value);

    std::map<QString, storage::PreferenceValue> visible_;
    std::map<QString, storage::PreferenceValue> backing_;
    bool failWrites_ = false;
    bool dropWrites_ = false;
    bool failReload_ = false;
    int writeCount_ = 0;
    int reloadCount_ = 0;
};

}  // namespace zorv::testing
