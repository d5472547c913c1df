/*
 * Turns four signals of the model into showing or hiding the consent and notes windows, which are
 * members and so live as long as this object.
 */
#include "Sesvira/shell/Panels.h"

#include "Sesvira/model/AppModel.h"

namespace Sesvira {

Panels::Panels(AppModel& model, QObject* parent)
    : QObject(parent)
    , consent_(&model)
    , notes_(&model) {
    connect(&model, &AppModel::consentRequested, this, [this] { consent_.show(); });
    connect(&model, &AppModel::consentWithdrawn, this, [this] { consent_.hide(); });
    connect(&model, &AppModel::notesRequested, this, [this] { notes_.show(); });
    connect(&model, &AppModel::notesWithdrawn, this, [this] { notes_.hide(); });
}

} // namespace Sesvira
