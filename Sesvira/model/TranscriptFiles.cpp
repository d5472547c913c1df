#include "Sesvira/model/TranscriptFiles.h"

#include "Sesvira/model/Assign.h"

namespace Sesvira {

void TranscriptFiles::setCleaning(const PathSet& value) {
    assignField(this, cleaning_, value, &TranscriptFiles::cleaningChanged);
}

void TranscriptFiles::setExportNotice(const std::optional<ExportNotice>& value) {
    exportNotice_ = value;
    emit exportNoticeChanged();
}

void TranscriptFiles::setVersion(int value) {
    assignField(this, version_, value, &TranscriptFiles::versionChanged);
}

} // namespace Sesvira
