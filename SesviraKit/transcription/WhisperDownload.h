#pragma once

#include "SesviraKit/core/CancelToken.h"
#include "SesviraKit/platform/hub/HubClient.h"

#include <QString>

#include <optional>

namespace SesviraKit {

// Downloads the variant's model file from a model-hub repository into a folder of its own below
// downloadBase and returns that model folder (what WhisperRecognizer::load takes). Progress is the
// fraction of bytes; endpoint overrides the hub address of the settings. Throws SesviraError, or
// CancellationError when cancelled.
QString downloadWhisperModel(const QString& variant, const QString& downloadBase, const QString& repository,
                             const HubClient::Progress& progress = {},
                             const CancelToken& cancellation = CancelToken(),
                             const std::optional<QString>& endpoint = std::nullopt);

} // namespace SesviraKit
