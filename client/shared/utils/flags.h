#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QUrl>
#include <span>

namespace zorv::shared {

// Code of the flag shown for a server whose name says nothing we recognise.
inline constexpr char kUnknownFlagCode[] = "xx";

// One entry of the name table: a server name that starts with `name` (compared in lower case)
// gets the flag `code` (upper case here, lower case once returned).
struct FlagName {
    const char* name;  // UTF-8, already lower case
    const char* code;
};

// The name table, in the order it is searched (the first matching entry wins).
std::span<const FlagName> flagNameTable();

// The two-letter lower-case flag code of a server name, or "xx":
// 1. a name that begins with two upper-case ASCII letters followed by a word boundary (the next
//    character is not an ASCII letter, digit or underscore, or there is none) gives those two
//    letters ("JP Tokyo 01" -> "jp"; "USA West" and "jp-1" give nothing here);
// 2. otherwise the first table entry that begins the lower-cased name;
// 3. otherwise "xx".
QString countryCode(const QString& serverName);

// Asset name of the flag picture of a code: "assets/flags/<code>.svg".
QString flagAssetName(const QString& code);

// What the QML flag item asks for: the code of a server name and where its picture lives.
// Synchronous; never fails (a missing picture is the item's placeholder case).
class FlagCatalog : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    Q_INVOKABLE QString countryCode(const QString& serverName) const;
    // File URL of the picture of `code` in the app's assets directory (it need not exist);
    // anything but two lower-case letters gives the picture of "xx".
    Q_INVOKABLE QUrl flagSource(const QString& code) const;
};

}  // namespace zorv::shared
