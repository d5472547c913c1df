#include "Sesvira/recording/MeetingApp.h"

#include "SesviraKit/core/JsonCoding.h"

#include <QHash>
#include <QJsonArray>

namespace Sesvira {

namespace Json = SesviraKit::Json;

bool MeetingApp::matches(const QString& identifier) const {
    if (identifier.startsWith(keyPrefix)) {
        return true;
    }
    for (const QString& prefix : otherPrefixes) {
        if (identifier.startsWith(prefix)) {
            return true;
        }
    }
    if (!keywords.isEmpty()) {
        const QString lower = identifier.toLower();
        for (const QString& keyword : keywords) {
            if (lower.contains(keyword)) {
                return true;
            }
        }
    }
    return false;
}

const std::vector<MeetingApp>& MeetingApp::knownApps() {
    // The apps that run on Linux. The first prefix is the row's key in the setting "watchedApps"
    // (kept as it was stored before); the other prefixes are the Linux identities of the same app:
    // Flatpak ids, snap names and binary names, which a browser's helper processes share.
    const auto browser = [](const char* name, const char* key, QStringList others) {
        return MeetingApp{
            QString::fromUtf8(name), QString::fromLatin1(key), std::move(others), {}, true, false};
    };
    static const std::vector<MeetingApp> apps = {
        {QStringLiteral("Teams"),
         QStringLiteral("com.microsoft.teams"),
         {QStringLiteral("com.github.IsmaelMartinez.teams_for_linux"), QStringLiteral("teams-for-linux")},
         {},
         false,
         false},
        {QStringLiteral("Zoom"), QStringLiteral("us.zoom."), {QStringLiteral("zoom")}, {}, false, false},
        {QStringLiteral("Webex"),
         QStringLiteral("Cisco-Systems.Spark"),
         {QStringLiteral("CiscoCollabHost"), QStringLiteral("webex")},
         {},
         false,
         false},
        {QStringLiteral("Slack"),
         QStringLiteral("com.tinyspeck.slackmacgap"),
         {QStringLiteral("com.slack.Slack"), QStringLiteral("slack")},
         {},
         false,
         false},
        {QStringLiteral("easybell"), QStringLiteral("com.csipsimple.easybell"), {}, {}, false, true},
        {QStringLiteral("STARFACE"),
         QStringLiteral("starface"),
         {},
         {QStringLiteral("starface")},
         false,
         true},
        {QStringLiteral("3CX"), QStringLiteral("3cx"), {}, {QStringLiteral("3cx")}, false, true},
        // Debian's "firefox-esr" and the snap's "firefox" both start with "firefox".
        browser("Firefox", "org.mozilla.firefox",
                {QStringLiteral("firefox"), QStringLiteral("snap.firefox.")}),
        // "chromium" and Ubuntu's "chromium-browser".
        browser("Chromium", "org.chromium.Chromium",
                {QStringLiteral("chromium"), QStringLiteral("snap.chromium.")}),
        // The browser's own binary is "chrome"; "google-chrome-stable" starts the same way.
        browser("Google Chrome", "com.google.Chrome",
                {QStringLiteral("chrome"), QStringLiteral("google-chrome")}),
        browser("Brave", "com.brave.Browser", {QStringLiteral("brave"), QStringLiteral("snap.brave.")}),
        // "vivaldi-bin" under its "vivaldi" wrapper.
        browser("Vivaldi", "com.vivaldi.Vivaldi",
                {QStringLiteral("vivaldi"), QStringLiteral("snap.vivaldi.")}),
        browser("Microsoft Edge", "com.microsoft.edgemac",
                {QStringLiteral("com.microsoft.Edge"), QStringLiteral("msedge"),
                 QStringLiteral("microsoft-edge")}),
    };
    return apps;
}

QJsonObject MeetingApp::toJson() const {
    return QJsonObject{{QStringLiteral("name"), name},
                       {QStringLiteral("bundlePrefix"), keyPrefix},
                       {QStringLiteral("otherPrefixes"), QJsonArray::fromStringList(otherPrefixes)},
                       {QStringLiteral("keywords"), QJsonArray::fromStringList(keywords)},
                       {QStringLiteral("isBrowser"), isBrowser},
                       {QStringLiteral("isPhone"), isPhone}};
}

MeetingApp MeetingApp::fromJson(const QJsonObject& object) {
    const auto strings = [&](const char* key) {
        QStringList list;
        for (const QJsonValue& value : Json::requireArray(object, key)) {
            list.append(Json::toString(value));
        }
        return list;
    };
    return MeetingApp{Json::requireString(object, "name"),
                      Json::requireString(object, "bundlePrefix"),
                      strings("otherPrefixes"),
                      strings("keywords"),
                      Json::requireBool(object, "isBrowser"),
                      Json::requireBool(object, "isPhone")};
}

size_t qHash(const MeetingApp& app, size_t seed) {
    return qHashMulti(seed, app.name, app.keyPrefix, app.otherPrefixes, app.keywords, app.isBrowser,
                      app.isPhone);
}

} // namespace Sesvira
