#include "Sesvira/services/BuildInfo.h"

#include "Sesvira/services/Diagnostics.h"

#include <QSettings>

#ifndef SESVIRA_VERSION
#define SESVIRA_VERSION ""
#endif
#ifndef SESVIRA_BUILD_NUMBER
#define SESVIRA_BUILD_NUMBER ""
#endif
#ifndef SESVIRA_SITE_URL
#define SESVIRA_SITE_URL ""
#endif
#ifndef SESVIRA_SUPPORT_ADDRESS
#define SESVIRA_SUPPORT_ADDRESS ""
#endif
#ifndef SESVIRA_HELP_WEB_URL
#define SESVIRA_HELP_WEB_URL ""
#endif
#ifndef SESVIRA_COPYRIGHT
#define SESVIRA_COPYRIGHT ""
#endif

namespace Sesvira::BuildInfo {

namespace {

std::optional<QString> nonEmpty(const char* value) {
    const QString text = QString::fromUtf8(value).trimmed();
    return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
}

} // namespace

std::optional<QString> shortVersion() {
    return nonEmpty(SESVIRA_VERSION);
}

std::optional<QString> buildNumber() {
    const auto build = nonEmpty(SESVIRA_BUILD_NUMBER);
    return build ? build : shortVersion();
}

QString versionText(const std::optional<QString>& shortVersion, const std::optional<QString>& build) {
    const QString version = shortVersion.value_or(QStringLiteral("?"));
    const QString number = build.value_or(QStringLiteral("?"));
    return version == number ? version : QStringLiteral("%1 (%2)").arg(version, number);
}

QString rightsNotice() {
    return QString::fromUtf8(SESVIRA_COPYRIGHT);
}

std::optional<QUrl> site() {
    QString text = QSettings().value(QStringLiteral("siteURL")).toString().trimmed();
    if (text.isEmpty()) {
        text = QString::fromUtf8(SESVIRA_SITE_URL).trimmed();
    }
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (text.isEmpty() || !url.isValid() || url.host().isEmpty() ||
        (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        return std::nullopt;
    }
    return url;
}

std::optional<QUrl> privacyPage() {
    auto url = site();
    if (!url) {
        return std::nullopt;
    }
    QString path = url->path();
    if (!path.endsWith(QLatin1Char('/'))) {
        path += QLatin1Char('/');
    }
    url->setPath(path + QStringLiteral("privacy"));
    return url;
}

std::optional<QUrl> supportMail() {
    const QString address = Diagnostics::supportAddress();
    if (address.isEmpty() || address.contains(QLatin1Char('?')) || !address.contains(QLatin1Char('@'))) {
        return std::nullopt;
    }
    QUrl url;
    url.setScheme(QStringLiteral("mailto"));
    url.setPath(address);
    url.setQuery(QStringLiteral("subject=Sesvira"));
    return url;
}

QString supportAddress() {
    return QString::fromUtf8(SESVIRA_SUPPORT_ADDRESS).trimmed();
}

QString helpWebURL() {
    return QString::fromUtf8(SESVIRA_HELP_WEB_URL).trimmed();
}

} // namespace Sesvira::BuildInfo
