#pragma once

#include "Sesvira/services/Diagnostics.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

namespace Sesvira {

class AppModel;

// The diagnostic report of the running program and the support mail, with their alerts.
namespace Diagnostics {

// The summary block, ending with a line break.
QString summary(AppModel& model, const QDateTime& now = QDateTime::currentDateTime());
QString summary(AppModel& model, const QDateTime& now, const QStringList& devices);

// Writes the report and returns its path; throws the first error met. The log is read on a pool
// thread while the event loop keeps running.
QString createReport(AppModel& model, const QDateTime& now = QDateTime::currentDateTime());
// The report's path, or none after showing the failure alert.
std::optional<QString> reportFileOrAlert(AppModel& model);
// Writes the report and opens the support mail with it.
void reportAndMail(AppModel& model);

void composeMail(const QString& subject, const QString& body, const std::optional<QString>& attachment);
void noMailAlert(const QString& title, const QString& text);

} // namespace Diagnostics

} // namespace Sesvira
