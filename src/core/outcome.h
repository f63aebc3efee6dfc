// What a format reader answers: it took the input and the run ends with a
// status, or it did not, and the raw-scan fallbacks go on.
#pragma once

struct [[nodiscard]] Outcome {
    bool handled;
    int status;
};

inline Outcome handledWith(int status) { return Outcome{true, status}; }
inline Outcome notHandled() { return Outcome{false, 0}; }
