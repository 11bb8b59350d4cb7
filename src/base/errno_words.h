// What a failed system call means, in the words a person reads in a transfer line: "permission
// denied", "the disk is full". The system's own texts ("No such file or directory") are for
// logs of the system, not for people. Any thread.
#pragma once

#include <string>

namespace orvanta {

// Lower-case words for an errno value; an errno without words of its own gives "an unexpected
// error (code N)".
std::string errno_words(int error);

}  // namespace orvanta
