#include "Sesvira/AppModel.h"

namespace Sesvira {

void AppModel::importFromStoreVersion() {}

} // namespace Sesvira
