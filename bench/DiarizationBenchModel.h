#pragma once

// Diarization model folders with random weights for the benchmarks.
#include "support/TinyDiarization.h"

#include <QDir>
#include <QFile>
#include <QString>

#include <functional>

namespace DiarizationBench {

// A model folder in the converted layout with random weights.
inline void writeModel(const QString& folder, const std::function<void(SesviraTest::TinySafetensors&)>& fill,
                       const QJsonObject& config) {
    SesviraTest::TinySafetensors weights;
    fill(weights);
    QDir().mkpath(folder);
    QFile c(folder + "/config.json");
    c.open(QIODevice::WriteOnly);
    c.write(SesviraTest::configBytes(config));
    QFile w(folder + "/model.safetensors");
    w.open(QIODevice::WriteOnly);
    w.write(weights.bytes());
}

} // namespace DiarizationBench
