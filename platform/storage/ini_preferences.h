#pragma once

#include <QSettings>
#include <QString>
#include <memory>

#include "platform/storage/preferences.h"

namespace zorv::storage {

// Preferences in an INI file through QSettings. Each value is stored as text with a type tag
// ("s:", "b:", "i:", "d:", "l:") so that its type survives the untyped INI format; a value in any
// other form (written by hand or by another program) reads as absent for every type.
//
// Writes are synced at once and checked with QSettings::status(); a failed write is undone in
// memory. While the file cannot be read, writes fail too (they would replace unseen contents).
// reload() is QSettings::sync(), which re-reads the file when its size or modification time
// (millisecond precision) changed, so another process's change that keeps the size and lands in the
// same millisecond as the last read is only seen after the next change.
class IniPreferences final : public Preferences {
public:
    // Upper bound of the file that is read; a bigger file is not loaded.
    static constexpr qint64 kMaxFileBytes = 8 * 1024 * 1024;

    // Throws CodedError("preferences_file_too_large") when the file exceeds `maxFileBytes`.
    explicit IniPreferences(QString filePath, qint64 maxFileBytes = kMaxFileBytes);
    ~IniPreferences() override;

    std::optional<PreferenceValue> value(const QString& key) const override;
    bool setValue(const QString& key, const PreferenceValue& value) override;
    bool remove(const QString& key) override;
    bool contains(const QString& key) const override;
    QStringList keys() const override;
    bool reload() override;

    const QString& filePath() const { return path_; }

private:
    bool withinBound() const;
    bool ready();
    bool commit(const QString& key, const std::optional<QVariant>& previous);
    void renew();

    QString path_;
    qint64 maxFileBytes_;
    std::unique_ptr<QSettings> settings_;
};

}  // namespace zorv::storage
