#pragma once

#include "SesviraKit/inference/parakeet/ParakeetConfig.h"

#include <QJsonObject>
#include <QStringList>

class QDir;

namespace SesviraKit::Parakeet {

// config.json of a transformers ParakeetForTDT checkpoint, its feature extractor's settings and the
// pieces of tokenizer.json. Absent settings take transformers' defaults; absent front-end settings
// those of Parakeet TDT v3.
void readTransformersConfig(const QDir& dir, const QJsonObject& root, ParakeetConfig& c,
                            QStringList& vocabularyOut);

} // namespace SesviraKit::Parakeet
