#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace SesviraKit {

// The content of a recording's "meta.json".
struct RecordingMeta {
    QDateTime started;
    std::optional<QString> app;
    double micOffset = 0;
    double systemOffset = 0;
    bool systemSilent = false;

    RecordingMeta() = default;
    RecordingMeta(QDateTime started, std::optional<QString> app)
        : started(std::move(started))
        , app(std::move(app)) {}

    QJsonObject toJSON() const;
    // Throws Json::DecodeError; every key but "app" is required.
    static RecordingMeta fromJSON(const QJsonValue& value);
};

} // namespace SesviraKit
