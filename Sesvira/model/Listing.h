#pragma once

#include "Sesvira/model/ModelTypes.h"
#include "SesviraKit/core/CancelToken.h"

#include <QObject>

#include <optional>

namespace Sesvira {

// The library listing as the main window shows it: the recordings, the selection and the bytes per
// project. The model fills it. An equal value announces nothing.
class Listing final : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // Newest first.
    const RecordingList& recordings() const { return recordings_; }
    void setRecordings(const RecordingList& value);
    // Audio path of the selected recording.
    const std::optional<QString>& selection() const { return selection_; }
    void setSelection(const std::optional<QString>& value);
    // The listed recording whose audio is `selection`.
    std::optional<SesviraKit::Recording> selectedRecording() const;
    const ProjectSizes& projectSizes() const { return projectSizes_; }
    void setProjectSizes(const ProjectSizes& value);

signals:
    void recordingsChanged();
    void selectionChanged();
    void projectSizesChanged();

private:
    // The model's listing runs the project-size task.
    friend class AppModel;

    RecordingList recordings_;
    std::optional<QString> selection_;
    ProjectSizes projectSizes_;
    std::optional<SesviraKit::CancelToken> sizeTask_;
    quint64 sizeGeneration_ = 0; // the newest project-size task; older ones never publish
};

} // namespace Sesvira
