#pragma once
// The job that the calling thread works for.
#include <string>

// The job name of the session the calling thread serves; empty on a thread that serves none.
std::string getCurrentJobName();
