#pragma once
// The program's trace and its warnings, through Qt's logging categories. Each library writes to
// "lumetto.<area>", the area named by its build (LUMETTO_LOG_AREA: "app", "engine", "segmentation",
// "platform.ui", ...). The trace is debug output, off unless a rule turns it on
// (QT_LOGGING_RULES="lumetto.*=true", or one area: "lumetto.engine.debug=true"); warnings are what
// a user must see (a photo that did not open, a failed save) and are on by default.
#include <QLoggingCategory>

#include <cstdarg>
#include <string>

#ifndef LUMETTO_LOG_AREA
#define LUMETTO_LOG_AREA "other"
#endif

namespace platform {

// The category "lumetto.<area>", made once per area: debug off, warnings on by default.
const QLoggingCategory& LogCategory(const std::string& area);
void TraceLine(const QLoggingCategory& category, const std::string& line);
void WarningLine(const QLoggingCategory& category, const std::string& line);
std::string FormatLine(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// Internal linkage: a source logs to the area of the library it is built into.
namespace {

inline const QLoggingCategory& AreaCategory() {
    static const QLoggingCategory& category = LogCategory(LUMETTO_LOG_AREA);
    return category;
}

// Whether the area's trace is on; the lines written straight to standard output ask it.
inline bool TraceOn() { return AreaCategory().isDebugEnabled(); }

// A line of the trace.
inline void Log(const std::string& line) { TraceLine(AreaCategory(), line); }

// printf-style form of Log.
__attribute__((format(printf, 1, 2))) inline void LogF(const char* format, ...) {
    if (!TraceOn()) return;
    va_list args;
    va_start(args, format);
    const std::string line = FormatLine(format, args);
    va_end(args);
    TraceLine(AreaCategory(), line);
}

// A line the user must see.
inline void Warn(const std::string& line) { WarningLine(AreaCategory(), line); }

// printf-style form of Warn.
__attribute__((format(printf, 1, 2))) inline void WarnF(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string line = FormatLine(format, args);
    va_end(args);
    WarningLine(AreaCategory(), line);
}

}  // namespace

}  // namespace platform
