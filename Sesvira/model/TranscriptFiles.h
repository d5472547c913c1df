#pragma once

#include "Sesvira/model/ModelTypes.h"

#include <QObject>

#include <optional>

namespace Sesvira {

// What happens to the transcript files outside the jobs: the clean-ups running, the notice after an
// export or a clean-up, and a version the views reload on. An equal value announces nothing, except
// for `exportNotice`, which announces every assignment.
class TranscriptFiles final : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // Transcripts being cleaned up.
    bool isCleaning(const QString& audio) const { return cleaning_.contains(audio); }
    const PathSet& cleaning() const { return cleaning_; }
    void setCleaning(const PathSet& value);
    // Short notice after an export or a clean-up.
    const std::optional<ExportNotice>& exportNotice() const { return exportNotice_; }
    void setExportNotice(const std::optional<ExportNotice>& value);
    // Bumped after every transcription, summary, clean-up and transcript edit.
    int version() const { return version_; }
    void setVersion(int value);

signals:
    void cleaningChanged();
    void exportNoticeChanged();
    void versionChanged();

private:
    PathSet cleaning_;
    std::optional<ExportNotice> exportNotice_;
    int version_ = 0;
};

} // namespace Sesvira
