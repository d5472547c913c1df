#include "Sesvira/BuildInfo.h"

namespace Sesvira::BuildInfo {

namespace {

QString orQuestionMark(const char* value)
{
    const QString text = QString::fromUtf8(value).trimmed();
    return text.isEmpty() ? QStringLiteral("?") : text;
}

} // namespace

QString version()
{
    return orQuestionMark(SESVIRA_VERSION);
}

QString build()
{
    return orQuestionMark(SESVIRA_BUILD);
}

QString helpWebURL()
{
    return QString::fromUtf8(SESVIRA_HELP_WEB_URL).trimmed();
}

QString supportAddress()
{
    return QString::fromUtf8(SESVIRA_SUPPORT_ADDRESS).trimmed();
}

} // namespace Sesvira::BuildInfo
