#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <array>

namespace zorv::settings {

// A component the client ships, its licence and its project's public page.
struct LicenseEntry {
    const char* name;
    const char* license;
    const char* url;
};

inline constexpr std::array<LicenseEntry, 4> kLicenseEntries{{
    {"Xray-core", "MPL-2.0", "https://github.com/XTLS/Xray-core"},
    {"libXray", "MPL-2.0", "https://github.com/XTLS/libXray"},
    {"hev-socks5-tunnel", "MIT", "https://github.com/heiher/hev-socks5-tunnel"},
    {"Public Suffix List", "MPL-2.0", "https://publicsuffix.org/"},
}};

inline constexpr char kLicensesPageTitle[] = "Open Source Licenses";

// The controller of LicensesPage: the entries, and opening an entry's page in the browser.
class LicensesPageController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString title READ title CONSTANT)
    // Row maps: name, license, url.
    Q_PROPERTY(QVariantList rows READ rows CONSTANT)

public:
    explicit LicensesPageController(QObject* parent = nullptr);

    QString title() const { return QString::fromLatin1(kLicensesPageTitle); }
    QVariantList rows() const;

    // Opens the page of the entry at `row` in the external browser, only when the browser
    // says it can; an address it cannot open is ignored.
    Q_INVOKABLE void open(int row);
};

}  // namespace zorv::settings
