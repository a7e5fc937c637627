// Start-up and shutdown of the program around its QML window, shared by the
// executable and the tests that drive a whole Panelhost in-process.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QString>

class QApplication;
class QQmlApplicationEngine;
class QQmlContext;

namespace panelhost {

using ChannelCallback = std::function<int(int, const std::string&)>;

// How the program reaches the device channel (Wirehub in the executable).
struct ChannelHooks {
  std::function<void(ChannelCallback)> init;  // called once after the window loaded
  std::function<void()> close;                // called on the way out
};

bool LoadCustomFont(QQmlContext* context, const QString& fontPath, const QString& fontName);

// Creates the singletons, publishes them to QML and loads qrc:/Main.qml.
// Returns false (after logging) when the QML could not be loaded; the
// channel is then not opened.
bool StartWindow(QQmlApplicationEngine& engine, const ChannelHooks& hooks,
                 const QString& mainQml = QStringLiteral("qrc:/Main.qml"));

// Orderly shutdown while the application still exists: joins the worker
// threads, stops the channel callback, closes the channel and removes the
// tray icon. endSwitchyard: also end Switchyard (the program's exit does).
void Shutdown(const ChannelHooks& hooks, bool endSwitchyard = true);

// Ends the event loop cleanly when SIGTERM or SIGINT arrives (no crash
// report). Call it again after a library installed handlers of its own.
void QuitOnTermSignals(QApplication& app);

}  // namespace panelhost
