#include "Sesvira/model/Listing.h"

#include "Sesvira/model/Assign.h"

#include <algorithm>

namespace Sesvira {

void Listing::setRecordings(const RecordingList& value) {
    assignField(this, recordings_, value, &Listing::recordingsChanged);
}

void Listing::setSelection(const std::optional<QString>& value) {
    assignField(this, selection_, value, &Listing::selectionChanged);
}

void Listing::setProjectSizes(const ProjectSizes& value) {
    assignField(this, projectSizes_, value, &Listing::projectSizesChanged);
}

std::optional<SesviraKit::Recording> Listing::selectedRecording() const {
    if (!selection_) {
        return std::nullopt;
    }
    const auto found =
        std::find_if(recordings_.begin(), recordings_.end(), [&](const SesviraKit::Recording& recording) {
            return recording.audio() == *selection_;
        });
    if (found == recordings_.end()) {
        return std::nullopt;
    }
    return *found;
}

} // namespace Sesvira
