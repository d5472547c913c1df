#pragma once

#include <QString>
#include <QUrl>

#include <optional>

namespace Sesvira::BuildInfo {

// The build's version and build number; the build number is the version unless one was set.
std::optional<QString> shortVersion();
std::optional<QString> buildNumber();
// "1.2", "1.2 (45)", "? (45)" or "?".
QString versionText(const std::optional<QString>& shortVersion, const std::optional<QString>& build);
// The build's rights notice, empty when none was set.
QString rightsNotice();

// The product web site: the setting "siteURL", else the build's address. Only http and https count;
// anything else is no site.
std::optional<QUrl> site();
// "<site>/privacy".
std::optional<QUrl> privacyPage();
// "mailto:<support address>?subject=Sesvira", none without an address.
std::optional<QUrl> supportMail();
// The build's support address (the setting "supportAddress" overrides it, see Diagnostics).
QString supportAddress();
// The web help page behind "Hilfe im Web"; empty when the build names none.
QString helpWebURL();

} // namespace Sesvira::BuildInfo
