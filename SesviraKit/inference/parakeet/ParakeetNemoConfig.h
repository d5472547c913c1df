#pragma once

#include "SesviraKit/inference/parakeet/ParakeetConfig.h"

#include <QJsonObject>
#include <QStringList>

namespace SesviraKit::Parakeet {

// config.json as NeMo writes it (and the MLX conversion keeps it), vocabulary included.
void readNemoConfig(const QJsonObject& root, ParakeetConfig& c, QStringList& vocabularyOut);

} // namespace SesviraKit::Parakeet
