// Host-profile specifics that tests need: the root under which system paths are opened.
#pragma once

#include <string>

// The root directory (the working directory at start-up unless a test sets another one).
const std::string& platHostRoot();
// Lets a test run the program's code in a temporary root without changing directory.
void platHostSetRoot(const std::string& root);
