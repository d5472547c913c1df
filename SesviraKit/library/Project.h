#pragma once

#include <QHashFunctions>
#include <QJsonObject>
#include <QString>
#include <QUuid>

#include <functional>

namespace SesviraKit {

// A named folder of recordings. `folder` is an absolute path; it may lie anywhere.
struct Project {
    QUuid id;
    QString name;
    QString folder;

    Project() = default;
    // A fresh random id; name and folder taken unchanged.
    Project(QString name, QString folder);
    Project(QUuid id, QString name, QString folder);

    // {"id", "name", "folder"}, the folder as an absolute "file://" URL.
    QJsonObject toJSON() const;
    // Throws Json::DecodeError; all three keys are required.
    static Project fromJSON(const QJsonValue& value);

    friend bool operator==(const Project&, const Project&) = default;
};

size_t qHash(const Project& project, size_t seed = 0) noexcept;

} // namespace SesviraKit

template <> struct std::hash<SesviraKit::Project> {
    size_t operator()(const SesviraKit::Project& project) const noexcept { return qHash(project); }
};
