#pragma once

namespace Sesvira {

// Stores and announces a change; an equal value is stored silently.
template <typename Owner, typename T, typename Signal>
void assignField(Owner* owner, T& field, const T& value, Signal signal) {
    if (field == value) {
        field = value;
        return;
    }
    field = value;
    emit(owner->*signal)();
}

} // namespace Sesvira
