#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QMetaType>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <vector>

namespace SesviraKit {

// A known person's voice: the mean of the learnt speaker embeddings, kept at unit length.
struct Voice {
    QUuid id;
    QString name;
    std::vector<float> embedding;
    int64_t samples = 1;
    QDateTime updated;

    bool operator==(const Voice& other) const {
        return id == other.id && name == other.name && embedding == other.embedding &&
               samples == other.samples && updated == other.updated;
    }

    QJsonObject toJSON() const;
    // Throws Json::DecodeError unless all five keys are present and well-formed.
    static Voice fromJSON(const QJsonValue& value);
};

} // namespace SesviraKit

Q_DECLARE_METATYPE(SesviraKit::Voice)
