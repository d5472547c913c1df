#pragma once

#include "Sesvira/views/panels/ConsentPanel.h"
#include "Sesvira/views/panels/NotesPanel.h"

#include <QObject>

namespace Sesvira {

class AppModel;

// The program's floating consent prompt and notes window, shown and hidden as the model asks for
// them. Each window is made when first shown and kept for the whole run.
class Panels : public QObject {
    Q_OBJECT

public:
    explicit Panels(AppModel& model, QObject* parent = nullptr);

    ConsentPanel& consent() { return consent_; }
    NotesPanel& notes() { return notes_; }

private:
    ConsentPanel consent_;
    NotesPanel notes_;
};

} // namespace Sesvira
