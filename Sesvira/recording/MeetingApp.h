#pragma once

#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <vector>

namespace Sesvira {

// One row of the table of meeting apps. An app is recognised by the identity of a process that records
// audio: its key prefix, one of the other prefixes (here also the app's Flatpak ids and binary names
// on Linux), or a keyword inside the lower-cased identity.
struct MeetingApp {
    QString name;
    QString keyPrefix; // the row's identity and its key in the setting "watchedApps"
    QStringList otherPrefixes;
    QStringList keywords; // lower case
    bool isBrowser = false;
    bool isPhone = false;

    bool matches(const QString& identifier) const;

    // The table, in matching order: the first enabled row that matches wins.
    static const std::vector<MeetingApp>& knownApps();

    QJsonObject toJson() const;
    // Throws Json::DecodeError on a missing or malformed field.
    static MeetingApp fromJson(const QJsonObject& object);

    bool operator==(const MeetingApp&) const = default;
};

size_t qHash(const MeetingApp& app, size_t seed = 0);

} // namespace Sesvira
