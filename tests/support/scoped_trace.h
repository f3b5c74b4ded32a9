#pragma once
// The program's trace (the lumetto.* logging categories, off by default) for the tests that read it.
#include <QLoggingCategory>
#include <QString>
#include <QStringList>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// Turns the trace on for the scope, and off again at its end.
class ScopedTrace {
public:
    ScopedTrace() { QLoggingCategory::setFilterRules("lumetto.*=true"); }
    ~ScopedTrace() { QLoggingCategory::setFilterRules(QString()); }
    ScopedTrace(const ScopedTrace&) = delete;
    ScopedTrace& operator=(const ScopedTrace&) = delete;
};

// Keeps the Qt messages of every thread while it lives, instead of handing them on (QtTest's own
// handler takes them off standard error).
class CapturedMessages {
public:
    struct Message {
        QtMsgType type;
        std::string category, text;
        bool operator==(const Message&) const = default;
    };
    CapturedMessages() {
        take();
        previous_ = qInstallMessageHandler(&Keep);
    }
    ~CapturedMessages() { qInstallMessageHandler(previous_); }
    CapturedMessages(const CapturedMessages&) = delete;
    CapturedMessages& operator=(const CapturedMessages&) = delete;

    // The messages so far, which are forgotten.
    std::vector<Message> take() {
        std::lock_guard<std::mutex> lock(Mutex());
        return std::exchange(Kept(), {});
    }
    // The messages so far as lines of text.
    QString text() {
        QStringList lines;
        for (const Message& m : take()) lines.append(QString::fromStdString(m.text));
        return lines.join('\n');
    }

private:
    static void Keep(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        std::lock_guard<std::mutex> lock(Mutex());
        Kept().push_back({type, context.category ? context.category : "", text.toStdString()});
    }
    static std::mutex& Mutex() {
        static std::mutex mutex;
        return mutex;
    }
    static std::vector<Message>& Kept() {
        static std::vector<Message> kept;
        return kept;
    }
    QtMessageHandler previous_;
};

}  // namespace testing_support
