#include "platform/storage/ini_preferences.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <cmath>

#include "platform/async/coded_error.h"

namespace zorv::storage {

namespace {

constexpr QLatin1StringView kStringTag("s:");
constexpr QLatin1StringView kBoolTag("b:");
constexpr QLatin1StringView kIntTag("i:");
constexpr QLatin1StringView kDoubleTag("d:");
constexpr QLatin1StringView kListTag("l:");

// Enough digits for any double to read back as the same value.
constexpr int kDoubleDigits = 17;

QString encode(const PreferenceValue& value) {
    struct Visitor {
        QString operator()(const QString& v) const { return kStringTag + v; }
        QString operator()(bool v) const {
            return kBoolTag + (v ? QLatin1StringView("true") : QLatin1StringView("false"));
        }
        QString operator()(qint64 v) const { return kIntTag + QString::number(v); }
        QString operator()(double v) const {
            return kDoubleTag + QString::number(v, 'g', kDoubleDigits);
        }
        QString operator()(const QStringList& v) const {
            return kListTag +
                   QString::fromUtf8(
                       QJsonDocument(QJsonArray::fromStringList(v)).toJson(QJsonDocument::Compact));
        }
    };
    return std::visit(Visitor{}, value);
}

std::optional<PreferenceValue> decode(const QVariant& raw) {
    if (raw.typeId() != QMetaType::QString) return std::nullopt;
    const QString text = raw.toString();
    const QString payload = text.mid(2);
    if (text.startsWith(kStringTag)) return PreferenceValue(payload);
    if (text.startsWith(kBoolTag)) {
        if (payload == QLatin1StringView("true")) return PreferenceValue(true);
        if (payload == QLatin1StringView("false")) return PreferenceValue(false);
        return std::nullopt;
    }
    if (text.startsWith(kIntTag)) {
        bool ok = false;
        const qint64 v = payload.toLongLong(&ok, 10);
        // Only the canonical form: no spaces, no leading zeros or '+'.
        if (!ok || QString::number(v) != payload) return std::nullopt;
        return PreferenceValue(v);
    }
    if (text.startsWith(kDoubleTag)) {
        bool ok = false;
        const double v = payload.toDouble(&ok);
        if (!ok) return std::nullopt;
        return PreferenceValue(v);
    }
    if (text.startsWith(kListTag)) {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(payload.toUtf8(), &error);
        if (error.error != QJsonParseError::NoError || !doc.isArray()) return std::nullopt;
        QStringList list;
        for (const QJsonValue& item : doc.array()) {
            if (!item.isString()) return std::nullopt;
            list.append(item.toString());
        }
        return PreferenceValue(list);
    }
    return std::nullopt;
}

}  // namespace

IniPreferences::IniPreferences(QString filePath, qint64 maxFileBytes)
    : path_(std::move(filePath)), maxFileBytes_(maxFileBytes) {
    if (!withinBound()) throw CodedError("preferences_file_too_large");
    renew();
}

IniPreferences::~IniPreferences() = default;

bool IniPreferences::withinBound() const {
    const QFileInfo info(path_);
    return !info.isFile() || info.size() <= maxFileBytes_;
}

void IniPreferences::renew() {
    // QSettings keeps the first error it met for good (also one met while reading the file at
    // construction), so a fresh instance is the way to see whether the next sync succeeds.
    settings_.reset();
    settings_ = std::make_unique<QSettings>(path_, QSettings::IniFormat);
}

bool IniPreferences::ready() {
    if (settings_->status() == QSettings::NoError) return true;
    // The last read or write failed: read the file again. A file that cannot be read is not
    // written either, since the write would replace contents it never saw.
    renew();
    return settings_->status() == QSettings::NoError;
}

std::optional<PreferenceValue> IniPreferences::value(const QString& key) const {
    if (!isValidKey(key)) return std::nullopt;
    const QVariant raw = settings_->value(key);
    if (!raw.isValid()) return std::nullopt;
    return decode(raw);
}

bool IniPreferences::setValue(const QString& key, const PreferenceValue& value) {
    if (!isValidKey(key) || !withinBound() || !ready()) return false;
    std::optional<QVariant> previous;
    if (settings_->contains(key)) previous = settings_->value(key);
    settings_->setValue(key, encode(value));
    return commit(key, previous);
}

bool IniPreferences::remove(const QString& key) {
    if (!isValidKey(key) || !withinBound() || !ready()) return false;
    std::optional<QVariant> previous;
    if (settings_->contains(key)) previous = settings_->value(key);
    settings_->remove(key);
    return commit(key, previous);
}

bool IniPreferences::commit(const QString& key, const std::optional<QVariant>& previous) {
    settings_->sync();
    if (settings_->status() == QSettings::NoError) return true;
    // Put the old value back so that reads keep matching the file. The undo is itself pending
    // and reaches the file with the next successful sync, where it changes nothing.
    if (previous) {
        settings_->setValue(key, *previous);
    } else {
        settings_->remove(key);
    }
    renew();
    return false;
}

bool IniPreferences::contains(const QString& key) const {
    return isValidKey(key) && settings_->contains(key);
}

QStringList IniPreferences::keys() const {
    return settings_->allKeys();
}

bool IniPreferences::reload() {
    if (!withinBound()) return false;
    // A fresh instance has just read the file.
    if (settings_->status() != QSettings::NoError) return ready();
    settings_->sync();
    if (settings_->status() == QSettings::NoError) return true;
    renew();
    return false;
}

}  // namespace zorv::storage
