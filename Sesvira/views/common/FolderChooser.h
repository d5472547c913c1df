#pragma once

#include <QString>

#include <optional>

class QWidget;

namespace Sesvira::FolderAccess {

// The folder chooser, a modal dialog named "recordingsFolderChooser" that starts in `start` and
// may create folders; none when cancelled.
std::optional<QString> chooseRecordingsFolder(const QString& start, QWidget* parent = nullptr);

} // namespace Sesvira::FolderAccess
