#include "client/features/settings/pages/language_page_controller.h"

#include <QVariantMap>
#include <string>

#include "client/core/app_navigator.h"
#include "client/features/settings/pages/language_rules.h"
#include "client/l10n/locale_provider.h"
#include "client/shared/api/api_client.h"
#include "platform/async/spawn.h"
#include "platform/providers/provider_container.h"

namespace zorv::settings {

namespace {

constexpr const char* kTag = "LanguagePage";

// Tells the account service which language the user reads, with the client's bearer token.
// Only the fixed word of the chosen entry is sent.
QCoro::Task<void> sendLanguage(api::ApiClient* client, std::string lang) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["lang"] = std::move(lang);
    api::ApiRequest request;
    request.method = "POST";
    request.path = "/users/updatelocale";
    request.body = std::move(body);
    co_await client->send(std::move(request));
}

}  // namespace

LanguagePageController::LanguagePageController(QObject* parent) : QObject(parent) {
    rebuild(std::nullopt);
}

LanguagePageController::~LanguagePageController() {
    localeSubscription_.close();
}

QString LanguagePageController::title() const {
    return QString::fromUtf8(kLanguagePageTitle);
}

providers::ProviderContainer* LanguagePageController::container() const {
    core::AppNavigator* navigator = core::AppNavigator::of(this);
    return navigator ? &navigator->container() : nullptr;
}

void LanguagePageController::start() {
    providers::ProviderContainer* c = container();
    if (started_ || c == nullptr) return;
    started_ = true;
    localeSubscription_ = c->listen(
        l10n::localeProvider,
        [this](const std::optional<l10n::AppLocale>&, const l10n::AppLocale& current) {
            rebuild(markedLanguageRow(current));
        },
        {.fireImmediately = true});
}

void LanguagePageController::rebuild(std::optional<std::size_t> marked) {
    QVariantList rows;
    for (std::size_t i = 0; i < kLanguageEntries.size(); ++i) {
        QVariantMap row;
        row.insert(QStringLiteral("label"), kLanguageEntries[i].labelText());
        row.insert(QStringLiteral("lang"), kLanguageEntries[i].langText());
        row.insert(QStringLiteral("marked"), marked == i);
        rows.push_back(row);
    }
    if (rows == rows_) return;
    rows_ = rows;
    emit rowsChanged();
}

void LanguagePageController::choose(int row) {
    providers::ProviderContainer* c = container();
    if (c == nullptr || row < 0 || static_cast<std::size_t>(row) >= kLanguageEntries.size())
        return;
    const LanguageEntry& entry = kLanguageEntries[static_cast<std::size_t>(row)];
    // The root view saves the choice and passes it on to the native side.
    c->notifier(l10n::localeProvider)->setState(entry.locale());
    // Not waited for: the language is changed here whatever the service answers, and the task
    // holds nothing of the page, which closes at once.
    async::spawn(kTag, sendLanguage(c->read(api::apiClientProvider), entry.lang));
}

}  // namespace zorv::settings
