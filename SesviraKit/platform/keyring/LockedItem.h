#pragma once

#include <QMap>
#include <QString>

#include <functional>

class QObject;

namespace SesviraKit::Keyring {

// Whether the Secret Service holds an item with these attributes in a locked collection. The
// keyring library reports such an item as missing once the user cancels the unlock prompt, so this
// asks the service itself (SearchItems). `done` runs on the thread of `context`, false when the
// service does not answer or holds no such locked item; it is not called once `context` is gone.
void isStoredButLocked(const QMap<QString, QString>& attributes, QObject* context,
                       std::function<void(bool)> done);

} // namespace SesviraKit::Keyring
