// What became of a receiver's output, for the program's last report.
#pragma once

// What became of a receiver's output, kept for the program to report once
// the receiver is gone.

#include <string>

struct zorvcWriteOutcome {
    int framesCompleted = 0;  // frames handed to the receiver whole
    int framesDelivered = 0;  // of them, frames known to have reached the output whole
    int errorNumber = 0;      // errno of the first failure; 0 while none
    std::string failedTarget; // what could not be written first, for the message

    int framesNotWritten() const { return framesCompleted - framesDelivered; }
    bool failed() const { return errorNumber != 0; }
    // Keeps the first failure only: later ones follow from it.
    void noteFailure(int error, const std::string& target)
    {
        if (errorNumber == 0) {
            errorNumber = error != 0 ? error : -1;
            failedTarget = target;
        }
    }
};
