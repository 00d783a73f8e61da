#pragma once

#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <variant>

namespace zorv::storage {

class AppPaths;

// One stored preference. The type is kept with the value: a value stored as one type never reads
// back as another (an int is not a double, the text "true" is not a bool).
using PreferenceValue = std::variant<QString, bool, qint64, double, QStringList>;

// The key-value preferences store of the app (user settings and small JSON documents).
//
// All calls complete synchronously on the calling (main) thread and never throw.
// - Reads give std::nullopt for a missing key, a key holding another type, or an invalid key.
// - set*/remove write through to the backing storage at once and return false when the key is
//   invalid or the backing storage could not be written; after a false result the store reads as
//   it did before the call.
// - reload() re-reads the backing storage so that changes of another writer become visible; it
//   returns false when the backing storage cannot be read (the previous contents stay).
// Keys are non-empty and contain no '/' (the INI store would read it as a group separator).
class Preferences {
public:
    virtual ~Preferences() = default;

    virtual std::optional<PreferenceValue> value(const QString& key) const = 0;
    virtual bool setValue(const QString& key, const PreferenceValue& value) = 0;
    virtual bool remove(const QString& key) = 0;
    virtual bool contains(const QString& key) const = 0;
    // Every stored key, in the store's own (sorted) order.
    virtual QStringList keys() const = 0;
    virtual bool reload() = 0;

    std::optional<QString> getString(const QString& key) const { return get<QString>(key); }
    std::optional<bool> getBool(const QString& key) const { return get<bool>(key); }
    std::optional<qint64> getInt(const QString& key) const { return get<qint64>(key); }
    std::optional<double> getDouble(const QString& key) const { return get<double>(key); }
    std::optional<QStringList> getStringList(const QString& key) const {
        return get<QStringList>(key);
    }

    bool setString(const QString& key, const QString& v) {
        return setValue(key, PreferenceValue(v));
    }
    bool setBool(const QString& key, bool v) { return setValue(key, PreferenceValue(v)); }
    bool setInt(const QString& key, qint64 v) { return setValue(key, PreferenceValue(v)); }
    bool setDouble(const QString& key, double v) { return setValue(key, PreferenceValue(v)); }
    bool setStringList(const QString& key, const QStringList& v) {
        return setValue(key, PreferenceValue(v));
    }

    static bool isValidKey(const QString& key) {
        return !key.isEmpty() && !key.contains(QLatin1Char('/'));
    }

private:
    template <typename T>
    std::optional<T> get(const QString& key) const {
        auto stored = value(key);
        if (!stored) return std::nullopt;
        if (auto* typed = std::get_if<T>(&*stored)) return *typed;
        return std::nullopt;
    }
};

// File name of the preferences store inside the application-support directory.
inline constexpr char kPreferencesFileName[] = "preferences.ini";

// The app's preferences store: an INI file in the application-support directory. Throws
// CodedError("app_dir_unavailable") when that directory cannot be made, and
// CodedError("preferences_file_too_large") when the file is over its size bound.
std::shared_ptr<Preferences> openPreferences(const AppPaths& paths);

}  // namespace zorv::storage
