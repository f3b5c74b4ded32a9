#pragma once
// The system log: one line each on standard error.
#include <string>

namespace platform {

void Log(const std::string& line);
// printf-style form of Log.
void LogF(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace platform
