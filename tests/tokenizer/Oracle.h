#pragma once

#include <QJsonObject>
#include <QString>

// Runs tests/tokenizer/oracle.mjs under node with the npm oracles that tools/test installs
// (SESVIRA_TOKENIZER_ORACLES); the answer is its JSON object. `error` tells why there is none.
QJsonObject askOracle(const QJsonObject& request, QString* error);
